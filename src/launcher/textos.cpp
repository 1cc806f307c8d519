#include "launcher/textos.h"

#include "update/update.h"

namespace cm::launcher {

std::string_view texto_da_falha(Error const& err, Catalog const& textos)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return textos.failed_verification;
    return textos.failed_connection;
}

}
