#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "update/release_check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The launcher's own release: a small signed document beside the game's manifest that names the newest
// launcher executable. Signed with the release key by the same rules as "manifest.sig".
namespace cm::update {

inline constexpr char k_documento_launcher[] = "launcher.json";
inline constexpr char k_assinatura_launcher[] = "launcher.sig";

// The document describes one file: a handful of members, never more than a few hundred bytes.
inline constexpr std::int64_t k_limite_documento_launcher = 16384;

// No launcher is anywhere near this; a larger size is a broken or hostile document.
inline constexpr std::int64_t k_limite_executavel_launcher = 256ll * 1024 * 1024;

// "launcher.json": the version, and the executable's path under the base URL, size and SHA-256; and
// the segment (the platform) the executable is for, judged as the manifest's (update/release_check.h).
struct DocumentoLauncher {
    std::string Versao;
    std::string Caminho;
    std::string SHA256;
    std::int64_t Tamanho = 0;
    std::optional<std::string> Segmento; // nothing when the document names none
};

// A version of dot-separated decimal numbers ("1", "0.2.10"): at most eight parts of at most nine
// digits each; nothing else.
std::optional<std::vector<std::uint32_t>> parse_versao(std::string_view texto);

// Whether `candidata` is a strictly newer version than `atual`; false whenever either doesn't parse.
// Missing parts count as zero, so "1.2" and "1.2.0" are the same version.
bool versao_mais_nova(std::string_view candidata, std::string_view atual);

// The document's bytes as the publisher writes them.
std::string texto_do_documento_launcher(DocumentoLauncher const& d);

// Verifies the signature over the exact bytes of `json` with the release key (the rules of
// "manifest.sig": white space around the base64 text allowed, strict base64, pure Ed25519), then
// decodes and checks the document: a version that parses, a safe path, 64 hexadecimal digits, a size
// within k_limite_executavel_launcher, and its segment by `regra` (update::confere_segmento). A
// signature that fails is ErrAssinaturaInvalida; another segment wraps ErrManifestoInvalido.
Expected<DocumentoLauncher> verifica_documento_launcher(crypto::ByteView chave, std::string_view json, std::string_view assinatura,
    SegmentRule const& regra);

}
