/*
 * Tests the text helpers in core/text.h and core/case_fold.h with tables of inputs and expected
 * results, and each row is traced by its label. The tests cover simple Unicode case folding of
 * single code points and of UTF-8 text, and ASCII-only case-insensitive equality and prefix
 * checks. They also cover hex digit conversion, fixed-width hex output, trimming of ASCII and of
 * Unicode white space, and parsing of dot-separated decimal numbers.
 */
#include "core/text.h"
#include "core/case_fold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(CaseFold, SimpleFoldingOfCodePointsAndText)
{
    // Some rows fold to themselves: letters already small, non-letters, code points whose only
    // folding is outside the simple mapping, and the highest code point.
    struct Case {
        char const* label;
        char32_t c;
        char32_t folded;
    } const points[] = {
        { "ASCII capital", U'A', U'a' },
        { "ASCII small", U'z', U'z' },
        { "digit", U'7', U'7' },
        { "micro sign", 0x00B5, 0x03BC },
        { "Latin-1 capital", 0x00C9, 0x00E9 },
        { "multiplication sign between capitals", 0x00D7, 0x00D7 },
        { "capitals and small letters taking turns", 0x0100, 0x0101 },
        { "their small letter", 0x0101, 0x0101 },
        { "long s", 0x017F, U's' },
        { "dotted capital I: full and Turkic foldings only", 0x0130, 0x0130 },
        { "final sigma", 0x03C2, 0x03C3 },
        { "capital sigma", 0x03A3, 0x03C3 },
        { "Cyrillic", 0x0414, 0x0434 },
        { "capital sharp s (status S)", 0x1E9E, 0x00DF },
        { "Kelvin sign", 0x212A, U'k' },
        { "Cherokee small folds to capital", 0xAB70, 0x13A0 },
        { "fullwidth capital", 0xFF21, 0xFF41 },
        { "Deseret", 0x10400, 0x10428 },
        { "Adlam, the last run", 0x1E921, 0x1E943 },
        { "beyond the table", 0x10FFFF, 0x10FFFF },
    };
    for (auto const& p : points) {
        SCOPED_TRACE(p.label);
        EXPECT_EQ(static_cast<std::uint32_t>(cm::simple_case_fold(p.c)), static_cast<std::uint32_t>(p.folded));
    }

    // The folded text can differ in byte length from its input, and bytes that form no valid
    // sequence are copied unchanged. Literals are split after a \x escape because a following
    // letter such as E or B is a hex digit and would otherwise be read as part of the escape.
    struct Text {
        char const* label;
        std::string text;
        std::string folded;
    } const texts[] = {
        { "ASCII path", "Data/Mapas/A.PAK", "data/mapas/a.pak" },
        { "lengths change", "\xE2\x84\xAA/STRA\xE1\xBA\x9E"
                            "E",
            "k/stra\xC3\x9F"
            "e" },
        { "four-byte sequence", "x\xF0\x90\x90\x80y", "x\xF0\x90\x90\xA8y" },
        { "invalid bytes copied", "A\xFF\xC3"
                                  "B",
            "a\xFF\xC3"
            "b" },
    };
    for (auto const& t : texts) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(cm::fold_case(t.text), t.folded);
    }
}

TEST(AsciiCase, ComparesLettersWithoutCaseAndOtherBytesExactly)
{
    struct Case {
        char const* label;
        std::string a;
        std::string b;
        bool equal;
    } const cases[] = {
        { "same", "online", "online", true },
        { "upper and mixed", "ONLINE", "OnLiNe", true },
        { "empty", "", "", true },
        { "other length", "online", "onlin", false },
        { "punctuation is not folded", "[", "{", false },
        { "digits and symbols as they are", "COM1:", "com1:", true },
        { "non-ASCII letters are not folded", "\xC3\x89", "\xC3\xA9", false },
        { "the Kelvin sign is not a K", "\xE2\x84\xAA", "k", false },
    };
    // Each pair is compared in both orders, so the function must give the same answer either way.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::equals_ignoring_ascii_case(c.a, c.b), c.equal);
        EXPECT_EQ(cm::equals_ignoring_ascii_case(c.b, c.a), c.equal);
    }
    // A text shorter than the prefix gives false rather than a partial match.
    EXPECT_TRUE(cm::starts_with_ignoring_ascii_case("HTTPS://h/", "https://"));
    EXPECT_TRUE(cm::starts_with_ignoring_ascii_case("Location: /x", "location:"));
    EXPECT_FALSE(cm::starts_with_ignoring_ascii_case("http", "https://"));
    EXPECT_FALSE(cm::starts_with_ignoring_ascii_case("http://h/", "https://"));
}

