#include "update/update.h"

#include "core/format.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "platform/device_names.h"
#include "platform/paths.h"

#include <array>

namespace cm::update {

namespace {

// One byte over the limit is read, so that a larger document is told apart without being read in full.
constexpr std::int64_t k_leitura_maxima = k_limite_documento + 1;

// Length of the UTF-8 encoded Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s)
{
    if (s.empty())
        return 0;
    auto const b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r'))
        return 1;
    // U+0085, U+00A0
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0"))
        return 2;
    // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (s.size() >= 3) {
        auto const b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80)
            return 3;
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80)
            return 3;
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F)
            return 3;
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80)
            return 3;
    }
    return 0;
}

// Length of the white-space character that ends `s`, or 0. Every white-space character is at most three
// bytes long, so the candidates are the last one, two and three bytes.
std::size_t trailing_space(std::string_view s)
{
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leading_space(s.substr(s.size() - n)) == n)
            return n;
    }
    return 0;
}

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

std::string_view trim_unicode_space(std::string_view text)
{
    while (std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

Expected<net::Response> Atualizador::get(Context const& ctx, std::string const& nome) const
{
    std::string const url = TRY(join_url(Base, nome));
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

    auto signature = crypto::base64_decode(trim_unicode_space(signature_text));
    if (!signature)
        return fail(ErrAssinaturaInvalida());
    if (Chave.size() != crypto::k_ed25519_public_key_size)
        return fail(ErrAssinaturaInvalida());
    if (!crypto::ed25519_verify(Chave, crypto::bytes_of(manifest), *signature))
        return fail(ErrAssinaturaInvalida());

    auto record = TRY(decode_manifest(manifest));
    TRY(valida(record));
    return record;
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
