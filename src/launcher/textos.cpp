#include "launcher/textos.h"

#include "update/update.h"

namespace cm::launcher {

char const* texto_da_falha(Error const& err)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return "A atualização publicada não passou na verificação de segurança. Tente mais tarde.";
    return "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.";
}

}
