#pragma once

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"
#include "transfer/limits.h"
#include "transfer/mirrors.h"
#include "transfer/retry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Every request for a path of a release is built here, from what it asks for.
namespace cm::transfer {

// Where a release is served: the settled origin (its base URL, ending in "/"), the client that asks it,
// the run's limits and, when the release has mirrors, the set that spreads its files' requests over
// them (its source 0 is the settled origin; no set, or one of a single source, sends every request to
// `base`).
struct Release {
    std::string const& base;
    net::Client* client;
    Limits const& limits;
    MirrorSet* mirrors = nullptr;
};

// What a request is for. A document (manifest, signature, delta.json) always comes from the settled
// origin; the bytes of a file, a range of one or a chunk of the store may come from another source
// that serves the same tree.
enum class Kind {
    Document,
    File,
};

// Bytes `first` to `last` (inclusive) of the representation the server stores; no `last` asks for
// the rest from `first` on.
struct ByteRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
};

// One request for a release path.
struct ReleaseRequest {
    std::string path; // under the release's base, "/" between parts
    Kind kind = Kind::File;
    // Sent with "Cache-Control: no-cache", so that a cache between gives the origin's current copy.
    bool fresh = false;
    std::optional<ByteRange> range;
    // The validator of the bytes already held: with a range, the server answers the whole file when
    // the file changed since.
    std::optional<std::string> if_range;
    // Off: no Accept-Encoding; a range always turns it off, since a range only means something for the
    // stored representation.
    bool gzip = true;
    // A file's bytes asked of the settled origin whatever the mirrors: the file put together from
    // several sources failed its digest, and only the origin's copy is one copy.
    bool settled_origin = false;
};

// Whether `err` says something about the source that answered: no connection, a stall, a status other
// than the one asked for, an answer that was not the bytes asked for (err_wrong_answer). A failure of
// the run's own side (the disk, the run's end) is not one.
bool is_source_fault(Error const& err);

// An answer that was not what the request asked for (a range not served, a body of another size).
// Always returned wrapped.
Error const& err_wrong_answer();

// The source one request went to. It reports the request's outcome to the release's set exactly once:
// the first `report` or `failed` does, and one that nobody told reports Abandoned when it goes (the run
// ended, or another request's failure cancelled this one).
class SourceUse {
public:
    SourceUse() = default;
    SourceUse(MirrorSet* set, std::size_t index, std::string base);
    SourceUse(SourceUse&& other) noexcept;
    SourceUse& operator=(SourceUse&& other) noexcept;
    SourceUse(SourceUse const&) = delete;
    SourceUse& operator=(SourceUse const&) = delete;
    ~SourceUse();

    // The base URL the request went to.
    std::string const& base() const { return m_base; }
    // The source's index in the set; nothing without a set.
    std::optional<std::size_t> index() const;
    // Whether the request went to a mirror rather than the settled origin.
    bool is_mirror() const { return m_set && m_index != 0; }

    void report(MirrorSet::Outcome outcome);

    // Tells the source how a request that ended with `err` went, and returns `err` unchanged. A run that
    // has ended says nothing of the source (Abandoned); a fault of the source's (is_source_fault, or
    // `outcome` WrongBytes for bytes that failed their digest) counts against it, and when another
    // source is healthy `attempt` says so, so that the retry goes there at once. Any other failure is
    // Abandoned.
    Error failed(Context const& ctx, Error err, Attempt& attempt, MirrorSet::Outcome outcome = MirrorSet::Outcome::Failure);

private:
    MirrorSet* m_set = nullptr;
    std::size_t m_index = 0;
    std::string m_base;
    bool m_open = false;
};

// The source that `request` goes to: the settled origin for a document, for a request marked
// `settled_origin` and for a release without mirrors; else the one the release's set chooses, counted
// in flight there until the returned use reports. The one place where a source for a file's bytes is
// chosen.
SourceUse origin_for(Release const& release, ReleaseRequest const& request);

// The full URL and the client options of `request` at `source`, with the run's stall limit. A mirror
// gets no If-Range: the validator is the settled origin's (or another server's), which a mirror's copy
// of the same bytes need not share, and the file's digest decides anyway.
struct BuiltRequest {
    std::string url;
    net::RequestOptions options;
};
Expected<BuiltRequest> build_request(Release const& release, SourceUse const& source, ReleaseRequest const& request);

// An answer with its body open, and the source that gave it, to be told how the request ended.
struct Sent {
    net::Response response;
    SourceUse source;
};

// Sends `request` to the source origin_for chooses and returns the answer with its body open, whatever
// its status. A request that gets no answer is reported failed at its source, noted in `attempt` (see
// SourceUse::failed).
Expected<Sent> send(Context const& ctx, Release const& release, ReleaseRequest const& request, Attempt& attempt);

}
