#include "launcher/textos.h"

#include "platform/fs.h"
#include "update/update.h"

namespace cm::launcher {

char const* texto_da_falha(Error const& err)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return "A atualização publicada não passou na verificação de segurança. Tente mais tarde.";
    // A full disk is no network fault: the player must free space, not check the connection.
    if (is(err, platform::fs::err_disk_full()))
        return "O disco está cheio: libere espaço na pasta do jogo e tente de novo.";
    if (is(err, update::err_update_running()))
        return "Outra atualização já está em andamento nesta pasta.";
    return "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.";
}

}
