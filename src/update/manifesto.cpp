/*
 * Holds the release errors, the fetching of the signed manifest and the checks a manifest must
 * pass. Atualizador::Manifesto fetches manifest.json and then manifest.sig through baixaPequeno
 * and fetch_document, each retried only after a pause. It then reads the folder's segment rule and
 * hands everything to check_release with the current time. valida checks a manifest's contents,
 * confere_validade its expiry, confere_sequencia its sequence against the installed one, and
 * caminhoSeguro each path.
 */
#include "update/update.h"
#include "update/folder_records.h"
#include "update/release_check.h"

#include "core/format.h"
#include "core/rfc3339.h"
#include "crypto/hex.h"
#include "transfer/response.h"
#include "transfer/retry.h"
#include "platform/device_names.h"
#include "platform/paths.h"

namespace cm::update {

Error const& ErrManifestoInvalido()
{
    // A function-local static, so every call returns the same object, which callers wrap with %w
    // and test with is.
    static Error const e("manifesto invalido");
    return e;
}

Error const& ErrAssinaturaInvalida()
{
    static Error const e("manifesto com assinatura invalida");
    return e;
}

Error const& err_corrupted()
{
    static Error const e("arquivo chegou corrompido");
    return e;
}

Error const& err_older_release()
{
    static Error const e("release mais antiga que a instalada");
    return e;
}

Expected<net::Response> Atualizador::get(Context const& ctx, std::string const& nome) const
{
    transfer::ReleaseRequest const request { nome, transfer::Kind::Document, true, std::nullopt, std::nullopt, true };
    // A document always goes to the settled origin: no source to tell, and no other to go to.
    transfer::Attempt alone;
    auto response = TRY(transfer::send(ctx, release(), request, alone)).response;
    // Any status but 200, including redirects and partial content, is an error, and the response
    // is closed before returning.
    if (int const status = response.status(); status != 200) {
        response.close();
        return fail(errorf("servidor respondeu %d para %s", status, nome));
    }
    return response;
}

Expected<std::string> Atualizador::fetch_document(Context const& ctx, std::string const& nome, std::int64_t limit) const
{
    // A document is asked for again only after a pause; that request waits for the resume.
    return transfer::retrying(ctx, limits, nome, transfer::Retries::PauseOnly, [&](transfer::Attempt&) -> Expected<std::string> {
        auto response = TRY(get(ctx, nome));
        return transfer::read_bounded(response, limit, nome);
    });
}

Expected<std::string> Atualizador::baixaPequeno(Context const& ctx, std::string const& nome) const
{
    auto body = fetch_document(ctx, nome, k_limite_documento);
    // Only an oversized document becomes a manifest error; any other failure passes through
    // unchanged.
    if (!body && is(body.error(), transfer::err_too_large()))
        return fail(errorf("%w: %s grande demais", ErrManifestoInvalido(), nome));
    return body;
}

Expected<update::Manifesto> Atualizador::Manifesto(Context const& ctx) const
{
    std::string const manifest = TRY(baixaPequeno(ctx, "manifest.json"));
    std::string const signature_text = TRY(baixaPequeno(ctx, "manifest.sig"));
    // The segment record is read after both downloads, so an unreadable record fails the call only
    // after the network work is done.
    auto const rule = TRY(segment_rule(*this));
    return check_release(manifest, signature_text, Chave, rule, std::chrono::system_clock::now());
}

Status valida(update::Manifesto const& m)
{
    if (m.Versao.empty() || m.Arquivos.empty())
        return fail(errorf("%w: sem versao ou arquivos", ErrManifestoInvalido()));
    bool principal_listed = false;
    ReleasePaths paths;
    for (auto const& a : m.Arquivos) {
        if (!caminhoSeguro(a.Caminho))
            return fail(errorf("%w: caminho %q", ErrManifestoInvalido(), a.Caminho));
        if (auto named = paths.add(a.Caminho); !named)
            return fail(errorf("%w: %v", ErrManifestoInvalido(), named.error()));
        auto digest = crypto::hex_decode(a.SHA256);
        // A digest must decode to 32 bytes; a size of zero is allowed, but a negative one is not.
        if (!digest || digest->size() != 32 || a.Tamanho < 0)
            return fail(errorf("%w: hash ou tamanho de %q", ErrManifestoInvalido(), a.Caminho));
        // The principal must equal a listed path byte for byte.
        if (a.Caminho == m.Principal)
            principal_listed = true;
    }
    if (!principal_listed)
        return fail(errorf("%w: principal %q fora da lista", ErrManifestoInvalido(), m.Principal));
    if (m.Sequencia && *m.Sequencia < 0)
        return fail(errorf("%w: sequencia %d negativa", ErrManifestoInvalido(), *m.Sequencia));
    if (!m.Expira.empty() && !parse_rfc3339(m.Expira))
        return fail(errorf("%w: expira %q não é uma data RFC 3339", ErrManifestoInvalido(), m.Expira));
    return {};
}

Status confere_validade(update::Manifesto const& m, std::chrono::system_clock::time_point agora)
{
    if (m.Expira.empty())
        return {};
    auto const expira = parse_rfc3339(m.Expira);
    // valida has refused an unreadable time already; a record that skipped it is refused the same way.
    if (!expira)
        return fail(errorf("%w: expira %q não é uma data RFC 3339", ErrManifestoInvalido(), m.Expira));
    // In whole seconds: nanoseconds since 1970 end in 2262, and a manifest may name a later year.
    if (std::chrono::floor<std::chrono::seconds>(agora) >= *expira)
        return fail(errorf("%w: expirou em %s", ErrManifestoInvalido(), m.Expira));
    return {};
}

Status confere_sequencia(update::Manifesto const& m, std::optional<std::int64_t> instalada)
{
    if (!instalada)
        return {};
    // Once the folder has recorded a sequence, a manifest with none counts as older.
    if (!m.Sequencia)
        return fail(errorf("%w: o manifesto não tem sequencia e a pasta já instalou a %d", err_older_release(), *instalada));
    // An equal sequence passes: with 5 installed, 5 and 6 are accepted and 4 is refused.
    if (*m.Sequencia < *instalada)
        return fail(errorf("%w: sequencia %d, a pasta já instalou a %d", err_older_release(), *m.Sequencia, *instalada));
    return {};
}

bool caminhoSeguro(std::string_view caminho)
{
    if (caminho.empty())
        return false;
    if (caminho.find('\\') != std::string_view::npos)
        return false;
    if (caminho.front() == '/')
        return false;
    // The path must already be in the form clean_posix gives it, so any spelling it would rewrite
    // is refused.
    if (platform::clean_posix(caminho) != caminho)
        return false;
    if (caminho == ".." || caminho.starts_with("../"))
        return false;
    // By the Windows rule, with "/" standing for "\": no drive letters or streams, no device names.
    if (caminho.find(':') != std::string_view::npos)
        return false;
    // Visits each slash-separated element; after the last one, start becomes size + 1 and the loop
    // ends.
    for (std::size_t start = 0; start <= caminho.size();) {
        std::size_t end = caminho.find('/', start);
        if (end == std::string_view::npos)
            end = caminho.size();
        if (platform::is_device_element(caminho.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

}
