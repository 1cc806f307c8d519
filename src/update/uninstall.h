#pragma once

#include "core/error.h"

#include <string>
#include <vector>

// Removing what the launcher put in a game folder, for the Windows uninstaller: the release files that
// the verified-state record (or an unfinished commit phase's journal) shows the launcher installed,
// their temporaries and validators, and the folder's own records ("versao.txt", "atualizacao.*"); then
// every folder under it that is left empty. Everything else (the player's saves, screenshots, mods, and
// any file the launcher cannot show it installed) stays.
namespace cm::update {

struct UninstallOutcome {
    // Relative to the folder, "/" between the parts, sorted.
    std::vector<std::string> removed;
    std::vector<std::string> removed_folders;
    // The regular files still in the folder afterwards that the launcher cannot show it installed.
    std::vector<std::string> kept;
    // The launcher's files that could not be removed (one the game holds open, say), still there.
    std::vector<std::string> failed;
    // Paths in the record or the journal that do not name a file under the folder: never touched.
    std::vector<std::string> refused;
};

// Removes the launcher's files from the game folder `pasta` as described above. Only regular files
// reached without following a symbolic link or a junction are ever removed. Fails only when the folder
// cannot be listed, before anything was removed.
Expected<UninstallOutcome> remove_installed_files(std::string const& pasta);

// What the uninstaller tells the player about the folder `shown` (as the player knows it): that the
// game's files were removed, which of them could not be, and which other files stayed (of each list the
// first `max_listed` by name, then how many more), each path written as the running system writes it.
std::string uninstall_message(std::string const& shown, UninstallOutcome const& outcome, std::size_t max_listed = 10);

}
