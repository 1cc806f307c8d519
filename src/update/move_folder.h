#pragma once

#include "core/context.h"
#include "core/error.h"

#include <cstdint>
#include <functional>
#include <string>

// Moving an installed game folder somewhere else, as the player asks from the launcher. The old
// folder stays whole and in use until the new one holds every file; only then is the new one adopted
// and the old copy removed.
namespace cm::update {

// The destination lies inside the game folder, or is the game folder itself.
Error const& err_move_into_itself();

// The destination already holds files.
Error const& err_target_not_empty();

// How the files got to the new folder.
enum class MoveKind {
    Renamed, // the same volume: each entry was renamed
    Copied,  // another volume: copied, checked, then removed from the old folder
};

struct MoveOptions {
    // Bytes that must stay free on the destination's volume beyond what the copy takes.
    std::int64_t free_space_margin = 64 * 1024 * 1024;
    // Entries of the game folder (relative, "/" between parts) that are not the game's and stay where
    // they are: the launcher's own executable and the files it keeps beside itself.
    std::function<bool(std::string const&)> stays;
    // Called once the new folder holds the whole game and before the old copy is touched: the caller
    // records the new folder there. An error undoes the move, as any failure before it does.
    std::function<Status(std::string const&)> adopt;
    // Progress of the move, in bytes (renames count the bytes of what they moved).
    std::function<void(std::int64_t feito, std::int64_t total)> report;
    // Asked before each file is copied or each entry renamed, with its relative path; an error stands
    // for that step's own failure. Tests use it to fail a move half way; it is empty otherwise.
    std::function<Status(std::string const&)> before_step;
};

// Where the game goes when the player picks `chosen`: that folder itself when it is missing or
// empty, otherwise a folder "Cindermark" inside it.
std::string move_target(std::string const& chosen);

// Moves the game folder `from` to `to`, which must be missing or an empty folder and may not lie
// inside `from`. Takes the folder's update lock first (failing with an error that wraps
// err_update_running() while a run holds it) and keeps it to the end, so no update runs meanwhile;
// the lock's own file is not moved. On the same volume each top-level entry is renamed, and a failure
// renames back what had moved. On another volume the free space is checked before anything is
// written (an error that wraps fs::err_disk_full()), every file is copied, flushed and read back
// against the digest of its original, and a failure removes everything the copy created. Once
// `adopt` has accepted the new folder, the old copy is removed; what cannot be removed then stays,
// with a log line, and is no error. Partial downloads, journals and records move with the rest: they
// name their files relative to the folder.
Expected<MoveKind> move_game_folder(Context const& ctx, std::string const& from, std::string const& to, MoveOptions const& options);

}
