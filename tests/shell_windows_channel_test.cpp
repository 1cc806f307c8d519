/*
 * Table tests for two page-channel functions. request_path returns a URL's path only when the URL
 * belongs to the shell's own origin and returns nothing for any other URL. decode_page_message
 * accepts only a JSON array whose items are all strings. Each row is wrapped in SCOPED_TRACE so
 * that a failure names its input.
 */
#include "shell/windows/page_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace cm::shell::win;

TEST(ShellWindowsChannel, RequestPathOnlyForTheShellsOrigin)
{
    struct Row {
        char const* url;
        std::optional<std::string> path;
    };
    // The query and the fragment are dropped and percent escapes stay undecoded. Scheme and host
    // compare without case, and an explicit 443 counts the same as no port. Any other port, plain
    // http, a longer host, user info, or the origin appearing only inside another URL's path all
    // give nullopt.
    Row const rows[] = {
        { "https://cindermark.invalid/", "/" },
        { "https://cindermark.invalid", "/" },
        { "https://cindermark.invalid/app.js", "/app.js" },
        { "https://cindermark.invalid/_bridge/ipc.js?v=1#x", "/_bridge/ipc.js" },
        { "https://cindermark.invalid/pasta/com%20espa%C3%A7o.txt", "/pasta/com%20espa%C3%A7o.txt" },
        { "HTTPS://Cindermark.INVALID/logo.png", "/logo.png" },
        { "https://cindermark.invalid:443/style.css", "/style.css" },
        { "https://cindermark.invalid?x", "/" },
        { "https://cindermark.invalid:8443/style.css", std::nullopt },
        { "http://cindermark.invalid/style.css", std::nullopt },
        { "https://cindermark.invalid.example.com/x", std::nullopt },
        { "https://user@cindermark.invalid/x", std::nullopt },
        { "https://example.com/https://cindermark.invalid/x", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(request_path(row.url), row.path);
    }
}

TEST(ShellWindowsChannel, PageMessagesAreArraysOfStrings)
{
    auto pronto = decode_page_message(R"(["pronto"])");
    ASSERT_TRUE(pronto);
    EXPECT_EQ(pronto->name, "pronto");
    EXPECT_TRUE(pronto->values.empty());

    auto with_values = decode_page_message(R"(["x","{\"a\":1}","null","\"t\u00e9xto\""])");
    ASSERT_TRUE(with_values);
    EXPECT_EQ(with_values->name, "x");
    EXPECT_EQ(with_values->values, (std::vector<std::string> { "{\"a\":1}", "null", "\"t\xc3\xa9xto\"" }));

    // Each of these is rejected: empty input, an empty array, a bare string, an object, a
    // non-string item (even in first place), an unclosed array, and text after the array.
    for (char const* bad : { "", "[]", "\"pronto\"", "{\"name\":\"pronto\"}", "[\"pronto\", 1]", "[null]", "[\"a\"",
             "[\"a\"] trailing" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_page_message(bad).has_value());
    }
}

}
