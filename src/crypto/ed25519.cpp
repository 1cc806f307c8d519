/*
 * Wraps OpenSSL's Ed25519 for signing, verifying, deriving a public key and generating pairs, all
 * on raw 32-byte seeds and keys. Each function builds a temporary EVP_PKEY, held by an owning
 * wrapper that frees it on every return path. Failed library calls become errors through
 * openssl_error, which also empties the thread's error queue.
 */
#include "crypto/ed25519.h"

#include "core/free_with.h"
#include "crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace cm::crypto {

namespace {

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

Expected<Pkey> private_key(ByteView seed)
{
    // A wrong length is refused before any library call, so it leaves nothing in OpenSSL's error
    // queue.
    if (seed.size() != k_ed25519_seed_size)
        return fail(Error("ed25519: a chave privada deve ter 32 bytes"));
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key)
        return fail(openssl_error("ed25519"));
    return key;
}

// One of the key's raw halves, `size` bytes long, as OpenSSL's `get` writes it.
Expected<Bytes> raw_part(EVP_PKEY* key, std::size_t size, int (*get)(EVP_PKEY const*, unsigned char*, std::size_t*))
{
    Bytes out(size);
    // `written` goes in as the buffer's capacity and comes back as the length OpenSSL wrote; any
    // length but exactly `size` counts as a failure.
    std::size_t written = out.size();
    if (get(key, out.data(), &written) != 1 || written != out.size())
        return fail(openssl_error("ed25519"));
    return out;
}

Expected<Bytes> raw_public_key(EVP_PKEY* key) { return raw_part(key, k_ed25519_public_key_size, EVP_PKEY_get_raw_public_key); }

Expected<Bytes> raw_seed(EVP_PKEY* key) { return raw_part(key, k_ed25519_seed_size, EVP_PKEY_get_raw_private_key); }

}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature)
{
    // Wrong lengths return false at once, without reaching OpenSSL.
    if (public_key.size() != k_ed25519_public_key_size || signature.size() != k_ed25519_signature_size)
        return false;
    // OpenSSL decodes the key's point, checks the scalar against the group order and compares the
    // recomputed point's encoding with the signature's first half; any failure is a plain "no".
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes the message itself. A null `key` or `ctx` makes
    // the whole chain false.
    bool ok = key && ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1
        && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected key or signature leaves reasons in the thread's queue; they mean nothing to later calls.
    ERR_clear_error();
    return ok;
}

Expected<Bytes> ed25519_sign(ByteView seed, ByteView message)
{
    auto key = TRY(private_key(seed));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
        return fail(openssl_error("ed25519"));
    Bytes signature(k_ed25519_signature_size);
    std::size_t size = signature.size();
    // Pure Ed25519 needs the whole message at once, so signing uses the one-shot call rather than
    // update steps.
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1
        || size != signature.size())
        return fail(openssl_error("ed25519"));
    return signature;
}

Expected<Bytes> ed25519_public_key(ByteView seed)
{
    auto key = TRY(private_key(seed));
    return raw_public_key(key.get());
}

Expected<Ed25519Keys> ed25519_generate()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &generated) != 1)
        return fail(openssl_error("ed25519"));
    // Owned from here on, so the pair is freed even when extracting either half fails.
    Pkey key(generated);
    Ed25519Keys keys;
    // The private half comes back as the 32-byte seed, the form ed25519_sign and
    // ed25519_public_key take.
    keys.seed = TRY(raw_seed(key.get()));
    keys.public_key = TRY(raw_public_key(key.get()));
    return keys;
}

}
