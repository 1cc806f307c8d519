/*
 * Checks signed release documents before their content is used. The ed25519 signature is verified
 * over the exact received bytes before any parsing. Only then is the manifest decoded and put
 * through valida, the mirror origin rules and the segment rule; check_release also applies
 * confere_validade against a given time. check_delta does the same for delta documents and passes
 * every file path and source through caminhoSeguro. ReleasePaths::add accumulates the manifest's
 * paths by case-folded prefix, so names that collide on a case-insensitive file system are
 * refused.
 */
#include "update/release_check.h"

#include "core/case_fold.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "net/url.h"
#include "update/delta_update.h"

#include <array>

#include <algorithm>

namespace cm::update {

Expected<crypto::Bytes> decode_public_key(std::string_view text)
{
    // Surrounding ASCII whitespace is trimmed before decoding; a decode error is returned
    // unchanged, and a wrong length is refused.
    auto bytes = crypto::base64_decode(trim_ascii_space(text));
    if (!bytes)
        return fail(bytes.error());
    if (bytes->size() != crypto::k_ed25519_public_key_size)
        return fail(errorf("release public key of %d bytes, not %d", bytes->size(), crypto::k_ed25519_public_key_size));
    return std::move(*bytes);
}

Expected<crypto::Bytes> decode_signature(std::string_view text)
{
    // Trims Unicode space, more than the key's ASCII trim; the length is not checked here, only by
    // verification.
    return crypto::base64_decode(trim_unicode_space(text));
}

// Accepts 1 to 64 characters, the first a lower-case ASCII letter or digit, the rest also '-', '_'
// or '.': "beta-2" passes, while "Beta" and ".x" fail.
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
    // A document without a segment passes unless the rule refuses unbound documents; a segment it
    // does carry must be well formed and, when the rule names one, equal to it.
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

Expected<std::string> origem_https(std::string const& texto)
{
    auto const recusa = [&](std::string_view motivo) { return fail(format("espelho %q não é uma origem HTTPS (https://host ou https://host:porta): %s", texto, motivo)); };
    // curl's parser forgives a missing or a single slash after the scheme; an origin is written whole.
    if (texto.size() < 8 || !std::ranges::equal(std::string_view(texto).substr(0, 8), std::string_view("https://"), [](char a, char b) { return to_ascii_lower(a) == b; }))
        return recusa("não começa com https://");
    auto partes = net::url_parts(texto);
    if (!partes)
        return recusa(partes.error().text());
    if (partes->user)
        return recusa("tem usuário ou senha");
    // Anything but the bare path "/" is refused, so an origin cannot carry a path.
    if (partes->path != "/")
        return recusa(format("tem o caminho %q", partes->path));
    if (partes->query)
        return recusa("tem consulta (?)");
    if (partes->fragment)
        return recusa("tem fragmento (#)");
    if (partes->host.empty())
        return recusa("não tem host");
    std::string origem = "https://" + partes->host;
    if (partes->port && *partes->port != "443")
        origem += ":" + *partes->port;
    return origem;
}

Status confere_espelhos(std::vector<std::string> const& espelhos, std::optional<std::string> const& origem)
{
    std::optional<std::string> propria;
    // A settled origin that is not itself a valid origin leaves `propria` empty and is compared
    // with nothing.
    if (origem) {
        // A settled origin with a path is no mirror's equal; only one of the same form can be repeated.
        if (auto o = origem_https(*origem))
            propria = std::move(*o);
    }
    std::vector<std::string> vistos;
    for (auto const& espelho : espelhos) {
        // Duplicates are judged on the rebuilt form, and the first invalid, own-origin or repeated
        // mirror ends the check.
        auto const forma = TRY(origem_https(espelho));
        if (propria && forma == *propria)
            return fail(format("espelho %q é a própria origem do servidor", espelho));
        if (std::find(vistos.begin(), vistos.end(), forma) != vistos.end())
            return fail(format("espelho %q listado duas vezes", espelho));
        vistos.push_back(forma);
    }
    return {};
}

Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule,
    std::chrono::system_clock::time_point agora)
{
    // The signed checks come first; the validity check against `agora` runs only on a manifest
    // that passed them.
    auto record = TRY(check_signed(manifest, signature, key, rule));
    TRY(confere_validade(record, agora));
    return record;
}

