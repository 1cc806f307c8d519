#pragma once

#include "core/error.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace cm::net {

// Undoes gzip content coding a piece at a time, straight into the reader's buffer. It holds nothing
// but zlib's state and its 32 KiB window, so a body that inflates a thousandfold (a "gzip bomb") costs
// no more memory than any other: the reader's buffer bounds each step.
class Gunzip {
public:
    Gunzip();
    ~Gunzip();
    Gunzip(Gunzip const&) = delete;
    Gunzip& operator=(Gunzip const&) = delete;

    // Decodes from the front of `in` into `out`, and drops from `in` what it consumed. Returns the
    // bytes written to `out`, which may be 0 while a header is being read. A stream that is not gzip,
    // or is damaged, is an error; so is any byte after its end.
    Expected<std::size_t> decode(std::string_view& in, std::span<char> out);

    // Whether the whole gzip stream, trailer included, has been decoded.
    bool finished() const { return m_finished; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    bool m_finished = false;
};

}
