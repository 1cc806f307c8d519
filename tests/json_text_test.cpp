#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonText, QuoteIsSafeInScriptsAndHtml)
{
    struct Row {
        char const* label;
        std::string in;
        std::string out;
    };
    Row const rows[] = {
        { "plain", "pronto", "\"pronto\"" },
        { "quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "controls", std::string("\n\r\t\x01\x7f", 5), "\"\\n\\r\\t\\u0001\\u007f\"" },
        { "NUL", std::string("a\0b", 3), "\"a\\u0000b\"" },
        { "markup cannot close a script", "</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\"" },
        { "accents stay", "atualizações · versão", "\"atualizações · versão\"" },
        { "line and paragraph separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\"" },
        { "invalid UTF-8 becomes U+FFFD", "a\xff\xc3(b\xed\xa0\x80", "\"a\\ufffd\\ufffd(b\\ufffd\\ufffd\\ufffd\"" },
        { "four-byte sequence stays", "\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\"" },
        { "overlong form is invalid", "\xc0\xaf", "\"\\ufffd\\ufffd\"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(cm::json_quote(row.in), row.out);
    }
}

TEST(JsonText, QuoteIsAlwaysValidJsonAndUtf8IsJudgedAlike)
{
    struct Case {
        char const* label;
        std::string in;
        std::string out;
        bool utf8;
    } cases[] = {
        { "plain", "abc", "\"abc\"", true },
        { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true },
        { "controls", "\n\r\t\x01", "\"\\n\\r\\t\\u0001\"", true },
        { "accented text unchanged", "versão…", "\"versão…\"", true },
        { "stray continuation byte", "a\x80z", "\"a\\ufffdz\"", false },
        { "overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\"", false },
        { "surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false },
        { "truncated sequence at the end", "\xE2\x80", "\"\\ufffd\\ufffd\"", false },
        { "markup is escaped", "</script>", "\"\\u003c/script\\u003e\"", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::json_quote(c.in), c.out);
        EXPECT_EQ(cm::is_utf8(c.in), c.utf8);
    }
}

}
