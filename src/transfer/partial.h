#pragma once

#include "core/context.h"
#include "core/error.h"
#include "crypto/sha256.h"
#include "platform/fs.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cm::net {
class Response;
}

// How resume works. A file's bytes arrive in its temporary, "<local path>.baixando", beside which its
// validator file, "<local path>.baixando.validador", names the content they are of and the server's
// validator of them:
//
//     sha256 <the manifest's digest of the file>
//     etag <value>                    (or: last-modified <value>)
//     contiguous <count>              (only while byte ranges are being written)
//     range <first> <end>             (one per span past that prefix known to be written)
//
// A whole-body transfer creates the temporary empty and writes the validator file before any byte;
// a later run resumes the temporary with a byte range and If-Range when the validator file names the
// same digest. Byte ranges written at their offsets record the prefix and the spans (rewritten through
// "<validator>.novo" and a rename), so that a run that ends in any way leaves a temporary whose next run
// asks only for the holes. Everything here is the only code that knows these names and this text.
namespace cm::transfer {

inline constexpr char k_sufixo_temporario[] = ".baixando";
inline constexpr char k_sufixo_validador[] = ".baixando.validador";
// Beside a record or a validator file: its next content, renamed over it once whole.
inline constexpr char k_fresh_record_suffix[] = ".novo";
// Beside a file: its resumable partial, moved aside while a delta writes the file's temporary from
// it. Put back when the delta fails, removed when it succeeds.
inline constexpr char k_sufixo_origem[] = ".baixando.origem";

// Beside a file: the patch fetched for it (delta/patch.h), as a file of the release fetched to this
// name, so that its own temporary and validator end like any other's. Removed once applied or refused.
inline constexpr char k_sufixo_remendo[] = ".baixando.remendo";

// Endings of every name a transfer gives the files beside a listed one (the temporary, its validator,
// a validator's next copy, a partial set aside), which no release may use for a file of its own.
inline constexpr std::array<std::string_view, 4> k_temporary_endings { k_sufixo_temporario, k_sufixo_validador, k_sufixo_origem,
    k_fresh_record_suffix };

// Every file a transfer may leave beside `local`: its temporary, the temporary's validator and that
// validator's next copy, and a partial set aside for a delta.
std::array<std::string, 4> files_beside(std::string const& local);

// Removes every file of files_beside(local), and those beside its patch, as far as it can.
void remove_beside(std::string const& local);

// A span of bytes, from `first` up to `end` (not included).
struct Span {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// The validator file's content.
struct Validator {
    std::string sha256;
    std::string kind;     // "etag" or "last-modified"
    std::string if_range; // the value to send as If-Range
    std::optional<std::int64_t> contiguous;
    std::vector<Span> written;
};

std::optional<Validator> parse_validator(std::string_view text);

// Whether the validator file beside `local` names the content with this digest, so that its
// temporary resumes with a byte range.
bool resumable(std::string const& local, std::string const& sha256);

// The bytes of one file's temporary that this run knows about: the open file, the digest of what it
// holds and its length, and the validator under which those bytes came.
struct Partial {
    explicit Partial(std::string const& local);

    std::string path;
    std::string validator_path;
    platform::fs::File file;
    crypto::Sha256 hash;
    std::int64_t have = 0;
    std::optional<std::string> if_range;
    std::string if_range_kind; // "etag" or "last-modified"
    // Some of the bytes came through a byte range (this run's or an earlier one's).
    bool resumed = false;

    // Picks up a temporary that an earlier run left for the content with digest `sha256` and `size`
    // bytes. True when it already holds the whole file; otherwise what can be resumed (possibly
    // nothing) is open, hashed and counted in `have`. A temporary of other content, or without a
    // validator, goes; one that a run that ended meanwhile was reading stays for the next run.
    bool load(Context const& ctx, std::string const& sha256, std::int64_t size);

    // Removes the temporary and its validator: the bytes were of another content, or failed the check.
    void discard();

    // The temporary for a whole body of `response`: created empty (never truncated: a process that
    // still holds an older temporary of this name writes into the removed file), with the validator of
    // the answer beside it before any byte, so that the bytes on disk are always those of the validator
    // next to them. Without a validator the temporary is merely not resumable.
    Status start_fresh(net::Response const& response, std::string const& sha256);

    // Hands the bytes to the disk and closes the temporary.
    Status flush();

private:
    // Closes the temporary, removes its validator and forgets what it held; the temporary itself stays.
    void forget();
};

// What an earlier run's byte ranges left in the temporary beside `local` for the content with digest
// `sha256` and `size` bytes: the validator file naming a prefix and spans past it, all within the
// temporary. Nothing when there is no such record.
std::optional<Validator> recorded_ranges(std::string const& local, std::string const& sha256, std::int64_t size);

// Rewrites the validator file of `validator_path` (through its next copy and a rename) with the prefix
// of `start` bytes and `spans` past it, joined where they touch. False, with no validator file left,
// when it cannot be written or there is no server validator (`if_range`).
bool record_ranges(std::string const& validator_path, std::string const& sha256, std::string_view kind,
    std::optional<std::string> const& if_range, std::int64_t start, std::vector<Span> spans);

}
