#pragma once

#include "update/update.h"

#include <vector>

namespace cm::update {

// The commit phase of a run whose pending entries all wait as verified temporaries: writes and flushes
// the journal, then renames every temporary into place in the manifest's order, flushes the folders,
// writes "versao.txt" and removes the journal. A failed rename ends it with the journal left behind,
// for the next run to finish.
Status commit(Atualizador const& at, Manifesto const& manifest, std::vector<Arquivo> const& pending);

// Whether the journal was written by this run's commit phase, or left by a run that ended inside its own.
enum class JournalStart { Fresh,
    Unfinished };

// The renames of a journal that are still to do (an entry whose temporary is gone is done), then the
// version file and the journal's removal. When the first rename of a fresh journal fails, nothing has
// changed yet and the journal goes too.
Status apply_journal(Atualizador const& at, Manifesto const& journal, JournalStart start);

}
