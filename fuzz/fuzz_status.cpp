// The server's status document: the first JSON value of the body's first 1024 bytes, read as it
// arrives. Input: one byte that sets the size of each read (1 to 16 bytes), then the body.

#include "fuzz_check.h"

#include "serveraddr/status.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const read_size = 1 + data[0] % 16;
    std::string_view body(reinterpret_cast<char const*>(data + 1), size - 1);
    // The probe never looks past the limit.
    body = body.substr(0, std::min(body.size(), cm::serveraddr::k_status_limit));

    auto const whole = cm::serveraddr::decode_status(body);

    // The probe stops reading as soon as what it has received decodes, as a server may send its
    // document and then keep the connection open. Wherever the reads end, the answer at the stop must
    // be the one that the whole body gives.
    std::size_t received = 0;
    while (received < body.size()) {
        received = std::min(body.size(), received + read_size);
        auto const scan = cm::serveraddr::scan_status(body.substr(0, received));
        if (scan.state == cm::serveraddr::StatusScan::State::Decoded)
            break;
    }
    auto const early = cm::serveraddr::decode_status(body.substr(0, received));
    FUZZ_CHECK(early.has_value() == whole.has_value(), "stopping early gives the whole body's outcome");
    if (early)
        FUZZ_CHECK(*early == *whole, "stopping early gives the whole body's answer");
    return 0;
}
