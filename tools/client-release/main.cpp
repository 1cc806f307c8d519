// client-release: the publisher's side of the launcher. Creates the release signing key, prints its
// public half in the form the launcher's build takes, publishes a folder as a signed release tree, and
// checks a published tree offline.

#include "client-release/keys.h"
#include "client-release/launcher_release.h"
#include "client-release/release.h"
#include "launcher/options.h"
#include "core/format.h"
#include "crypto/ed25519.h"
#include "update/release_check.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cm;

// Runtime failures print the error prefixed with the tool name and exit with 1. Usage errors use 2
// instead, so scripts can tell the two apart.
int falha(Error const& e)
{
    std::fprintf(stderr, "client-release: %s\n", e.text().c_str());
    return 1;
}

// The message comes first, then the full option list, and the exit status is 2.
int uso_invalido(launcher::OptionSet const& flags, std::string const& mensagem)
{
    std::fprintf(stderr, "%s\n%s", mensagem.c_str(), flags.usage().c_str());
    return 2;
}

// The sequence, the expiry and the segment of a manifest, as the two summary lines print them.
std::string validade(update::Manifesto const& m)
{
    std::string out = m.Sequencia ? format("sequência %d", *m.Sequencia) : std::string("sem sequência");
    out += m.Expira.empty() ? ", sem validade" : ", válida até " + m.Expira;
    out += m.Segmento ? ", segmento " + *m.Segmento : std::string(", sem segmento");
    // The mirror count appears only when there are mirrors, for example "sequência 42, válida até
    // …, segmento linux-amd64, 2 espelhos".
    if (!m.Espelhos.empty())
        out += format(", %d espelhos", m.Espelhos.size());
    return out;
}

// An option that was not given yields nullopt rather than its default value, so the callee can
// choose its own fallback.
std::optional<std::string> opcional(launcher::OptionSet const& flags, std::string const& nome)
{
    return flags.given(nome) ? std::optional<std::string>(flags.value(nome)) : std::nullopt;
}

// The key is created in `arquivo`, and only its public half is printed, in the embedded form the
// launcher build takes.
int gera(std::string const& arquivo)
{
    auto pub = release::gera_chave(arquivo);
    if (!pub)
        return falha(pub.error());
    std::fputs(release::chave_publica_embutida(*pub).c_str(), stdout);
    return 0;
}

// Reads the stored seed and derives the public key from it, without writing anything.
int so_chave(std::string const& arquivo)
{
    auto seed = release::le_chave_privada(arquivo);
    if (!seed)
        return falha(errorf("chave privada ilegível: %w", seed.error()));
    auto pub = crypto::ed25519_public_key(*seed);
    if (!pub)
        return falha(pub.error());
    std::fputs(release::chave_publica_embutida(*pub).c_str(), stdout);
    return 0;
}

int publica(release::Publicacao const& p)
{
    auto r = release::publica(p);
    if (!r)
        return falha(r.error());
    // The counts and bytes come from the publication result. The summary of sequence, expiry,
    // segment and mirrors comes from validade.
    std::printf("release %s publicada em %s: %zu arquivos, %lld bytes, %s\n", r->manifesto.Versao.c_str(), p.saida.c_str(),
        r->manifesto.Arquivos.size(), static_cast<long long>(r->bytes), validade(r->manifesto).c_str());
    if (r->delta)
        std::printf("delta: %zu arquivos em pedaços, %lld pedaços novos (%lld bytes comprimidos)\n", r->delta->doc.files.size(),
            static_cast<long long>(r->delta->pedacos_novos), static_cast<long long>(r->delta->bytes_comprimidos));
    // The patches line is printed only when a delta exists and at least one patch was kept.
    if (r->delta && r->delta->remendos > 0)
        std::printf("remendos: %lld das releases anteriores (%lld bytes)\n", static_cast<long long>(r->delta->remendos),
            static_cast<long long>(r->delta->bytes_remendos));
    return 0;
}

