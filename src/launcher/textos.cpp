/*
 * Sorts an update failure into one cause read from its error chain, then turns that cause into a
 * stable word for machine output or into the text the player reads. failure_cause tests the chain
 * in a fixed order, so the first match wins and any error that matches nothing counts as a network
 * failure.
 */
#include "launcher/textos.h"

#include "platform/fs.h"
#include "update/update.h"

namespace cm::launcher {

namespace fs = platform::fs;

FailureCause failure_cause(Error const& err)
{
    // First: what stopped a commit phase is in its chain too, but the folder's state is what matters.
    if (update::is_incomplete_install(err))
        return FailureCause::Incomplete;
    // A bad signature and a bad manifest both count as verification failures.
    if (is(err, update::ErrAssinaturaInvalida()) || is(err, update::ErrManifestoInvalido()))
        return FailureCause::Verification;
    if (is(err, update::err_older_release()))
        return FailureCause::OlderRelease;
    if (is(err, update::err_update_running()))
        return FailureCause::UpdateRunning;
    // The file-system causes come before err_corrupted, so a chain that holds both a full disk and
    // a corruption reports DiskFull.
    if (is(err, fs::err_disk_full()))
        return FailureCause::DiskFull;
    if (is(err, fs::err_in_use()))
        return FailureCause::InUse;
    if (is(err, fs::err_no_permission()))
        return FailureCause::NoPermission;
    if (is(err, fs::err_in_the_way()))
        return FailureCause::InTheWay;
    if (is(err, update::err_corrupted()))
        return FailureCause::Corrupted;
    // Nothing matched: the error is treated as a network failure.
    return FailureCause::Network;
}

std::string_view cause_word(FailureCause cause)
{
    switch (cause) {
    case FailureCause::Network:
        return "rede";
    case FailureCause::Verification:
        return "verificacao";
    case FailureCause::DiskFull:
        return "disco_cheio";
    case FailureCause::NoPermission:
        return "permissao";
    case FailureCause::InTheWay:
        return "obstaculo";
    case FailureCause::InUse:
        return "em_uso";
    case FailureCause::Corrupted:
        return "corrompido";
    case FailureCause::OlderRelease:
        return "release_antiga";
    case FailureCause::UpdateRunning:
        return "em_andamento";
    case FailureCause::Incomplete:
        return "instalacao_incompleta";
    }
    // Reached only for a value outside the listed causes, such as an integer cast to FailureCause;
    // it reads as "rede".
    return "rede";
}

std::string texto_da_falha(Error const& err, Catalog const& textos, std::string_view pasta)
{
    switch (failure_cause(err)) {
    case FailureCause::Verification:
        return std::string(textos.failed_verification);
    case FailureCause::DiskFull:
        return std::string(textos.failed_disk_full);
    case FailureCause::NoPermission:
        // The no-permission and in-the-way texts name the folder, so pasta goes into their
        // "folder" slot.
        return fill(textos.failed_no_permission, "folder", pasta);
    case FailureCause::InTheWay:
        return fill(textos.failed_in_the_way, "folder", pasta);
    case FailureCause::InUse:
        return std::string(textos.failed_in_use);
    case FailureCause::Corrupted:
        return std::string(textos.failed_corrupted);
    case FailureCause::OlderRelease:
        return std::string(textos.failed_older_release);
    case FailureCause::UpdateRunning:
        return std::string(textos.failed_locked);
    case FailureCause::Incomplete:
        // An incomplete install keeps the error that stopped it in its chain; these tests pick its
        // text in the order in use, permission, full disk, so a chain with both a held file and a
        // full disk reads incomplete_in_use.
        if (is(err, fs::err_in_use()))
            return std::string(textos.incomplete_in_use);
        if (is(err, fs::err_no_permission()))
            return fill(textos.incomplete_no_permission, "folder", pasta);
        if (is(err, fs::err_disk_full()))
            return std::string(textos.incomplete_disk_full);
        return std::string(textos.incomplete);
    // Network leaves the switch and shares the connection text below with any unlisted value.
    case FailureCause::Network:
        break;
    }
    return std::string(textos.failed_connection);
}

}
