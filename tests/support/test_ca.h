#pragma once

#include "core/error.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace cm::test {

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* k) const;
};
struct X509Deleter {
    void operator()(X509* c) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;

// A server's certificate and its private key, issued by the test CA.
struct ServerIdentity {
    Certificate certificate;
    PrivateKey key;
};

// A certificate authority made up in memory when the tests start (P-256 keys, valid for a day). No
// private key is ever written to disk; only the CA's certificate is, so that clients can trust it.
class TestCa {
public:
    static Expected<std::unique_ptr<TestCa>> create();
    ~TestCa();

    // A certificate for the given host names and IP addresses (both go into the subject alternative
    // names; an entry that parses as an address is an address).
    Expected<ServerIdentity> issue(std::vector<std::string> const& names) const;

    // The CA's certificate in PEM form.
    std::string const& pem() const { return m_pem; }

private:
    TestCa() = default;
    Certificate m_cert;
    PrivateKey m_key;
    std::string m_pem;
};

// The process's test CA: created on the first call, its certificate written to a temporary folder
// (removed when the process ends) and named by SSL_CERT_FILE, so every HTTPS client made afterwards
// trusts it (besides the roots of the system's certificate folder). Call it before the first client is made and while the process has no
// other threads that read the environment; HttpsServer::start calls it for you.
Expected<TestCa const*> trust_test_ca();

// The path of the CA file that trust_test_ca wrote (empty before the first call).
std::string test_ca_file();

}
