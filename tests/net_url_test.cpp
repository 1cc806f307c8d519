#include "net/url.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> const k_windows { "client", "windows-amd64" };

TEST(BaseUrl, JoinsTheReleaseSegmentsToTheOriginsPath)
{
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
        auto got = cm::net::base_url(c.origin, k_windows);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(BaseUrl, InvalidOriginsGiveTheParseMessage)
{
    for (char const* origin : { "https://play example.com", "https://h:99999", "https://h\x01/" }) {
        SCOPED_TRACE(origin);
        auto got = cm::net::base_url(origin, k_windows);
        ASSERT_FALSE(got.has_value());
        std::string const prefix = std::string("parse ") + "\"";
        EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
        EXPECT_NE(got.error().text().find("\": "), std::string::npos) << got.error().text();
    }
    auto blank = cm::net::base_url("https://play example.com", k_windows);
    EXPECT_EQ(blank.error().text().rfind("parse \"https://play example.com\": ", 0), 0u) << blank.error().text();
}

TEST(JoinUrl, RequestForm)
{
    struct Case {
        char const* label;
        char const* base;
        char const* name;
        char const* url;
    };
    Case const cases[] = {
        { "manifest", "https://h.example/client/windows-amd64/", "manifest.json",
            "https://h.example/client/windows-amd64/manifest.json" },
        { "nested file", "https://h.example/c/w/", "data/maps/a.pak", "https://h.example/c/w/data/maps/a.pak" },
        { "blank", "https://h.example/c/", "a b.pak", "https://h.example/c/a%20b.pak" },
        { "query and fragment characters", "https://h.example/c/", "a?b#c", "https://h.example/c/a%3Fb%23c" },
        { "non-ASCII", "https://h.example/c/", "ilha\xC3\xA7\xC3\xA3o", "https://h.example/c/ilha%C3%A7%C3%A3o" },
        { "escape kept", "https://h.example/c/", "a%20b", "https://h.example/c/a%20b" },
        { "lone percent encoded", "https://h.example/c/", "100%/a%z", "https://h.example/c/100%25/a%25z" },
        { "sub-delims kept", "https://h.example/c/", "a(1)+b,c;d=e:f@g!*'$&~",
            "https://h.example/c/a(1)+b,c;d=e:f@g!*'$&~" },
        { "doubled slashes collapse", "https://h.example/c//", "a//b", "https://h.example/c/a/b" },
        { "dot elements resolve", "https://h.example/c/w/", "./a/../b", "https://h.example/c/w/b" },
        { "dotdot stops at the root", "https://h.example/c/", "../../../x", "https://h.example/x" },
        { "trailing slash kept from the name", "https://h.example/c/", "dir/", "https://h.example/c/dir/" },
        { "no trailing slash from the base alone", "https://h.example/c/", ".", "https://h.example/c" },
        { "escaped base path", "https://h.example/a%20b/", "m", "https://h.example/a%20b/m" },
        { "query of the base kept", "https://h.example/c/?k=v", "m", "https://h.example/c/m?k=v" },
        { "port kept", "https://h.example:8443/c/", "m", "https://h.example:8443/c/m" },
        { "base without path", "https://h.example", "m", "https://h.example/m" },
        { "IPv6 host", "https://[::1]:8443/c/", "m", "https://[::1]:8443/c/m" },
        { "user in the base", "https://u:p%40@h.example/c/", "m", "https://u:p%40@h.example/c/m" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = cm::net::join_url(c.base, c.name);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, c.url);
    }
    auto bad = cm::net::join_url("nada de url", "m");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text().find("nada de url"), std::string::npos) << bad.error().text();
}

}
