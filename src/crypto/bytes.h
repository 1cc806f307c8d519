#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace cm::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

// The bytes of a text, without copying.
inline ByteView bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// The text of some bytes, without copying.
inline std::string_view text_of(ByteView bytes) { return { reinterpret_cast<char const*>(bytes.data()), bytes.size() }; }

}
