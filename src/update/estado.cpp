/*
 * Keeps the folder's one-line records of the installed version and of the highest sequence
 * installed. le_registro reads a record and tells a missing file apart from a failed read.
 * grava_inteiro puts a whole new file in place by rename. grava_estado writes the version first
 * and then the sequence, which it only ever raises.
 */
#include "update/estado.h"

#include "core/format.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <array>
#include <charconv>

namespace cm::update {

namespace {

// Both records are a line of text; anything longer was not written by us.
constexpr std::size_t k_limite_registro = 256;

// The whole content of a small file, or nothing when it does not exist.
Expected<std::optional<std::string>> le_registro(std::string const& caminho)
{
    auto file = platform::fs::open_read(caminho);
    if (!file && is(file.error(), platform::fs::err_not_found()))
        return std::optional<std::string>();
    if (!file)
        return fail(file.error());
    std::string out;
    std::array<char, 64> buffer;
    for (;;) {
        std::size_t const n = TRY(file->read(buffer));
        if (n == 0)
            break;
        out.append(buffer.data(), n);
        // Checked after each append of up to 64 bytes, so a record of exactly 256 bytes passes and
        // the read fails as soon as the accumulated length goes past 256.
        if (out.size() > k_limite_registro)
            return fail(errorf("%s tem mais de %d bytes", caminho, k_limite_registro));
    }
    return std::optional<std::string>(std::move(out));
}

// Writes `data` to "<caminho>.novo" and renames that over `caminho`; the temporary is removed when a
// step fails.
Status grava_inteiro(std::string const& caminho, std::string_view data)
{
    std::string const temporario = caminho + ".novo";
    auto discard = [&](Error err) -> Status {
        (void)platform::fs::remove(temporario);
        return fail(std::move(err));
    };
    auto file = TRY(platform::fs::create(temporario));
    if (auto written = file.write(data); !written)
        return discard(written.error());
    if (auto synced = file.sync(); !synced)
        return discard(synced.error());
    if (auto closed = file.close(); !closed)
        return discard(closed.error());
    if (auto renamed = platform::fs::rename(temporario, caminho); !renamed)
        return discard(renamed.error());
    // Flushing the parent folder makes the rename itself durable; by this point the temporary has
    // already been renamed, so a failure leaves nothing to remove.
    return platform::fs::sync_directory(platform::local_path(caminho, ".."));
}

}

Expected<std::optional<std::int64_t>> le_sequencia(std::string const& pasta)
{
    std::string const caminho = platform::local_path(pasta, k_arquivo_sequencia);
    auto registro = le_registro(caminho);
    if (!registro)
        return fail(errorf("ler a sequência instalada: %w", registro.error()));
    if (!*registro)
        return std::optional<std::int64_t>();
    std::string_view const texto = **registro;
    std::int64_t valor = 0;
    auto const [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    // from_chars accepts a leading minus sign, so requiring a first digit is what refuses "-1\n",
    // and it also refuses an empty record.
    bool const digitos = !texto.empty() && texto.front() >= '0' && texto.front() <= '9';
    // Exactly one LF must follow the number: "42\n" gives 42, while "42", "42\n\n" and a value
    // that overflows int64 all fail.
    if (!digitos || erro != std::errc() || std::string_view(fim, texto.data() + texto.size()) != "\n")
        return fail(errorf("%s não guarda um número de sequência: %q", caminho, texto));
    return std::optional<std::int64_t>(valor);
}

Status grava_estado(std::string const& pasta, update::Manifesto const& m)
{
    std::string const versao = platform::local_path(pasta, k_arquivo_versao);
    std::string const conteudo = m.Versao + "\n";
    auto atual = le_registro(versao);
    // Rewritten when the record is missing, holds other content, or could not be read at all.
    if (!atual || *atual != conteudo) {
        if (auto gravado = grava_inteiro(versao, conteudo); !gravado)
            return fail(errorf("gravar %s: %w", k_arquivo_versao, gravado.error()));
    }
    if (!m.Sequencia)
        return {};
    auto const instalada = TRY(le_sequencia(pasta));
    // Only a strictly higher sequence is written: manifest 7 over installed 5 writes "7\n", while
    // 5 or 4 leave the record unchanged. A bad sequence record fails here after the version was
    // already written.
    if (!instalada || *m.Sequencia > *instalada) {
        if (auto gravado = grava_inteiro(platform::local_path(pasta, k_arquivo_sequencia), std::to_string(*m.Sequencia) + "\n"); !gravado)
            return fail(errorf("gravar %s: %w", k_arquivo_sequencia, gravado.error()));
    }
    return {};
}

}
