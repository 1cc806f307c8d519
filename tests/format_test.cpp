#include "core/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, Verbs)
{
    cm::Error inner("boom");
    // got is computed as the array is built, so every format call runs before the first check.
    struct Case {
        char const* label;
        std::string got;
        std::string want;
    } cases[] = {
        { "decimal", cm::format("servidor respondeu %d para %s", 404, "manifest.json"),
            "servidor respondeu 404 para manifest.json" },
        { "negative", cm::format("%d", std::int64_t { -9223372036854775807 - 1 }), "-9223372036854775808" },
        { "error text", cm::format("atualizacao: %v", inner), "atualizacao: boom" },
        { "quoted", cm::format("caminho %q", "a\"b"), "caminho \"a\\\"b\"" },
        { "percent", cm::format("100%%"), "100%" },
        { "missing argument", cm::format("%d"), "%!d(MISSING)" },
    };
    for (auto const& c : cases) {
        // SCOPED_TRACE attaches the case label to any failure reported in this iteration.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Format, Quote)
{
    struct Case {
        char const* label;
        // A std::string keeps embedded NUL bytes, as in the low-controls case built with an
        // explicit length of 4.
        std::string in;
        std::string want;
    } cases[] = {
        { "empty", "", R"("")" },
        { "plain", "bin/jogo.exe", R"("bin/jogo.exe")" },
        { "quote and backslash", R"(a"b\c)", R"("a\"b\\c")" },
        { "named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")" },
        { "other low controls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")" },
        { "accented letters stay", "versão ação", "\"versão ação\"" },
        { "invalid utf-8 byte", "a\xff"
                                "b",
            R"("a\xffb")" },
        { "truncated sequence", "\xc3", R"("\xc3")" },
        { "overlong form", "\xc0\xaf", R"("\xc0\xaf")" },
        { "encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")" },
        { "C1 control", "\xc2\x85", R"("\u0085")" },
        { "no-break space", "\xc2\xa0", R"("\u00a0")" },
        { "zero width space", "\xe2\x80\x8b", R"("\u200b")" },
        { "byte order mark", "\xef\xbb\xbf", R"("\ufeff")" },
        { "supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")" },
        { "emoji is printable", "\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\"" },
        { "superscript digit", "COM\xc2\xb9", "\"COM\xc2\xb9\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::quote(c.in), c.want);
    }
}

}
