#pragma once

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"
#include "transfer/limits.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Every request for a path of a release is built here, from what it asks for.
namespace cm::transfer {

// Where a release is served: the settled origin (its base URL, ending in "/"), the client that asks it
// and the run's limits.
struct Release {
    std::string const& base;
    net::Client* client;
    Limits const& limits;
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
};

// The base URL that `request` goes to: the settled origin for every request today. The one place
// where a source for a file's bytes is chosen.
std::string const& origin_for(Release const& release, ReleaseRequest const& request);

// The full URL and the client options of `request`, with the run's stall limit.
struct BuiltRequest {
    std::string url;
    net::RequestOptions options;
};
Expected<BuiltRequest> build_request(Release const& release, ReleaseRequest const& request);

// Sends `request` and returns the answer with its body open, whatever its status.
Expected<net::Response> send(Context const& ctx, Release const& release, ReleaseRequest const& request);

}