TEST(Hex, DigitsBothWaysAndFixedWidth)
{
    for (unsigned v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        // Every value from 0 to 15, written as a digit in either case, converts back to itself.
        EXPECT_EQ(cm::hex_digit_value(cm::hex_digit(v)), static_cast<int>(v));
        EXPECT_EQ(cm::hex_digit_value(cm::hex_digit(v, cm::HexCase::Upper)), static_cast<int>(v));
    }
    // Only the low four bits are used, so 0x1A gives the digit for 0xA.
    EXPECT_EQ(cm::hex_digit(0x1A), 'a');
    EXPECT_EQ(cm::hex_digit(0x1A, cm::HexCase::Upper), 'A');
    // '/' and ':' sit just outside '0'-'9', while '@' and '`' sit just before 'A' and 'a', so
    // these edges are all rejected with -1.
    for (char c : { 'g', 'G', '/', ':', '@', '`', ' ', '\0' })
        EXPECT_EQ(cm::hex_digit_value(c), -1) << c;

    std::string out = "0x";
    // Exactly the requested number of digits is appended after the existing text, in lowercase
    // unless another case is given.
    cm::append_hex(out, 0x8007000E, 8);
    EXPECT_EQ(out, "0x8007000e");
    out.clear();
    cm::append_hex(out, 0x2028, 4, cm::HexCase::Upper);
    // 0x7 padded to two digits gives "07", appended after "2028".
    cm::append_hex(out, 0x7, 2);
    EXPECT_EQ(out, "202807");
}

TEST(TrimAsciiSpace, RemovesTheSixAsciiBlanksOnly)
{
    // The six blanks are space, tab, CR, LF, VT and FF. Only the ends are trimmed.
    EXPECT_EQ(cm::trim_ascii_space(" \t\r\n\v\fAB==\r\n"), "AB==");
    EXPECT_EQ(cm::trim_ascii_space(" a b "), "a b");
    EXPECT_EQ(cm::trim_ascii_space(" \n"), "");
    // A no-break space is not ASCII white space: a key padded with one stays invalid.
    EXPECT_EQ(cm::trim_ascii_space("\xC2\xA0"
                                   "AB"),
        "\xC2\xA0"
        "AB");
}

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceAtBothEnds)
{
    struct Case {
        char const* label;
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        { "ascii", " \t\r\n\v\fAB==\r\n", "AB==" },
        { "no-break space and NEL", "\xC2\xA0\xC2\x85"
                                    "AB==\xC2\xA0",
            "AB==" },
        { "ideographic and line separator", "\xE3\x80\x80"
                                            "AB==\xE2\x80\xA8\xE2\x80\xAF",
            "AB==" },
        { "em space and ogham", "\xE2\x80\x83\xE1\x9A\x80"
                                "A B\xE2\x81\x9F",
            "A B" },
        { "inner space kept", " A\nB ", "A\nB" },
        { "zero-width space is not white space", "\xE2\x80\x8B"
                                                 "A",
            "\xE2\x80\x8B"
            "A" },
        { "only space", " \n\xC2\xA0", "" },
        { "lone continuation byte", "A\x85", "A\x85" },
    };
    // Only the ends are trimmed and inner white space stays. A lone continuation byte is no valid
    // sequence, so it is kept.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::trim_unicode_space(c.in), c.out);
    }
}

TEST(DottedNumbers, OneToMaxPartsOfAtMostNineDigits)
{
    using Parts = std::optional<std::vector<std::uint32_t>>;
    struct Row {
        char const* text;
        std::size_t max_parts;
        Parts expected;
    };
    // Each part may have at most nine digits, so it always fits in uint32: "1000000000" has ten
    // and is rejected. Empty parts, signs, spaces, trailing letters and more than max_parts parts
    // all give nullopt.
    Row const rows[] = {
        { "7", 4, Parts(std::vector<std::uint32_t> { 7 }) },
        { "1.20.3", 4, Parts(std::vector<std::uint32_t> { 1, 20, 3 }) },
        { "0.0.0.0", 4, Parts(std::vector<std::uint32_t> { 0, 0, 0, 0 }) },
        { "1.2.3.4.5", 4, std::nullopt },
        { "999999999.1", 2, Parts(std::vector<std::uint32_t> { 999999999, 1 }) },
        { "1000000000", 2, std::nullopt },
        { "", 4, std::nullopt },
        { "1.", 4, std::nullopt },
        { ".1", 4, std::nullopt },
        { "1..2", 4, std::nullopt },
        { "1.2a", 4, std::nullopt },
        { " 1.2", 4, std::nullopt },
        { "-1", 4, std::nullopt },
        { "+1", 4, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cm::parse_dotted_numbers(row.text, row.max_parts), row.expected);
    }
}

}
