#include "launcher/textos.h"

#include "platform/fs.h"
#include "update/update.h"

namespace cm::launcher {

namespace fs = platform::fs;

Causa causa_da_falha(Error const& err)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return Causa::Verificacao;
    if (is(err, update::err_older_release()))
        return Causa::ReleaseAntiga;
    if (is(err, update::err_update_running()))
        return Causa::EmAndamento;
    if (is(err, fs::err_disk_full()))
        return Causa::DiscoCheio;
    if (is(err, fs::err_in_use()))
        return Causa::EmUso;
    if (is(err, fs::err_no_permission()))
        return Causa::Permissao;
    if (is(err, fs::err_in_the_way()))
        return Causa::Obstaculo;
    if (is(err, update::err_corrupted()))
        return Causa::Corrompido;
    return Causa::Rede;
}

std::string_view palavra_da_causa(Causa causa)
{
    switch (causa) {
    case Causa::Rede:
        return "rede";
    case Causa::Verificacao:
        return "verificacao";
    case Causa::DiscoCheio:
        return "disco_cheio";
    case Causa::Permissao:
        return "permissao";
    case Causa::Obstaculo:
        return "obstaculo";
    case Causa::EmUso:
        return "em_uso";
    case Causa::Corrompido:
        return "corrompido";
    case Causa::ReleaseAntiga:
        return "release_antiga";
    case Causa::EmAndamento:
        return "em_andamento";
    }
    return "rede";
}

std::string texto_da_falha(Error const& err, Catalog const& textos, std::string_view pasta)
{
    switch (causa_da_falha(err)) {
    case Causa::Verificacao:
        return std::string(textos.failed_verification);
    case Causa::DiscoCheio:
        return std::string(textos.failed_disk_full);
    case Causa::Permissao:
        return fill(textos.failed_no_permission, "folder", pasta);
    case Causa::Obstaculo:
        return fill(textos.failed_in_the_way, "folder", pasta);
    case Causa::EmUso:
        return std::string(textos.failed_in_use);
    case Causa::Corrompido:
        return std::string(textos.failed_corrupted);
    case Causa::ReleaseAntiga:
        return std::string(textos.failed_older_release);
    case Causa::EmAndamento:
        return std::string(textos.failed_locked);
    case Causa::Rede:
        break;
    }
    return std::string(textos.failed_connection);
}

}
