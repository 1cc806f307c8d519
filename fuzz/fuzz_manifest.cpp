// The release manifest as it comes from the server: JSON decoding, then the structural checks.

#include "fuzz_check.h"

#include "core/rfc3339.h"
#include "crypto/hex.h"
#include "update/update.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool wraps_invalid_manifest(cm::Error const& err)
{
    return cm::is(err, cm::update::ErrManifestoInvalido()) && std::string_view(err.text()).starts_with("manifesto invalido: ");
}

bool same_record(cm::update::Manifesto const& a, cm::update::Manifesto const& b)
{
    if (a.Versao != b.Versao || a.Principal != b.Principal || a.Arquivos.size() != b.Arquivos.size())
        return false;
    if (a.Sequencia != b.Sequencia || a.Expira != b.Expira)
        return false;
    for (std::size_t i = 0; i < a.Arquivos.size(); ++i) {
        auto const& x = a.Arquivos[i];
        auto const& y = b.Arquivos[i];
        if (x.Caminho != y.Caminho || x.SHA256 != y.SHA256 || x.Tamanho != y.Tamanho)
            return false;
    }
    return true;
}

// The record written back as a manifest document, with every member present.
std::string encode(cm::update::Manifesto const& m)
{
    nlohmann::json arquivos = nlohmann::json::array();
    for (auto const& a : m.Arquivos)
        arquivos.push_back({ { "caminho", a.Caminho }, { "sha256", a.SHA256 }, { "tamanho", a.Tamanho } });
    nlohmann::json doc = { { "versao", m.Versao }, { "principal", m.Principal }, { "arquivos", arquivos } };
    if (m.Sequencia)
        doc["sequencia"] = *m.Sequencia;
    if (!m.Expira.empty())
        doc["expira"] = m.Expira;
    return doc.dump();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    auto decoded = cm::update::decode_manifest(input);
    if (!decoded) {
        FUZZ_CHECK(wraps_invalid_manifest(decoded.error()), "a decoding fault must wrap ErrManifestoInvalido");
        return 0;
    }

    // Whatever the decoder accepted is text it can read again: writing the record back and decoding that
    // gives the same record. A string the decoder let through that is not UTF-8 makes dump() throw.
    std::string again;
    try {
        again = encode(*decoded);
    } catch (nlohmann::json::exception const&) {
        FUZZ_CHECK(false, "the decoder let through a text that is not UTF-8");
    }
    auto redecoded = cm::update::decode_manifest(again);
    FUZZ_CHECK(redecoded && same_record(*decoded, *redecoded), "decoding the re-encoded record gives the same record");

    auto const& m = *decoded;
    auto checked = cm::update::valida(m);
    if (!checked) {
        FUZZ_CHECK(wraps_invalid_manifest(checked.error()), "a failed check must wrap ErrManifestoInvalido");
        return 0;
    }

    // A record that passed is one the downloader can rely on.
    FUZZ_CHECK(!m.Versao.empty() && !m.Arquivos.empty(), "a valid manifest has a version and files");
    bool principal_listed = false;
    for (auto const& a : m.Arquivos) {
        FUZZ_CHECK(cm::update::caminhoSeguro(a.Caminho), "every listed path is safe");
        auto digest = cm::crypto::hex_decode(a.SHA256);
        FUZZ_CHECK(digest && digest->size() == 32, "every digest is 32 bytes of hexadecimal");
        FUZZ_CHECK(a.Tamanho >= 0, "no size is negative");
        principal_listed = principal_listed || a.Caminho == m.Principal;
    }
    FUZZ_CHECK(principal_listed, "the executable is one of the listed files");
    FUZZ_CHECK(!m.Sequencia || *m.Sequencia >= 0, "a sequence is never negative");
    FUZZ_CHECK(m.Expira.empty() || cm::parse_rfc3339(m.Expira), "an expiry is a readable time");
    return 0;
}
