#include "update/release_check.h"

#include "core/format.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace cm::update {

Expected<crypto::Bytes> decode_public_key(std::string_view text)
{
    auto bytes = crypto::base64_decode(trim_ascii_space(text));
    if (!bytes)
        return fail(bytes.error());
    if (bytes->size() != crypto::k_ed25519_public_key_size)
        return fail(errorf("release public key of %d bytes, not %d", bytes->size(), crypto::k_ed25519_public_key_size));
    return std::move(*bytes);
}

Expected<crypto::Bytes> decode_signature(std::string_view text)
{
    return crypto::base64_decode(trim_unicode_space(text));
}

Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key,
    std::chrono::system_clock::time_point agora)
{
    auto record = TRY(check_signed(manifest, signature, key));
    TRY(confere_validade(record, agora));
    return record;
}

namespace {

// The signature of a release document over its exact bytes.
Status check_signature(std::string_view doc, std::string_view signature, crypto::ByteView key)
{
    auto decoded = decode_signature(signature);
    if (!decoded || key.size() != crypto::k_ed25519_public_key_size)
        return fail(ErrAssinaturaInvalida());
    if (!crypto::ed25519_verify(key, crypto::bytes_of(doc), *decoded))
        return fail(ErrAssinaturaInvalida());
    return {};
}

}

Expected<Manifesto> check_signed(std::string_view manifest, std::string_view signature, crypto::ByteView key)
{
    TRY(check_signature(manifest, signature, key));
    auto record = TRY(decode_manifest(manifest));
    TRY(valida(record));
    return record;
}

Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key)
{
    TRY(check_signature(doc, signature, key));
    auto decoded = TRY(delta::decode_delta_doc(doc));
    // Paths name files of the game folder: the same rule as the manifest's. An entry's own path must
    // also be the manifest's to be used; a publisher copies it into the next release's sources.
    for (auto const& f : decoded.files) {
        if (!caminhoSeguro(f.path))
            return fail(format("delta.json: caminho inseguro %q", f.path));
        for (auto const& source : f.sources) {
            if (!caminhoSeguro(source))
                return fail(format("delta.json: %q tem a fonte insegura %q", f.path, source));
        }
    }
    return decoded;
}

}
