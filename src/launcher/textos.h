#pragma once

#include "core/error.h"
#include "texts/catalog.h"

#include <string>
#include <string_view>

namespace cm::launcher {

// The one cause that every failure of an update run belongs to, read from its error chain.
enum class FailureCause {
    Network,       // any failure not listed below: the server could not be reached or answered wrong
    Verification,  // the published release failed verification (signature, structure, expiry)
    DiskFull,      // the game folder's volume has no room
    NoPermission,  // the game's user may not write in the folder, or it is read-only
    InTheWay,      // a directory stands where a file goes, or a file where a directory goes
    InUse,         // another program holds a file of the game open
    Corrupted,     // a file arrived corrupted again after a fresh transfer
    OlderRelease,  // the server offers a release older than the installed one
    UpdateRunning, // another run holds the game folder
    Incomplete,    // a commit phase stopped half way: the folder may hold two releases until a run finishes it
};

FailureCause failure_cause(Error const& err);

// The cause's stable lower-case word, as `cindermark-update --json` prints it ("rede", "verificacao",
// "disco_cheio", "permissao", "obstaculo", "em_uso", "corrompido", "release_antiga", "em_andamento", "instalacao_incompleta").
std::string_view cause_word(FailureCause cause);

// What the player reads when an update fails and no copy of the game is on disk: the cause's own text,
// with the game folder `pasta` where the text names it. An incomplete install's text says what stopped
// it when the error knows (a file held open, no permission, a full disk).
std::string texto_da_falha(Error const& err, Catalog const& textos, std::string_view pasta);

}
