#include "update/release_check.h"

#include "core/format.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

#include <algorithm>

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

bool segmento_valido(std::string_view segmento)
{
    if (segmento.empty() || segmento.size() > 64)
        return false;
    auto const letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!letter_or_digit(segmento.front()))
        return false;
    return std::ranges::all_of(segmento, [&](char c) { return letter_or_digit(c) || c == '-' || c == '_' || c == '.'; });
}

Status confere_segmento(std::string_view documento, std::optional<std::string> const& segmento, SegmentRule const& rule)
{
    if (!segmento) {
        if (rule.unbound == Unbound::Refused)
            return fail(errorf("%w: %s não diz o seu segmento e a pasta já instalou uma release com segmento", ErrManifestoInvalido(), documento));
        return {};
    }
    if (!segmento_valido(*segmento))
        return fail(errorf("%w: %s tem o segmento inválido %q", ErrManifestoInvalido(), documento, *segmento));
    if (rule.segmento && *segmento != *rule.segmento)
        return fail(errorf("%w: %s é do segmento %q, não do %q", ErrManifestoInvalido(), documento, *segmento, *rule.segmento));
    return {};
}

Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule,
    std::chrono::system_clock::time_point agora)
{
    auto record = TRY(check_signed(manifest, signature, key, rule));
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

Expected<Manifesto> check_signed(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule)
{
    TRY(check_signature(manifest, signature, key));
    auto record = TRY(decode_manifest(manifest));
    TRY(valida(record));
    TRY(confere_segmento("manifest.json", record.Segmento, rule));
    return record;
}

Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key, SegmentRule const& rule)
{
    TRY(check_signature(doc, signature, key));
    auto decoded = TRY(delta::decode_delta_doc(doc));
    TRY(confere_segmento("delta.json", decoded.segment, rule));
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
