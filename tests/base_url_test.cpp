/*
 * Table tests for cm::launcher::base_url, which appends release segments to an origin and returns
 * either the joined URL or an error. Each origin runs under SCOPED_TRACE, so a failing case names
 * the input that caused it.
 */
#include "launcher/base_url.h"

#include <gtest/gtest.h>

namespace {

// These are the segments every case appends. The expected URLs show them as two path levels after
// the origin's own path, always ending in a slash.
std::vector<std::string> const k_windows { "client", "windows-amd64" };

TEST(BaseUrl, JoinsTheReleaseSegmentsToTheOriginsPath)
{
    // Rules shown by the expected values: empty segments and "." disappear, and ".." removes one
    // level but never climbs above the root. The scheme is lower-cased while the host keeps its
    // case. A written default port such as 443 stays, and an existing escape such as %C3%A9 is
    // kept as written.
    struct Case {
        char const* origin;
        char const* want;
    } cases[] = {
        { "https://play.example.com", "https://play.example.com/client/windows-amd64/" },
        { "https://play.example.com/", "https://play.example.com/client/windows-amd64/" },
        { "https://play.example.com/jogo", "https://play.example.com/jogo/client/windows-amd64/" },
        { "https://play.example.com/jogo/", "https://play.example.com/jogo/client/windows-amd64/" },
        { "https://play.example.com//a/./b/../c//", "https://play.example.com/a/c/client/windows-amd64/" },
        { "https://play.example.com/../..", "https://play.example.com/client/windows-amd64/" },
        { "HTTPS://Play.Example.com:8443", "https://Play.Example.com:8443/client/windows-amd64/" },
        { "https://play.example.com:443/x", "https://play.example.com:443/x/client/windows-amd64/" },
        { "https://127.0.0.1:9000", "https://127.0.0.1:9000/client/windows-amd64/" },
        { "https://[::1]:9000/", "https://[::1]:9000/client/windows-amd64/" },
        { "https://h/caf%C3%A9", "https://h/caf%C3%A9/client/windows-amd64/" },
        // Without a scheme the text is a relative reference; requests from it fail later.
        { "", "client/windows-amd64/" },
        { "play.example.com", "play.example.com/client/windows-amd64/" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        auto got = cm::launcher::base_url(c.origin, k_windows);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(BaseUrl, InvalidOriginsGiveTheParseMessage)
{
    // These are three origins the parser rejects: a blank inside the host, a port above 65535, and
    // a control byte in the host.
    for (char const* origin : { "https://play example.com", "https://h:99999", "https://h\x01/" }) {
        SCOPED_TRACE(origin);
        auto got = cm::launcher::base_url(origin, k_windows);
        ASSERT_FALSE(got.has_value());
        // The message must start with parse and an opening quote, and somewhere hold the closing
        // quote, colon and blank that come before the parser's reason.
        std::string const prefix = std::string("parse ") + "\"";
        EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
        EXPECT_NE(got.error().text().find("\": "), std::string::npos) << got.error().text();
    }
    // One full-form check: the origin appears verbatim inside the quotes.
    auto blank = cm::launcher::base_url("https://play example.com", k_windows);
    EXPECT_EQ(blank.error().text().rfind("parse \"https://play example.com\": ", 0), 0u) << blank.error().text();
}

}
