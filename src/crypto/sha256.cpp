#include "crypto/sha256.h"

#include "crypto/openssl_error.h"

#include <openssl/evp.h>

namespace cm::crypto {

namespace {

// Fetched once: an implicit fetch on every initialisation costs more than hashing a small file.
EVP_MD const* sha256_md()
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || !sha256_md() || EVP_DigestInit_ex2(m_ctx.get(), sha256_md(), nullptr) != 1)
        m_error = openssl_error("sha256");
}

void Sha256::update(ByteView data)
{
    if (m_error || data.empty())
        return;
    if (EVP_DigestUpdate(m_ctx.get(), data.data(), data.size()) != 1)
        m_error = openssl_error("sha256");
}

Expected<Sha256Digest> Sha256::finish()
{
    if (m_error)
        return fail(*m_error);
    Sha256Digest digest {};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        m_error = openssl_error("sha256");
        return fail(*m_error);
    }
    // A finished computation takes no more data; any further use reports this instead.
    m_error = Error("sha256: computação já terminada");
    return digest;
}

Expected<Sha256Digest> sha256(ByteView data)
{
    Sha256 h;
    h.update(data);
    return h.finish();
}

}
