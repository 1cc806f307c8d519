/*
 * Compares launcher versions, and writes and verifies the signed launcher document.
 * verifica_documento_launcher checks the signature over the raw bytes before any parsing. It then
 * reads and checks each member and ends with the segment rule. texto_do_documento_launcher writes
 * the members in the same order that the verifier reads them.
 */
#include "update/launcher_doc.h"

#include "core/format.h"
#include "core/text.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "update/release_check.h"
#include "update/update.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace cm::update {

std::optional<std::vector<std::uint32_t>> parse_versao(std::string_view texto)
{
    return parse_dotted_numbers(texto, 8);
}

bool versao_mais_nova(std::string_view candidata, std::string_view atual)
{
    auto a = parse_versao(candidata);
    auto b = parse_versao(atual);
    if (!a || !b)
        return false;
    // Shorter part lists are padded with zeros and then compared element by element. For example,
    // "1.10" against "1.9.5" is [1,10,0] > [1,9,5], which is true. "1.2" against "1.2.0" compares
    // equal, so the result is false.
    std::size_t const n = std::max(a->size(), b->size());
    a->resize(n, 0);
    b->resize(n, 0);
    return *a > *b;
}

std::string texto_do_documento_launcher(DocumentoLauncher const& d)
{
    // ordered_json keeps insertion order, so members come out in the order set here, indented by
    // two spaces, with a final LF.
    nlohmann::ordered_json j;
    j["versao"] = d.Versao;
    j["caminho"] = d.Caminho;
    j["sha256"] = d.SHA256;
    j["tamanho"] = d.Tamanho;
    if (d.Segmento)
        j["segmento"] = *d.Segmento;
    return j.dump(2) + "\n";
}

Expected<DocumentoLauncher> verifica_documento_launcher(crypto::ByteView chave, std::string_view json, std::string_view assinatura,
    SegmentRule const& regra)
{
    // The signature text and the key are judged exactly as for "manifest.sig".
    auto sig = decode_signature(assinatura);
    if (!sig || chave.size() != crypto::k_ed25519_public_key_size || !crypto::ed25519_verify(chave, crypto::bytes_of(json), *sig))
        return fail(ErrAssinaturaInvalida());

    // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(Error("launcher.json: não é um objeto JSON"));
    auto texto = [&](char const* nome) -> std::optional<std::string> {
        auto it = j.find(nome);
        if (it == j.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    DocumentoLauncher d;
    auto versao = texto("versao");
    auto caminho = texto("caminho");
    auto sha = texto("sha256");
    auto tamanho = j.find("tamanho");
    // is_number_integer refuses a size written as a float, such as 5.0.
    if (!versao || !caminho || !sha || tamanho == j.end() || !tamanho->is_number_integer())
        return fail(Error("launcher.json: faltam versao, caminho, sha256 ou tamanho"));
    d.Versao = *versao;
    d.Caminho = *caminho;
    d.SHA256 = *sha;
    d.Tamanho = tamanho->get<std::int64_t>();
    if (auto segmento = j.find("segmento"); segmento != j.end()) {
        if (!segmento->is_string())
            return fail(Error("launcher.json: segmento não é texto"));
        d.Segmento = segmento->get<std::string>();
    }
    if (!parse_versao(d.Versao))
        return fail(errorf("launcher.json: versao %q", d.Versao));
    if (!caminhoSeguro(d.Caminho))
        return fail(errorf("launcher.json: caminho %q", d.Caminho));
    auto digest = crypto::hex_decode(d.SHA256);
    // Both the decoded length and the text length are checked; the text is then lowercased so that
    // later comparisons see one form.
    if (!digest || digest->size() != 32 || d.SHA256.size() != 64)
        return fail(errorf("launcher.json: sha256 %q", d.SHA256));
    std::ranges::transform(d.SHA256, d.SHA256.begin(), to_ascii_lower);
    // Sizes from 1 byte up to 256 MiB pass; zero and negative sizes fail.
    if (d.Tamanho <= 0 || d.Tamanho > k_limite_executavel_launcher)
        return fail(errorf("launcher.json: tamanho %d", d.Tamanho));
    TRY(confere_segmento(k_documento_launcher, d.Segmento, regra));
    return d;
}

}
