#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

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
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::equals_ignoring_ascii_case(c.a, c.b), c.equal);
        EXPECT_EQ(cm::equals_ignoring_ascii_case(c.b, c.a), c.equal);
    }
    EXPECT_TRUE(cm::starts_with_ignoring_ascii_case("HTTPS://h/", "https://"));
    EXPECT_TRUE(cm::starts_with_ignoring_ascii_case("Location: /x", "location:"));
    EXPECT_FALSE(cm::starts_with_ignoring_ascii_case("http", "https://"));
    EXPECT_FALSE(cm::starts_with_ignoring_ascii_case("http://h/", "https://"));
}

TEST(Hex, DigitsBothWaysAndFixedWidth)
{
    for (unsigned v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(cm::hex_digit_value(cm::hex_digit(v)), static_cast<int>(v));
        EXPECT_EQ(cm::hex_digit_value(cm::hex_digit(v, cm::HexCase::Upper)), static_cast<int>(v));
    }
    EXPECT_EQ(cm::hex_digit(0x1A), 'a');
    EXPECT_EQ(cm::hex_digit(0x1A, cm::HexCase::Upper), 'A');
    for (char c : { 'g', 'G', '/', ':', '@', '`', ' ', '\0' })
        EXPECT_EQ(cm::hex_digit_value(c), -1) << c;

    std::string out = "0x";
    cm::append_hex(out, 0x8007000E, 8);
    EXPECT_EQ(out, "0x8007000e");
    out.clear();
    cm::append_hex(out, 0x2028, 4, cm::HexCase::Upper);
    cm::append_hex(out, 0x7, 2);
    EXPECT_EQ(out, "202807");
}

TEST(TrimAsciiSpace, RemovesTheSixAsciiBlanksOnly)
{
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
