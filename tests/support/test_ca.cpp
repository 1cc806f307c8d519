/*
 * Builds a certificate authority in memory with OpenSSL and issues server certificates that chain
 * to it, for HTTPS tests. create makes a fresh P-256 key and signs a CA certificate with it,
 * keeping the PEM text. issue makes a new key for each server and a certificate signed by that CA,
 * with the given names placed in the subject alternative names. trust_test_ca creates one CA for
 * the whole process under a mutex, writes its certificate into a new temporary folder and points
 * SSL_CERT_FILE at that file. test_ca_file reads the file path back under the same mutex.
 */
#include "support/test_ca.h"

#include "core/format.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace cm::test {

void EvpPkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void X509Deleter::operator()(X509* c) const { X509_free(c); }

namespace {

// Takes the oldest error on OpenSSL's queue, keeping the preset text when the queue is empty. It
// then empties the queue, so a later failure is not reported with a stale message.
Error openssl_error(std::string_view what)
{
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return errorf("%s: %s", what, std::string_view(text));
}

Expected<PrivateKey> make_key()
{
    PrivateKey key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(openssl_error("generating a key"));
    return key;
}

bool add_extension(X509* cert, X509* issuer, int nid, char const* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Setting both issuer and subject lets value strings refer to them: "hash" reads the subject's
    // key, and "keyid:always" reads the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // Position -1 appends the extension. The certificate keeps its own copy, so the local
    // extension is freed whether or not the add worked.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Expected<Certificate> make_certificate(EVP_PKEY* subject_key, char const* common_name, X509* issuer, long serial)
{
    Certificate cert(X509_new());
    if (!cert)
        return fail(openssl_error("creating a certificate"));
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so clock skew between the test and the machine never matters.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer, so it becomes self-signed once it is
    // signed with its own key.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string to_pem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

bool is_address(std::string const& s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}

TestCa::~TestCa() = default;

Expected<std::unique_ptr<TestCa>> TestCa::create()
{
    std::unique_ptr<TestCa> ca(new TestCa);
    ca->m_key = TRY(make_key());
    ca->m_cert = TRY(make_certificate(ca->m_key.get(), "Cindermark Test CA", nullptr, 1));
    X509* c = ca->m_cert.get();
    // The CA is its own issuer. It is marked as a CA that may sign certificates, and its subject
    // key identifier is what issued certificates point back to.
    if (!add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE") || !add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign")
        || !add_extension(c, c, NID_subject_key_identifier, "hash"))
        return fail(openssl_error("CA extensions"));
    // Extensions are added before signing because the signature covers them.
    if (X509_sign(c, ca->m_key.get(), EVP_sha256()) == 0)
        return fail(openssl_error("signing the CA"));
    ca->m_pem = to_pem(c);
    return ca;
}

Expected<ServerIdentity> TestCa::issue(std::vector<std::string> const& names) const
{
    // One counter serves every TestCa in the process and starts well above the CA's serial of 1.
    // It is atomic, so concurrent calls still get distinct serials.
    static std::atomic<long> serial = 100;
    ServerIdentity id;
    id.key = TRY(make_key());
    // With no names, the common name becomes localhost and no subject alternative name extension
    // is added.
    std::string cn = names.empty() ? std::string("localhost") : names.front();
    id.certificate = TRY(make_certificate(id.key.get(), cn.c_str(), m_cert.get(), serial++));
    std::string san;
    for (auto const& n : names) {
        if (!san.empty())
            san += ',';
        san += (is_address(n) ? "IP:" : "DNS:") + n;
    }
    X509* c = id.certificate.get();
    // The leaf cannot sign other certificates and is limited to TLS server use. Its authority key
    // identifier requires the CA's subject key identifier set in create.
    if (!add_extension(c, m_cert.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !add_extension(c, m_cert.get(), NID_key_usage, "critical,digitalSignature")
        || !add_extension(c, m_cert.get(), NID_ext_key_usage, "serverAuth")
        || !add_extension(c, m_cert.get(), NID_authority_key_identifier, "keyid:always")
        || (!san.empty() && !add_extension(c, m_cert.get(), NID_subject_alt_name, san.c_str())))
        return fail(openssl_error("server certificate extensions"));
    if (X509_sign(c, m_key.get(), EVP_sha256()) == 0)
        return fail(openssl_error("signing the server certificate"));
    return id;
}

namespace {

// Removes the folder of the CA file when the process ends.
struct CaFolder {
    std::filesystem::path dir;
    ~CaFolder()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

std::mutex g_mutex;
std::unique_ptr<TestCa> g_ca;
CaFolder g_folder;
std::string g_file;

}

Expected<TestCa const*> trust_test_ca()
{
    std::lock_guard lock(g_mutex);
    // Later calls return the same CA without writing a file or touching the environment again.
    if (g_ca)
        return g_ca.get();
    auto ca = TRY(TestCa::create());
    std::string templ = (std::filesystem::temp_directory_path() / "cm-test-ca-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        return fail(errorf("creating %q failed", templ));
    // g_folder's destructor removes this folder and everything in it when static objects are
    // destroyed at exit.
    g_folder.dir = templ;
    std::string file = (g_folder.dir / "ca.pem").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << ca->pem();
        if (!out.flush())
            return fail(errorf("writing %q failed", file));
    }
    // This runs only after the file has been written in full, and g_ca is set last. A call that
    // fails anywhere therefore leaves g_ca empty, and the next call starts over.
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    g_file = file;
    g_ca = std::move(ca);
    return g_ca.get();
}

std::string test_ca_file()
{
    std::lock_guard lock(g_mutex);
    return g_file;
}

}