// A whole number of at least `minimo` given to an option.
std::optional<std::int64_t> inteiro(std::string const& texto, std::int64_t minimo)
{
    std::int64_t n = 0;
    auto const [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    // The whole text must be consumed and be at least `minimo`. "19x" fails because fim stops at
    // 'x', "-3" fails against a minimum of 1, and a value beyond int64 fails with
    // result_out_of_range.
    if (ec != std::errc {} || fim != texto.data() + texto.size() || n < minimo)
        return std::nullopt;
    return n;
}

// Prints the path and size inside the tree that the launcher document names.
int publica_launcher(release::PublicacaoLauncher const& p)
{
    auto d = release::publica_launcher(p);
    if (!d)
        return falha(d.error());
    std::printf("launcher %s publicado em %s: %s, %lld bytes\n", d->Versao.c_str(), p.saida.c_str(), d->Caminho.c_str(),
        static_cast<long long>(d->Tamanho));
    return 0;
}

int verifica(std::string const& destino, std::string const& chave_texto, std::optional<std::string> const& pedacos,
    std::optional<std::string> const& segmento)
{
    // The key text is decoded before any file of the tree is read.
    auto chave = release::decodifica_chave_publica(chave_texto);
    if (!chave)
        return falha(chave.error());
    auto v = release::verifica(destino, *chave, pedacos, segmento);
    if (!v)
        return falha(v.error());
    // Every problem is printed before the exit status is decided, so a single run lists all
    // mismatches.
    for (auto const& p : v->problemas)
        std::fprintf(stderr, "%s\n", p.c_str());
    // release::verifica appends the delta's problems after the file problems, so the file count is
    // the difference. For example, 5 problems with 2 from the delta report "3 de N arquivos".
    std::size_t const delta_problemas = v->delta.problemas.size();
    if (v->problemas.size() > delta_problemas)
        return falha(Error(format("%d de %d arquivos não conferem com o manifesto", v->problemas.size() - delta_problemas,
            v->manifesto.Arquivos.size())));
    // File mismatches take precedence over delta problems in the final message.
    if (delta_problemas > 0)
        return falha(Error(format("o delta tem %d problemas", delta_problemas)));
    std::printf("release %s em %s confere: assinatura, manifesto e %zu arquivos (%lld bytes), %s\n", v->manifesto.Versao.c_str(),
        destino.c_str(), v->manifesto.Arquivos.size(), static_cast<long long>(v->bytes), validade(v->manifesto).c_str());
    if (v->delta.presente)
        std::printf("delta confere: assinatura, %zu arquivos em pedaços, %lld pedaços\n", v->delta.arquivos,
            static_cast<long long>(v->delta.pedacos));
    return 0;
}

}

