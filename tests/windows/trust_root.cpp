// Adds a certificate to the machine's trusted roots (the "ROOT" system store of the local machine).
// Run once inside a throw-away Wine prefix, so that the programs under test trust the test server
// through the system's store, the same way a release build trusts a real server.
//
//     trust_root.exe ca.der

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_root CERT.der\n");
        return 2;
    }
    FILE* f = _wfopen(argv[1], L"rb");
    if (!f) {
        std::fprintf(stderr, "trust_root: cannot open the certificate\n");
        return 1;
    }
    std::vector<unsigned char> der;
    unsigned char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;)
        der.insert(der.end(), buffer, buffer + n);
    std::fclose(f);

    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        std::fprintf(stderr, "trust_root: CertOpenStore failed: %lu\n", ::GetLastError());
        return 1;
    }
    BOOL const added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD const error = ::GetLastError();
    ::CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "trust_root: CertAddEncodedCertificateToStore failed: %lu\n", error);
        return 1;
    }
    return 0;
}
