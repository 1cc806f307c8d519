#include "update/update.h"
#include "update/release_check.h"

#include "core/format.h"
#include "crypto/hex.h"
#include "net/url.h"
#include "platform/device_names.h"
#include "platform/paths.h"

#include <array>

namespace cm::update {

namespace {

// One byte over the limit is read, so that a larger document is told apart without being read in full.
constexpr std::int64_t k_leitura_maxima = k_limite_documento + 1;

}

Error const& ErrManifestoInvalido()
{
    static Error const e("manifesto invalido");
    return e;
}

Error const& ErrAssinaturaInvalida()
{
    static Error const e("manifesto com assinatura invalida");
    return e;
}

Expected<net::Response> Atualizador::get(Context const& ctx, std::string const& nome) const
{
    std::string const url = TRY(net::join_url(Base, nome));
    if (!Cliente)
        return fail(Error("atualizador sem cliente HTTPS"));
    auto response = TRY(Cliente->get(ctx, url, net::Header { "Cache-Control", "no-cache" }));
    if (int const status = response.status(); status != 200) {
        response.close();
        return fail(errorf("servidor respondeu %d para %s", status, nome));
    }
    return response;
}

Expected<std::string> Atualizador::baixaPequeno(Context const& ctx, std::string const& nome) const
{
    auto response = TRY(get(ctx, nome));
    std::string body;
    std::array<char, 65536> buffer;
    while (static_cast<std::int64_t>(body.size()) < k_leitura_maxima) {
        std::size_t const room = static_cast<std::size_t>(k_leitura_maxima) - body.size();
        std::size_t const n = TRY(response.read(std::span<char>(buffer.data(), std::min(room, buffer.size()))));
        if (n == 0)
            break;
        body.append(buffer.data(), n);
    }
    response.close();
    if (static_cast<std::int64_t>(body.size()) > k_limite_documento)
        return fail(errorf("%w: %s grande demais", ErrManifestoInvalido(), nome));
    return body;
}

Expected<update::Manifesto> Atualizador::Manifesto(Context const& ctx) const
{
    std::string const manifest = TRY(baixaPequeno(ctx, "manifest.json"));
    std::string const signature_text = TRY(baixaPequeno(ctx, "manifest.sig"));
    return check_release(manifest, signature_text, Chave);
}

Status valida(update::Manifesto const& m)
{
    if (m.Versao.empty() || m.Arquivos.empty())
        return fail(errorf("%w: sem versao ou arquivos", ErrManifestoInvalido()));
    bool principal_listed = false;
    for (auto const& a : m.Arquivos) {
        if (!caminhoSeguro(a.Caminho))
            return fail(errorf("%w: caminho %q", ErrManifestoInvalido(), a.Caminho));
        auto digest = crypto::hex_decode(a.SHA256);
        if (!digest || digest->size() != 32 || a.Tamanho < 0)
            return fail(errorf("%w: hash ou tamanho de %q", ErrManifestoInvalido(), a.Caminho));
        if (a.Caminho == m.Principal)
            principal_listed = true;
    }
    if (!principal_listed)
        return fail(errorf("%w: principal %q fora da lista", ErrManifestoInvalido(), m.Principal));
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
    if (platform::clean_posix(caminho) != caminho)
        return false;
    if (caminho == ".." || caminho.starts_with("../"))
        return false;
    // By the Windows rule, with "/" standing for "\": no drive letters or streams, no device names.
    if (caminho.find(':') != std::string_view::npos)
        return false;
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