int main(int argc, char** argv)
{
    // When argv is empty, the usage text shows "client-release" as the program name.
    launcher::OptionSet flags(argc > 0 ? argv[0] : "client-release");
    flags.add("gerar-chave", "", "cria uma chave privada Ed25519 nova neste arquivo (PEM, só o dono lê) e mostra a chave pública");
    flags.add_switch("so-chave", "mostra só a chave pública de --chave-privada, como o build do launcher a recebe");
    flags.add("chave-privada", "", "arquivo PEM da chave privada que assina a release");
    flags.add("pasta", "", "pasta a publicar");
    flags.add("versao", "", "versão da release");
    flags.add("principal", "", "caminho do executável do jogo dentro da pasta, com \"/\"");
    flags.add("saida", "", "pasta nova (ou vazia) onde a release é escrita");
    flags.add("segmento", "", "segmento da release, a plataforma a que ela serve (windows-amd64, linux-amd64): assinado nos documentos, e o launcher de outro segmento os recusa; obrigatório ao publicar, e com -verificar a release precisa ser dele");
    flags.add("anterior", "", "release anterior do mesmo segmento, publicada com a mesma chave: a sequência nova é a dela mais um (sem ela, o horário da publicação em segundos), e os arquivos dela que têm pedaços de um arquivo novo entram como fontes no delta.json; de cada arquivo que mudou desde ela sai um remendo listado no delta.json. Repita para mais releases, da mais nova à mais antiga (até 8): as seguintes só dão remendos");
    flags.add("espelho", "", "origem HTTPS (https://host ou https://host:porta) que serve a mesma árvore client/<segmento>/ desta release; repita para vários espelhos. Assinados no manifesto: o launcher baixa os arquivos da origem e dos espelhos e confere cada um pelo sha256, mas o manifesto e a assinatura vêm sempre da origem");
    flags.add("expira", "", "validade do manifesto a partir da publicação, como 30d, 12h, 1d12h ou 2w; depois dela o launcher recusa a release");
    flags.add("verificar", "", "confere uma release publicada nesta pasta (com --chave)");
    flags.add("chave", "", "chave pública em base64 para --verificar");
    flags.add("launcher", "", "publica este executável do launcher na release de --saida (com --versao e --chave-privada)");
    flags.add_switch("sem-remendos", "com -anterior, publica o delta.json sem remendos: quem está numa release anterior baixa só pedaços");
    flags.add_switch("sem-delta", "publica só os arquivos inteiros, sem pedacos/ nem delta.json");
    flags.add("pedacos", "", "pasta de pedaços compartilhada entre releases (pode já ter pedaços; só recebe os novos), servida em client/<segmento>/pedacos/; sem ela, a pasta pedacos/ dentro de --saida");
    flags.add("nivel", "19", "nível de compressão zstd dos pedaços (1 a 22)");
    flags.add_switch("rapido", "comprime os pedaços com o nível 3, para publicações de teste");
    flags.add("delta-minimo", "1048576", "tamanho em bytes a partir do qual um arquivo vai em pedaços");
    // std::min(argc, 1) skips the program name, and gives an empty list when argc is 0. When the
    // parser says not to continue, its status becomes the exit code.
    if (auto r = launcher::analisa_opcoes(flags, std::vector<std::string>(argv + std::min(argc, 1), argv + argc)); !r.continua)
        return r.status;

    // Exactly one of the four modes; the options of one mode make no sense in another.
    bool const launcher = flags.given("launcher");
    // Publishing has no flag of its own, so it is inferred from any publishing-only option. It is
    // excluded under -launcher, which also takes -versao and -saida. -segmento, -chave-privada and
    // -pedacos are not in the list because other modes use them too.
    bool const publicar = !launcher
        && (flags.given("pasta") || flags.given("versao") || flags.given("principal") || flags.given("saida") || flags.given("anterior") || flags.given("expira")
            || flags.given("espelho") || flags.on("sem-delta") || flags.given("nivel") || flags.on("rapido") || flags.given("delta-minimo")
            || flags.on("sem-remendos"));
    // The booleans add up to the number of modes chosen. For example, -verificar together with
    // -pasta gives 2, which is a usage error, and no options at all gives 0.
    int const modos = flags.given("gerar-chave") + flags.on("so-chave") + publicar + flags.given("verificar") + launcher;
    if (modos != 1)
        return uso_invalido(flags, "escolha um modo: -gerar-chave, -so-chave, -verificar, -launcher, ou publicar com -pasta, -versao, -principal, -segmento e -saida");

    if (flags.given("gerar-chave")) {
        // Generating a key reads no key, so either key option is a usage error here.
        if (flags.given("chave-privada") || flags.given("chave"))
            return uso_invalido(flags, "-gerar-chave não usa -chave-privada nem -chave");
        return gera(flags.value("gerar-chave"));
    }
    if (flags.on("so-chave")) {
        if (!flags.given("chave-privada"))
            return uso_invalido(flags, "-so-chave precisa de -chave-privada");
        if (flags.given("chave"))
            return uso_invalido(flags, "-so-chave não usa -chave");
        return so_chave(flags.value("chave-privada"));
    }
    if (flags.given("verificar")) {
        if (!flags.given("chave"))
            return uso_invalido(flags, "-verificar precisa de -chave");
        if (flags.given("chave-privada"))
            return uso_invalido(flags, "-verificar não usa -chave-privada");
        // The segment is optional when verifying. If given, it is checked with the same rule as
        // publishing before any file is read.
        if (flags.given("segmento")) {
            if (auto segmento = release::confere_segmento_publicado(flags.value("segmento")); !segmento)
                return uso_invalido(flags, segmento.error().text());
        }
        return verifica(flags.value("verificar"), flags.value("chave"), opcional(flags, "pedacos"), opcional(flags, "segmento"));
    }
    if (launcher) {
        // The document is signed and bound to a segment, so all four options are mandatory.
        if (!flags.given("versao") || !flags.given("saida") || !flags.given("chave-privada") || !flags.given("segmento"))
            return uso_invalido(flags, "-launcher precisa de -versao, -saida, -segmento e -chave-privada");
        if (auto segmento = release::confere_segmento_publicado(flags.value("segmento")); !segmento)
            return uso_invalido(flags, segmento.error().text());
        if (flags.given("pasta") || flags.given("principal") || flags.given("chave") || flags.given("anterior") || flags.given("expira"))
            return uso_invalido(flags, "-launcher não usa -pasta, -principal, -chave, -anterior nem -expira");
        // The braces fill PublicacaoLauncher by position: chave_privada, executavel, versao,
        // saida, segmento. Reordering that struct's fields would silently swap these values.
        return publica_launcher({ flags.value("chave-privada"), flags.value("launcher"), flags.value("versao"), flags.value("saida"), flags.value("segmento") });
    }
    // Only publishing is left at this point. It signs with the private key, so the public-key
    // option makes no sense.
    if (flags.given("chave"))
        return uso_invalido(flags, "publicar usa -chave-privada, não -chave");
    // Every platform's release is signed with the same key: only the segment tells them apart.
    if (auto segmento = release::confere_segmento_publicado(flags.value("segmento")); !segmento)
        return uso_invalido(flags, segmento.error().text());
    // The launcher judges the mirrors by the same rule; a release it would refuse is never written.
    if (auto espelhos = update::confere_espelhos(flags.values("espelho")); !espelhos)
        return uso_invalido(flags, espelhos.error().text());
    release::DeltaPublicacao delta;
    // Each delta-tuning option depends on the delta, so under -sem-delta any of them is refused.
    delta.ativo = !flags.on("sem-delta");
    if (!delta.ativo && (flags.given("pedacos") || flags.given("nivel") || flags.on("rapido") || flags.given("delta-minimo") || flags.on("sem-remendos")))
        return uso_invalido(flags, "-sem-delta não usa -pedacos, -nivel, -rapido, -delta-minimo nem -sem-remendos");
    delta.remendos = !flags.on("sem-remendos");
    if (flags.on("rapido") && flags.given("nivel"))
        return uso_invalido(flags, "use -rapido ou -nivel, não os dois");
    delta.pedacos = opcional(flags, "pedacos");
    // -nivel defaults to "19", so a value is always present. Under -rapido that default is still
    // parsed, but 3 replaces it.
    auto const nivel = inteiro(flags.value("nivel"), 1);
    if (!nivel || *nivel > 22)
        return uso_invalido(flags, "-nivel precisa de um número de 1 a 22");
    delta.nivel = flags.on("rapido") ? 3 : static_cast<int>(*nivel);
    // The default of 1048576 bytes means files from 1 MiB up are chunked.
    auto const minimo = inteiro(flags.value("delta-minimo"), 1);
    if (!minimo)
        return uso_invalido(flags, "-delta-minimo precisa de um número de bytes maior que zero");
    delta.minimo = *minimo;
    auto const& anteriores = flags.values("anterior");
    // There are at most k_max_patches earlier releases, which matches the cap on patches per file.
    if (anteriores.size() > delta::k_max_patches)
        return uso_invalido(flags, format("-anterior aceita até %d releases", delta::k_max_patches));
    std::optional<std::string> primeira_anterior;
    std::vector<std::string> mais_anteriores;
    // The first earlier release is kept apart because it supplies the next sequence and the chunk
    // sources. The others only supply patches, newest to oldest as given.
    if (!anteriores.empty()) {
        primeira_anterior = anteriores.front();
        mais_anteriores.assign(anteriores.begin() + 1, anteriores.end());
    }
    // Publicacao is also filled by position, so its field order must stay in step with this list.
    return publica({ flags.value("chave-privada"), flags.value("pasta"), flags.value("versao"), flags.value("principal"), flags.value("saida"),
        flags.value("segmento"), primeira_anterior, opcional(flags, "expira"), delta, flags.values("espelho"), mais_anteriores });
}
