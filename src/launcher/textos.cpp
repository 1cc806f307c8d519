#include "launcher/textos.h"

#include "platform/fs.h"
#include "update/update.h"

namespace cm::launcher {

std::string_view texto_da_falha(Error const& err, Catalog const& textos)
{
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return textos.failed_verification;
    // A full disk is no network fault: the player must free space, not check the connection.
    if (is(err, platform::fs::err_disk_full()))
        return textos.failed_disk_full;
    if (is(err, update::err_update_running()))
        return textos.failed_locked;
    if (is(err, update::err_older_release()))
        return textos.failed_older_release;
    return textos.failed_connection;
}

}
