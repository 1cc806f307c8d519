/*
 * Reads and writes delta.json, which lists files with their digests, sizes, chunk sizes, index
 * digest, optional source paths and patches. Decoding parses without exceptions, then checks each
 * entry field by field through small helpers, and rejects the whole document at the first bad
 * field or duplicate. Encoding writes the same keys by hand, one file per line. check_index ties
 * index bytes to a file entry by digest before decoding them.
 */
#include "delta/delta_doc.h"

#include "core/format.h"
#include "core/json_text.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

#include <nlohmann/json.hpp>

#include <set>

namespace cm::delta {

namespace {

using Json = nlohmann::json;

Expected<std::string> text_member(Json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return fail(format("%s ausente ou não é texto", name));
    return it->get<std::string>();
}

// nlohmann stores parsed non-negative integers as unsigned and negative ones as signed. So
// unsigned values are compared with `maximum`, and signed ones fail when negative. With a maximum
// of 2^32 - 1, both "medio": 4294967296 and "medio": -1 fail.
Expected<std::int64_t> integer_member(Json const& object, char const* name, std::int64_t maximum)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return fail(format("%s ausente ou não é inteiro", name));
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > std::uint64_t(maximum) : it->get<std::int64_t>() < 0)
        return fail(format("%s fora do intervalo", name));
    return it->get<std::int64_t>();
}

Expected<DeltaFile> decode_file(Json const& entry)
{
    if (!entry.is_object())
        return fail("entrada que não é objeto");
    DeltaFile f;
    f.path = TRY(text_member(entry, "caminho"));
    f.sha256 = TRY(text_member(entry, "sha256"));
    f.size = TRY(integer_member(entry, "tamanho", std::numeric_limits<std::int64_t>::max()));
    f.index_sha256 = TRY(text_member(entry, "indice"));
    // Requiring the exact lower-case form lets digests be compared later as plain strings, as
    // check_index does with hex_encode's output.
    if (!crypto::is_sha256_hex(f.sha256) || !crypto::is_sha256_hex(f.index_sha256))
        return fail(format("%q: sha256 ou indice não é um SHA-256 em hexadecimal minúsculo", f.path));
    auto params = entry.find("pedacos");
    if (params == entry.end() || !params->is_object())
        return fail(format("%q: pedacos ausente", f.path));
    constexpr std::int64_t k_max = std::numeric_limits<std::uint32_t>::max();
    // The range limit of 2^32 - 1 makes these narrowing casts exact. check_params then rejects
    // sizes that fit but are out of order or unusable.
    f.params.minimum = static_cast<std::uint32_t>(TRY(integer_member(*params, "minimo", k_max)));
    f.params.average = static_cast<std::uint32_t>(TRY(integer_member(*params, "medio", k_max)));
    f.params.maximum = static_cast<std::uint32_t>(TRY(integer_member(*params, "maximo", k_max)));
    if (auto checked = check_params(f.params); !checked)
        return fail(errorf("%q: %w", f.path, checked.error()));
    if (auto sources = entry.find("fontes"); sources != entry.end()) {
        if (!sources->is_array() || sources->size() > k_max_sources)
            return fail(format("%q: fontes não é uma lista de até %d caminhos", f.path, k_max_sources));
        // The set is seeded with the file's own path, so a file that names itself as a source
        // fails just as a repeated source does.
        std::set<std::string> seen { f.path };
        for (auto const& source : *sources) {
            if (!source.is_string())
                return fail(format("%q: fonte que não é texto", f.path));
            if (!seen.insert(source.get<std::string>()).second)
                return fail(format("%q: fonte %q repetida ou o próprio arquivo", f.path, source.get<std::string>()));
            f.sources.push_back(source.get<std::string>());
        }
    }
    if (auto patches = entry.find("remendos"); patches != entry.end()) {
        if (!patches->is_array() || patches->size() > k_max_patches)
            return fail(format("%q: remendos não é uma lista de até %d remendos", f.path, k_max_patches));
        std::set<std::string> seen;
        for (auto const& patch : *patches) {
            if (!patch.is_object())
                return fail(format("%q: remendo que não é objeto", f.path));
            PatchRef p;
            p.old_sha256 = TRY(text_member(patch, "de"));
            p.old_size = TRY(integer_member(patch, "de_tamanho", std::numeric_limits<std::int64_t>::max()));
            p.sha256 = TRY(text_member(patch, "sha256"));
            p.size = TRY(integer_member(patch, "tamanho", std::numeric_limits<std::int64_t>::max()));
            if (!crypto::is_sha256_hex(p.old_sha256) || !crypto::is_sha256_hex(p.sha256))
                return fail(format("%q: de ou sha256 de um remendo não é um SHA-256 em hexadecimal minúsculo", f.path));
            // Patches are keyed by the digest they start from: two patches from the same old
            // content are rejected, even if their results differ.
            if (!seen.insert(p.old_sha256).second)
                return fail(format("%q: dois remendos de %s", f.path, p.old_sha256));
            f.patches.push_back(std::move(p));
        }
    }
    return f;
}

}

