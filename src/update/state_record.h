#pragma once

#include "core/error.h"
#include "platform/fs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The verified-state record of the game folder ("atualizacao.estado", beside "versao.txt"): for each
// file that this launcher verified (hashed and found equal to a release's digest, or put in place after
// checking its download), what the file system said about it then and the digest it had. The
// comparison trusts an entry instead of reading the file only while the file is provably the one that
// was verified; the removal of files that a release dropped touches only files that it lists.
//
// The record is a cache: one that is missing, unreadable or of another format is ignored and written
// anew, and losing it only costs one comparison that reads every file.
namespace cm::update {

struct FileRecord {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    platform::fs::FileId id;
    // When the information above was taken, in nanoseconds since 1970 (the system's clock).
    std::int64_t seen_ns = 0;
    std::string sha256;
    bool operator==(FileRecord const&) const = default;
};

struct StateRecord {
    // A check failed at an earlier run (a file kept arriving corrupted): the next comparison reads
    // every file, whatever the entries say.
    bool full_check_due = false;
    // By manifest path.
    std::map<std::string, FileRecord> files;
    bool operator==(StateRecord const&) const = default;
};

// An entry for the file as `info` describes it now, seen at `seen_ns`, with the digest `sha256`.
FileRecord record_of(platform::fs::Info const& info, std::int64_t seen_ns, std::string sha256);

// The system clock now, in nanoseconds since 1970.
std::int64_t now_ns();

// Whether `entry` still describes the file that `info` describes: same size, same time to the
// nanosecond, same identity.
bool same_file(FileRecord const& entry, platform::fs::Info const& info);

// Whether the entry can vouch for the file's content at all. It cannot when the file's time is not
// clearly older than the moment its information was taken: a change within the same tick of the file
// system's clock (two seconds on FAT, a scheduler tick elsewhere) would leave size and time as they
// were, so such a file is read again, the way git treats racily clean index entries.
bool is_racy(FileRecord const& entry);

// The folder's record; an empty one when the file is missing, cannot be read, is not of this format
// version or holds anything malformed.
StateRecord load_state(std::string const& pasta);

// Writes the record through a temporary, flushed and renamed over the old one.
Status save_state(std::string const& pasta, StateRecord const& record);

// Saves `after` when it differs from `before`. The record is a cache: a failure to write it is a log
// line and costs the next run some reading, nothing else.
void keep_record(std::string const& pasta, StateRecord const& before, StateRecord const& after);

// The record as the bytes of its file, and back; exposed for the tests of the format.
std::string encode_state(StateRecord const& record);
std::optional<StateRecord> decode_state(std::string_view text);

}
