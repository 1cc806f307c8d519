/*
 * Builds a signed release for tests: create makes a fresh Ed25519 key pair, add records each file
 * with its hex SHA-256 and size, the setters fill manifest members, and publish routes the
 * manifest, its signature and the files on an HttpsServer. The manifest is generated from the
 * current state at each publish, so edits made through files() or file() after add show up in the
 * listing.
 */
#include "support/release_builder.h"

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "support/https_server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace cm::test {

Expected<ReleaseBuilder> ReleaseBuilder::create(std::string versao)
{
    auto keys = TRY(crypto::ed25519_generate());
    ReleaseBuilder b;
    b.m_versao = std::move(versao);
    b.m_seed = std::move(keys.seed);
    b.m_public_key = std::move(keys.public_key);
    return b;
}

ReleaseBuilder& ReleaseBuilder::add(std::string caminho, std::string content)
{
    File f;
    f.caminho = std::move(caminho);
    f.sha256 = crypto::hex_encode(crypto::sha256(content).value());
    f.tamanho = static_cast<std::int64_t>(content.size());
    f.content = std::move(content);
    m_files.push_back(std::move(f));
    return *this;
}

ReleaseBuilder& ReleaseBuilder::principal(std::string caminho)
{
    m_principal = std::move(caminho);
    return *this;
}

ReleaseBuilder& ReleaseBuilder::versao(std::string versao)
{
    m_versao = std::move(versao);
    return *this;
}

ReleaseBuilder& ReleaseBuilder::sequencia(std::optional<std::int64_t> sequencia)
{
    m_sequencia = sequencia;
    return *this;
}

ReleaseBuilder& ReleaseBuilder::segmento(std::optional<std::string> segmento)
{
    m_segmento = std::move(segmento);
    return *this;
}

ReleaseBuilder& ReleaseBuilder::espelhos(std::vector<std::string> espelhos)
{
    m_espelhos = std::move(espelhos);
    return *this;
}

ReleaseBuilder& ReleaseBuilder::expira(std::string expira)
{
    m_expira = std::move(expira);
    return *this;
}

ReleaseBuilder::File& ReleaseBuilder::file(std::string_view caminho)
{
    for (auto& f : m_files) {
        if (f.caminho == caminho)
            return f;
    }
    std::abort(); // a test asked for a file it never added
}

std::string ReleaseBuilder::manifest_json() const
{
    nlohmann::ordered_json doc;
    doc["versao"] = m_versao;
    // With no principal set, the first file's path stands in; with no files either, the member is
    // an empty string.
    doc["principal"] = m_principal.empty() && !m_files.empty() ? m_files.front().caminho : m_principal;
    if (m_segmento)
        doc["segmento"] = *m_segmento;
    if (m_sequencia)
        doc["sequencia"] = *m_sequencia;
    if (!m_expira.empty())
        doc["expira"] = m_expira;
    if (!m_espelhos.empty())
        doc["espelhos"] = m_espelhos;
    // Set before the loop so that a release with no files still lists an empty array.
    doc["arquivos"] = nlohmann::ordered_json::array();
    for (auto const& f : m_files)
        doc["arquivos"].push_back({ { "caminho", f.caminho }, { "sha256", f.sha256 }, { "tamanho", f.tamanho } });
    return doc.dump(2);
}

std::string ReleaseBuilder::sign(std::string_view bytes) const
{
    return crypto::base64_encode(crypto::ed25519_sign(m_seed, crypto::bytes_of(bytes)).value());
}

void ReleaseBuilder::publish(HttpsServer& server, std::string const& prefix) const
{
    std::string const manifest = manifest_json();
    // The signature covers exactly the string served as manifest.json, so any later change to the
    // builder needs another publish.
    server.route(prefix + "manifest.json", Reply::text(manifest));
    server.route(prefix + "manifest.sig", Reply::text(sign(manifest) + "\n"));
    for (auto const& f : m_files)
        server.route(prefix + f.caminho, Reply::file(f.content, crypto::hex_encode(crypto::sha256(f.content).value()).substr(0, 16)));
}

}