std::string encode_delta_doc(DeltaDoc const& doc)
{
    // Keys come out in a fixed order. "segmento", "fontes" and "remendos" are written only when
    // present or non-empty, and the decoder reads a missing one as absent or empty.
    std::string out = "{\"versao\":" + json_quote(doc.version);
    if (doc.segment)
        out += ",\"segmento\":" + json_quote(*doc.segment);
    out += ",\"arquivos\":[\n";
    for (std::size_t i = 0; i < doc.files.size(); ++i) {
        auto const& f = doc.files[i];
        out += "{\"caminho\":" + json_quote(f.path) + ",\"sha256\":" + json_quote(f.sha256) + ",\"tamanho\":" + std::to_string(f.size)
            + ",\"pedacos\":{\"minimo\":" + std::to_string(f.params.minimum) + ",\"medio\":" + std::to_string(f.params.average)
            + ",\"maximo\":" + std::to_string(f.params.maximum) + "},\"indice\":" + json_quote(f.index_sha256);
        if (!f.sources.empty()) {
            out += ",\"fontes\":[";
            for (std::size_t s = 0; s < f.sources.size(); ++s)
                out += (s ? "," : "") + json_quote(f.sources[s]);
            out += "]";
        }
        if (!f.patches.empty()) {
            out += ",\"remendos\":[";
            for (std::size_t p = 0; p < f.patches.size(); ++p) {
                auto const& patch = f.patches[p];
                out += std::string(p ? "," : "") + "{\"de\":" + json_quote(patch.old_sha256) + ",\"de_tamanho\":" + std::to_string(patch.old_size)
                    + ",\"sha256\":" + json_quote(patch.sha256) + ",\"tamanho\":" + std::to_string(patch.size) + "}";
            }
            out += "]";
        }
        out += "}";
        out += i + 1 < doc.files.size() ? ",\n" : "\n";
    }
    out += "]}\n";
    return out;
}

Expected<DeltaDoc> decode_delta_doc(std::string_view json)
{
    // The size is checked first, so an oversized document is refused without being parsed.
    if (static_cast<std::int64_t>(json.size()) > k_delta_doc_limit)
        return fail(format("delta.json de %d bytes; o limite é %d", json.size(), k_delta_doc_limit));
    // The last argument turns off exceptions: malformed JSON yields a discarded value, which the
    // next line catches.
    Json const root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return fail("delta.json não é um objeto JSON");
    DeltaDoc doc;
    doc.version = TRY(text_member(root, "versao"));
    // A "segmento" that is present but not a string fails the whole document rather than being
    // ignored.
    if (root.contains("segmento"))
        doc.segment = TRY(text_member(root, "segmento"));
    auto files = root.find("arquivos");
    if (files == root.end() || !files->is_array())
        return fail("delta.json sem a lista arquivos");
    std::set<std::string> seen;
    for (auto const& entry : *files) {
        auto f = decode_file(entry);
        if (!f)
            return fail(errorf("delta.json: %w", f.error()));
        // Paths must be unique across files; the error names the first repeated one.
        if (!seen.insert(f->path).second)
            return fail(format("delta.json lista %q duas vezes", f->path));
        doc.files.push_back(std::move(*f));
    }
    return doc;
}

Expected<std::vector<ChunkEntry>> check_index(crypto::ByteView bytes, DeltaFile const& f)
{
    // The index is accepted only when its bytes hash to the entry's "indice" digest. decode_index
    // also receives the entry's maximum chunk size and file size.
    if (crypto::hex_encode(TRY(crypto::sha256(bytes))) != f.index_sha256)
        return fail("o índice não confere com o seu nome");
    auto entries = decode_index(bytes, f.params.maximum, f.size);
    if (!entries)
        return fail(errorf("índice inválido: %w", entries.error()));
    return entries;
}

}
