#pragma once

#include "update/state_record.h"
#include "update/update.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace cm::update {

// The commit phase of a run whose pending entries all wait as verified temporaries: writes and flushes
// the journal, then renames every temporary into place in the manifest's order, flushes the folders,
// writes "versao.txt" and removes the journal. A failed rename ends it with the journal left behind,
// for the next run to finish.
//
// `aside` lists installed entries that stand where the release needs the other kind (see Clearance):
// the journal names them, the phase moves each out of the way (into k_pasta_afastados) just before the
// renames, and removes them once the release's files and records are in place.
Status commit(Atualizador const& at, Manifesto const& manifest, std::vector<Arquivo> const& pending, std::vector<std::string> const& aside = {});

// Entries of the folder that stand where a release needs the other kind, and that this launcher may
// clear because they are its own: a file that the verified-state record shows it installed (and still
// the very file) where the release needs a folder, or a folder that holds nothing but such files where
// the release needs a file. Neither is listed by the release. Anything else in the way (the player's
// own file, a file changed since it was installed) is left for the run to fail on, as before.
struct Clearance {
    // The manifest paths that the commit phase moves out of the way.
    std::vector<std::string> aside;
    // Pending entries that go inside a file's place: their temporaries cannot exist in the folder until
    // that file has gone, so they are downloaded under k_pasta_preparo with the same manifest paths, and
    // the commit phase moves the whole new folder into place.
    std::set<std::string, std::less<>> staged;
};
Clearance plan_clearance(Atualizador const& at, Manifesto const& manifest, Pendencias const& pendentes, StateRecord const& record);

// Removes the folder `path` with every file in it and then its folders, deepest first, among them
// `folders_below` ("/" between parts), which may hold no file; what cannot be removed stays, with a log
// line. Nothing at all at `path` is no error.
void remove_tree(std::string const& path, std::vector<std::string> const& folders_below = {});

// Where the temporaries of staged entries (Clearance::staged) are downloaded: the same updater with
// k_pasta_preparo under the game folder as its folder.
Atualizador staging_updater(Atualizador const& at);

// Whether the journal was written by this run's commit phase, or left by a run that ended inside its own.
enum class JournalStart { Fresh,
    Unfinished };

// The steps of a journal that are still to do: the entries it moves out of the way (one whose
// replacement is no longer staged is done), the renames (an entry whose temporary is gone is done), then
// the version file, the removal of what was moved aside, and the journal's removal. When the first step
// of a fresh journal fails, nothing has changed yet and the journal goes too.
Status apply_journal(Atualizador const& at, Manifesto const& journal, std::vector<std::string> const& aside, JournalStart start);

}