namespace {

// The signature of a release document over its exact bytes.
Status check_signature(std::string_view doc, std::string_view signature, crypto::ByteView key)
{
    auto decoded = decode_signature(signature);
    // A malformed signature and a key of the wrong length give the same ErrAssinaturaInvalida, not
    // the decoding error.
    if (!decoded || key.size() != crypto::k_ed25519_public_key_size)
        return fail(ErrAssinaturaInvalida());
    if (!crypto::ed25519_verify(key, crypto::bytes_of(doc), *decoded))
        return fail(ErrAssinaturaInvalida());
    return {};
}

}

Expected<Manifesto> check_signed(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule)
{
    // Verification precedes decoding, so decode_manifest only ever sees signed input.
    TRY(check_signature(manifest, signature, key));
    auto record = TRY(decode_manifest(manifest));
    TRY(valida(record));
    // Mirror faults carry no manifest error of their own, so they are wrapped in
    // ErrManifestoInvalido here.
    if (auto espelhos = confere_espelhos(record.Espelhos); !espelhos)
        return fail(errorf("%w: %v", ErrManifestoInvalido(), espelhos.error()));
    TRY(confere_segmento("manifest.json", record.Segmento, rule));
    return record;
}

namespace {

// The rules for one name of a path; `folded` is the name case-folded.
Status check_name(std::string_view caminho, std::string_view name, std::string_view folded)
{
    for (char c : name) {
        auto const byte = static_cast<unsigned char>(c);
        // Control bytes, DEL and the characters Windows reserves are refused; bytes of 0x80 and
        // above pass, so UTF-8 names are allowed.
        if (byte < 0x20 || byte == 0x7F || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return fail(format("caminho %q tem o caractere %q, que o Windows não aceita em nomes", caminho, std::string_view(&c, 1)));
    }
    if (name.ends_with('.') || name.ends_with(' '))
        return fail(format("caminho %q tem um nome terminado em ponto ou espaço, que o Windows não guarda como está", caminho));
    // Matched on the folded name, so case variants of the updater's temporary endings are refused
    // too.
    for (std::string_view suffix : transfer::k_temporary_endings) {
        if (folded.ends_with(suffix))
            return fail(format("caminho %q termina como um temporário do atualizador (%s)", caminho, suffix));
    }
    return {};
}

}

Status ReleasePaths::add(std::string_view caminho)
{
    if (!is_utf8(caminho))
        return fail(format("caminho %q não é UTF-8 válido", caminho));
    // Folding keeps every "/" where it is and turns no other character into one, so the names of the
    // path and of its folded form match one for one.
    std::string const folded = fold_case(caminho);
    std::string_view const top = std::string_view(folded).substr(0, folded.find('/'));
    // Compared on the folded top name, so a case variant of the version file or of an
    // "atualizacao." name is also refused.
    if (top == k_arquivo_versao || top.starts_with("atualizacao."))
        return fail(format("caminho %q tem o nome de um arquivo do próprio atualizador", caminho));
    std::size_t start = 0;
    std::size_t folded_start = 0;
    // Walks the path one name at a time, keeping the original and folded positions in step, which
    // relies on folding keeping each '/' in place.
    for (;;) {
        std::size_t const end = std::min(caminho.find('/', start), caminho.size());
        std::size_t const folded_end = std::min(folded.find('/', folded_start), folded.size());
        bool const is_file = end == caminho.size();
        // The file, or the folder down to this name.
        std::string_view const prefix = caminho.substr(0, end);
        TRY(check_name(caminho, caminho.substr(start, end - start), std::string_view(folded).substr(folded_start, folded_end - folded_start)));
        // Keyed by the folded prefix, remembering its original spelling and whether it was a file.
        // "Data/a.pak" after "data/b.pak" fails on "Data" against "data"; "data/a/b" after
        // "data/a" fails as file and folder; a shared folder in the same case passes.
        auto const [it, inserted] = m_seen.try_emplace(folded.substr(0, folded_end), Seen { std::string(prefix), std::string(caminho), is_file });
        if (!inserted) {
            Seen const& seen = it->second;
            if (seen.name != prefix)
                return fail(format("caminho %q colide com %q: %q e %q só diferem em maiúsculas e minúsculas", caminho, seen.path, seen.name, prefix));
            if (seen.is_file && is_file)
                return fail(format("caminho %q listado duas vezes", caminho));
            if (seen.is_file || is_file)
                return fail(format("caminho %q colide com %q: %q seria arquivo e pasta", caminho, seen.path, prefix));
        }
        // The last name is the file and ends the walk; otherwise both starts move past the '/'.
        if (is_file)
            return {};
        start = end + 1;
        folded_start = folded_end + 1;
    }
}

Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key, SegmentRule const& rule)
{
    // The signature is verified before decoding, as for the manifest, and the segment rule is the
    // same one.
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
