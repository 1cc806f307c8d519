#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cm::test {

class HttpsServer;

// A release signed with a throw-away Ed25519 key, as a publisher would make it: the files, the manifest
// that lists them (size and SHA-256 computed from the content unless a test overrides them) and the
// manifest's signature.
class ReleaseBuilder {
public:
    struct File {
        std::string caminho;
        std::string content;
        std::string sha256; // the digest of `content` unless changed after `add`
        std::int64_t tamanho = 0;
    };

    static Expected<ReleaseBuilder> create(std::string versao = "1.0");

    ReleaseBuilder& add(std::string caminho, std::string content);
    // The manifest's `principal`; the first added file's path when never set.
    ReleaseBuilder& principal(std::string caminho);
    ReleaseBuilder& versao(std::string versao);
    // The optional members `sequencia` and `expira`; absent until set.
    ReleaseBuilder& sequencia(std::optional<std::int64_t> sequencia);
    ReleaseBuilder& expira(std::string expira);
    // The optional member `segmento`; absent until set.
    ReleaseBuilder& segmento(std::optional<std::string> segmento);
    // The optional member `espelhos`; absent while empty.
    ReleaseBuilder& espelhos(std::vector<std::string> espelhos);

    std::vector<File>& files() { return m_files; }
    File& file(std::string_view caminho);
    std::vector<std::uint8_t> const& chave() const { return m_public_key; }

    // The manifest document: one JSON object, members in the order versao, principal, segmento,
    // sequencia, expira and espelhos when set, arquivos.
    std::string manifest_json() const;
    // The signature of `bytes` as standard base64 text with padding (88 characters, no line end).
    std::string sign(std::string_view bytes) const;

    // Routes "<prefix>manifest.json", "<prefix>manifest.sig" (with a trailing LF, as a publisher
    // writes it) and every file at "<prefix><caminho>" as nginx serves a static file (byte ranges, an
    // ETag made from its digest, Last-Modified). `prefix` begins and ends with "/".
    void publish(HttpsServer& server, std::string const& prefix) const;

private:
    ReleaseBuilder() = default;
    std::string m_versao;
    std::string m_principal;
    std::optional<std::int64_t> m_sequencia;
    std::optional<std::string> m_segmento;
    std::string m_expira;
    std::vector<std::string> m_espelhos;
    std::vector<File> m_files;
    std::vector<std::uint8_t> m_seed;
    std::vector<std::uint8_t> m_public_key;
};

}
