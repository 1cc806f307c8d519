#pragma once

#include "core/progresso.h"
#include "update/state_record.h"
#include "update/update.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The comparison of the game folder with a release, and what the verified-state record learns from it.
namespace cm::update {

struct Comparison {
    Pendencias pendentes;
    // The record after the comparison: entries for every listed file found up to date (trusted or just
    // hashed), and the earlier entries of files that the release no longer lists, which the removal of
    // dropped files still needs.
    StateRecord record;
};

// Compares every entry of `m` with the folder, in manifest order. A file is up to date when `previous`
// vouches for it (same size, time and identity, not racy, the manifest's digest, and no full check
// asked for or due), or else when its size matches and its content hashes to the manifest's digest.
// The hashing runs on a pool of one worker per core; when it has more than
// `limits.check_progress_min` bytes to read it reports "verificando" with the bytes read, at most every
// 100 ms.
// Only a regular file of its own is read; anything else at a listed path is pending. Each file's
// hashing stops when `ctx` ends, and the caller must then take nothing from the result.
Comparison compare_folder(Context const& ctx, Atualizador const& at, Manifesto const& m, StateRecord const& previous, Avisa const& avisa);

// Adds an entry for each of `placed`, the files that the commit phase has just renamed into place
// after their download was verified, as the file system describes them now.
void record_placed_files(Atualizador const& at, std::vector<Arquivo> const& placed, StateRecord& record);

// Removes the files that `record` shows an earlier release installed and that `m` no longer lists, when
// they are still the very files that were installed (same size, time and identity), then the folders
// that held them once they are empty. Their entries leave the record either way: a file that someone
// changed is no longer one this launcher installed.
void remove_dropped_files(Atualizador const& at, Manifesto const& m, StateRecord& record);

// SHA-256 of a regular file, as hashDoArquivo, adding each chunk's length to `read_bytes` (when not null)
// as it goes. It reads no further than the size the file had when opened, and fails once `ctx` ends.
Expected<std::string> hash_file(std::string const& path, Context const& ctx, std::atomic<std::int64_t>* read_bytes = nullptr);

}
