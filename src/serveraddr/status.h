#pragma once

#include "core/error.h"

#include <cstddef>
#include <string_view>

namespace cm::serveraddr {

// How much of the status document's body is looked at: its first JSON value must end within it.
inline constexpr std::size_t k_status_limit = 1024;

// Decodes the status document from the first bytes of a body (at most k_status_limit of them; the
// caller cuts the body there). Reads the first JSON value and nothing after it:
//  - an object: its member "online" (the name matched exactly or in any letter case, the last
//    occurrence winning) gives the result; it must be a boolean, or null, which changes nothing (the
//    result stays false, or what an earlier occurrence set); other members are skipped; without the
//    member the result is false;
//  - the literal null: false, without an error;
//  - any other value, malformed JSON, an empty input, or a value that does not end within `first`:
//    an error.
Expected<bool> decode_status(std::string_view first);

// The same decoding for a body that is still arriving: Incomplete while `received` is a proper
// beginning of a value that may yet end, so that the caller reads more.
struct StatusScan {
    enum class State { Decoded,
        Incomplete };
    State state;
    Expected<bool> result; // meaningful when Decoded
};
StatusScan scan_status(std::string_view received);

}
