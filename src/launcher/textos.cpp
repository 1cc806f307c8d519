#include "launcher/textos.h"

#include "update/update.h"

namespace cm::launcher {

char const* texto_da_falha(Error const& err)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return "A atualização publicada não passou na verificação de segurança. Tente mais tarde.";
    if (is(err, update::err_older_release()))
        return "A atualização publicada é mais antiga que a versão instalada e foi recusada. Tente mais tarde.";
    return "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.";
}

}
