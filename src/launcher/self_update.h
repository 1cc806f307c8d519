#pragma once

#include "core/context.h"
#include "core/error.h"
#include "crypto/bytes.h"
#include "update/update.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The launcher updating itself. While the game's update runs, a task of its own fetches the signed
// "launcher.json"; when it names a newer version, the executable is downloaded, checked and staged
// beside the running one together with the document and its signature. At the next start, before
// anything else, the staged launcher is checked again and put in place of the running one.
namespace cm::launcher {

// The files beside the executable `exe` that this uses.
struct LauncherFiles {
    std::string staged;    // "<exe>.new": the staged executable
    std::string document;  // "<exe>.new.json": the signed document that describes it
    std::string signature; // "<exe>.new.sig"
    std::string download;  // "<exe>.new.baixando": the download in progress
    std::string old;       // "<exe>.old": what a replacement on Windows leaves behind
};
LauncherFiles launcher_files(std::string const& exe);

// Fetches the document under the updater's base URL, and when it is signed and names a newer version
// than `current_version`, downloads the executable through the temporary file with size and digest
// checks and stages it. Returns the staged version, or empty when there is nothing newer.
Expected<std::string> stage_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view current_version);

// stage_launcher on a detached task, so that neither the window nor the game's update waits for it;
// the outcome goes to the log file.
void stage_launcher_in_background(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string current_version);

// The first step of start-up: removes what an earlier replacement or download left behind, and when
// a staged launcher is there, checks its document's signature with `key`, that its version is newer
// than `current_version`, and its size and digest; then `replace` puts it in place and runs it (and does not
// come back). Anything that fails is noted in the log file, the staged files are removed and the
// running launcher goes on.
using Replace = std::function<Status(std::string const& exe, std::string const& staged, std::string const& program,
    std::vector<std::string> const& args)>;
void apply_staged_launcher(std::string const& exe, crypto::ByteView key, std::string_view current_version,
    std::string const& program, std::vector<std::string> const& args, Replace const& replace);

}
