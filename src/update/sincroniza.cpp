#include "update/update.h"

#include "core/format.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/estado.h"
#include "update/throttle.h"

#include <limits>
#include <memory>

namespace cm::update {

namespace {

// One transfer buffer per file, as large as a typical TLS record batch.
constexpr std::size_t k_buffer_transferencia = 65536;

// Local hashing is not tied to the transfer buffer; a larger read costs fewer system calls.
constexpr std::size_t k_buffer_hash = 1 << 20;

std::string texto_baixando(std::string const& versao) { return "Baixando versão " + versao + "…"; }

}

Expected<std::string> hashDoArquivo(std::string const& caminho)
{
    auto file = TRY(platform::fs::open_read(caminho));
    auto buffer = std::make_unique_for_overwrite<char[]>(k_buffer_hash);
    crypto::Sha256 hash;
    for (;;) {
        std::size_t const n = TRY(file.read(std::span<char>(buffer.get(), k_buffer_hash)));
        if (n == 0)
            break;
        hash.update(std::string_view(buffer.get(), n));
    }
    auto digest = TRY(hash.finish());
    return crypto::hex_encode(digest);
}

Expected<Pendencias> Atualizador::Pendentes(update::Manifesto const& m) const
{
    Pendencias pendentes;
    for (auto const& a : m.Arquivos) {
        std::string const local = platform::local_path(Pasta, a.Caminho);
        auto info = platform::fs::stat(local);
        // The digest is computed only when the size already matches.
        bool atual = info && info->size == a.Tamanho;
        if (atual) {
            auto digest = hashDoArquivo(local);
            atual = digest && *digest == a.SHA256;
        }
        if (!atual) {
            pendentes.Arquivos.push_back(a);
            pendentes.Total += a.Tamanho;
        }
    }
    return pendentes;
}

Status Atualizador::baixa(Context const& ctx, Arquivo const& arquivo, std::int64_t& feito, std::int64_t total,
    std::string const& versao, Avisa const& avisa) const
{
    std::string const destino = platform::local_path(Pasta, arquivo.Caminho);
    std::string const temporario = destino + k_sufixo_temporario;
    TRY(platform::fs::create_directories(platform::local_path(destino, "..")));

    auto response = TRY(get(ctx, arquivo.Caminho));
    auto file = TRY(platform::fs::create(temporario));

    // From here every failure closes and removes the temporary file; its own errors do not matter then.
    auto discard = [&](Error err) -> Status {
        if (file.is_open())
            (void)file.close();
        (void)platform::fs::remove(temporario);
        return fail(std::move(err));
    };

    auto buffer = std::make_unique_for_overwrite<char[]>(k_buffer_transferencia);
    crypto::Sha256 hash;
    std::int64_t recebido = 0;
    // Reading stops after one byte more than the manifest's size: enough to tell a longer body apart.
    std::int64_t const limite = arquivo.Tamanho < std::numeric_limits<std::int64_t>::max() ? arquivo.Tamanho + 1 : arquivo.Tamanho;
    ReportThrottle throttle;
    std::string const texto = texto_baixando(versao);

    while (recebido < limite) {
        std::size_t const room = static_cast<std::size_t>(std::min<std::int64_t>(limite - recebido, k_buffer_transferencia));
        auto n = response.read(std::span<char>(buffer.get(), room));
        if (!n)
            return discard(n.error());
        if (*n == 0)
            break;
        std::string_view const chunk(buffer.get(), *n);
        if (auto written = file.write(chunk); !written)
            return discard(written.error());
        hash.update(chunk);
        feito += static_cast<std::int64_t>(*n);
        if (throttle.due(Clock::now()) && avisa)
            avisa(k_fase_baixando, texto, feito, total);
        recebido += static_cast<std::int64_t>(*n);
    }
    response.close();

    if (auto closed = file.close(); !closed) {
        (void)platform::fs::remove(temporario);
        return fail(closed.error());
    }

    bool sound = recebido == arquivo.Tamanho;
    if (sound) {
        auto digest = hash.finish();
        sound = digest && crypto::hex_encode(*digest) == arquivo.SHA256;
    }
    if (!sound) {
        (void)platform::fs::remove(temporario);
        return fail(errorf("%s chegou corrompido, tente de novo", arquivo.Caminho));
    }

    if (auto renamed = platform::fs::rename(temporario, destino); !renamed) {
        (void)platform::fs::remove(temporario);
        return fail(errorf("não deu para trocar %s (o jogo está aberto?): %w", arquivo.Caminho, renamed.error()));
    }
    return {};
}

Expected<update::Manifesto> Atualizador::Atualiza(Context const& ctx, Avisa const& avisa) const
{
    auto report = [&](char const* fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
        if (avisa)
            avisa(fase, texto, feito, total);
    };

    report(k_fase_verificando, "Procurando atualizações…", 0, 0);
    auto manifest = TRY(Manifesto(ctx));
    // An older release is refused before anything of the folder is touched.
    auto const instalada = TRY(le_sequencia(Pasta));
    TRY(confere_sequencia(manifest, instalada));
    auto pendentes = TRY(Pendentes(manifest));

    if (!pendentes.Arquivos.empty()) {
        std::int64_t feito = 0;
        for (auto const& a : pendentes.Arquivos)
            TRY(baixa(ctx, a, feito, pendentes.Total, manifest.Versao, avisa));
    }
    // The folder holds the release now. A record of it that cannot be written fails the run: the next
    // run must not take an older release, nor a support line the old version, for what is installed.
    TRY(grava_estado(Pasta, manifest, instalada));

    report(k_fase_pronto, "Tudo pronto · versão " + manifest.Versao, pendentes.Total, pendentes.Total);
    return manifest;
}

}
