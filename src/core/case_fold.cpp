/*
 * Folds the letter case of UTF-8 text one code point at a time. fold_case steps through the text
 * with utf8_sequence, decodes each sequence it reports, maps the code point through
 * simple_case_fold and writes it back as UTF-8; where utf8_sequence reports 0, the single byte is
 * copied unchanged. simple_case_fold handles ASCII directly and otherwise binary-searches a table
 * of runs, each covering evenly spaced code points that shift by one common delta.
 */
#include "core/case_fold.h"

#include "core/json_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace cm {

namespace {

// The code points first, first + step, ... (count of them) each fold to themselves plus delta.
struct FoldRun {
    std::uint32_t first;
    std::uint16_t count;
    // Distance between consecutive code points of the run; 1 means a contiguous block.
    std::uint8_t step;
    // Signed, since a fold may move a code point down as well as up.
    std::int32_t delta;
};

constexpr FoldRun k_runs[] = {
#include "core/case_fold_table.inc"
};

// upper_bound in simple_case_fold relies on this order; an unsorted table fails to compile instead
// of folding wrongly.
static_assert(std::ranges::is_sorted(k_runs, {}, &FoldRun::first));

// Expects one well-formed sequence of 1 to 4 bytes, as utf8_sequence delimits it; every length
// other than 1, 2 or 3 takes the four-byte branch.
char32_t decode(std::string_view sequence)
{
    auto const byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
        return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}

char32_t simple_case_fold(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    // The last run that starts at or before `c`; the runs never overlap.
    auto const after = std::ranges::upper_bound(k_runs, static_cast<std::uint32_t>(c), {}, &FoldRun::first);
    if (after == std::begin(k_runs))
        return c;
    FoldRun const& run = *std::prev(after);
    std::uint32_t const offset = static_cast<std::uint32_t>(c) - run.first;
    // With a run of first 0x100, step 2 and count 3 (covering 0x100, 0x102 and 0x104), c = 0x103
    // gives offset 3, not a multiple of 2, and c = 0x106 gives 6 / 2 = 3, not below count, so
    // neither folds.
    if (offset % run.step != 0 || offset / run.step >= run.count)
        return c;
    // Widened to 64 bits so that a negative delta subtracts instead of wrapping in unsigned
    // arithmetic.
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

std::string fold_case(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t const n = utf8_sequence(utf8.substr(i));
        if (n == 0) {
            out += utf8[i++];
            continue;
        }
        append_utf8(out, simple_case_fold(decode(utf8.substr(i, n))));
        i += n;
    }
    return out;
}

}
