#pragma once

#include "core/context.h"
#include "core/error.h"
#include "crypto/bytes.h"
#include "platform/fs.h"
#include "update/update.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The launcher updating itself. While the game's update runs, a task of its own fetches the signed
// "launcher.json"; when it names a newer version, the executable is downloaded, checked and staged
// beside the running one together with the document and its signature. At the next start, before
// anything else, the staged launcher is checked again and run on trial from where it was staged,
// while the previous launcher stays at its own name. Only once the new one has shown its window and
// loaded the page does it take the previous one's name. One that cannot be started, or that ends
// (crash, hang, killed) before it gets that far, is removed by the previous launcher, and its version
// is never staged again on this machine.
namespace cm::launcher {

// The files beside the executable `exe` that this uses.
struct LauncherFiles {
    std::string staged;    // "<exe>.new": the staged executable
    std::string document;  // "<exe>.new.json": the signed document that describes it
    std::string signature; // "<exe>.new.sig"
    std::string download;  // "<exe>.new.baixando": the download in progress
    std::string old;       // "<exe>.old": what a replacement by an older launcher left behind on Windows
    std::string trial;     // "<exe>.em-teste": the staged launcher was started on trial and has not
                           // confirmed yet; holds its version, and the trial's lock while it runs
    std::string refused;   // "<exe>.recusado": the version that was started on trial and failed
};
LauncherFiles launcher_files(std::string const& exe);

// Fetches the document under the updater's base URL, and when it is signed and names a newer version
// than `current_version`, downloads the executable through the temporary file with size and digest
// checks (tried again after passing failures and resumed with a byte range, as a game file is) and
// stages it. Returns the staged version, or empty when there is nothing newer.
Expected<std::string> stage_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view current_version);

// stage_launcher on a detached task, so that neither the window nor the game's update waits for it;
// the outcome goes to the log file.
void stage_launcher_in_background(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string current_version);

// A staged launcher running on trial: it holds the lock on the trial marker until it confirms, so
// that another start can tell a trial that still runs from one that ended without confirming.
struct TrialRun {
    std::string exe; // the launcher's own name, where the previous launcher still is
    std::string version;
    platform::fs::File lock;
};

// What the first step of start-up found.
struct LauncherStart {
    std::string exe; // the launcher's own name: what a newer one is staged beside
    // Set when this process is the staged launcher on trial.
    std::optional<TrialRun> trial;
    // False while a launcher runs on trial: the staged files are its own.
    bool may_stage = true;
};

// The first step of start-up, for the running executable `self`:
// - `self` is the staged "<exe>.new" started on trial (the marker is there): takes the trial's lock
//   and comes back with it;
// - the marker is there and its lock is free: the launcher on trial ended without confirming; the
//   staged files are removed, its version is remembered as refused, and the log says so;
// - the marker's lock is taken: a launcher on trial runs now; nothing is touched;
// - otherwise removes what an earlier replacement or download left behind, and when a staged launcher
//   is there, checks its document's signature with `key`, that its version is newer than
//   `current_version`, and its size and digest; then writes the marker and `run` runs it in place of
//   this process (and does not come back). A run that fails refuses that version. Anything that fails
//   is noted in the log file, the staged files are removed and the running launcher goes on.
using RunInstead = std::function<Status(std::string const& staged, std::string const& program, std::vector<std::string> const& args)>;
LauncherStart apply_staged_launcher(std::string const& self, crypto::ByteView key, std::string_view current_version,
    std::string const& program, std::vector<std::string> const& args, RunInstead const& run);

// Called by a launcher on trial once its window shows the loaded page: it takes the previous
// launcher's name (`put_in_place` renames the running file over it) and the trial's files go. When
// that fails, the marker goes and the staged files stay, so that the next start tries again.
using PutInPlace = std::function<Status(std::string const& from, std::string const& exe)>;
Status confirm_launcher(TrialRun& trial, PutInPlace const& put_in_place);

}
