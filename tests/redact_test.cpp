#include "core/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, TakesOutCredentialsAndLeavesTheRest)
{
    struct Case {
        char const* label;
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        { "plain text", "servidor respondeu 404 para manifest.json", "servidor respondeu 404 para manifest.json" },
        { "URL without user", "GET https://play.cindermark.net:8443/client/x?y=1", "GET https://play.cindermark.net:8443/client/x?y=1" },
        { "proxy with user and password", "proxy http://ana:s3gr3do@proxy:3128 falhou", "proxy http://***@proxy:3128 falhou" },
        { "user only", "https://token123@host/a", "https://***@host/a" },
        { "@ in the path is no user", "https://host/a@b", "https://host/a@b" },
        { "two URLs", "a http://u:p@x b https://v:q@y/z", "a http://***@x b https://***@y/z" },
        { "token parameter", "https://h/p?access_token=abc.def&v=2", "https://h/p?access_token=***&v=2" },
        { "signature parameter", "https://cdn/f?X-Amz-Signature=00ff#frag", "https://cdn/f?X-Amz-Signature=***#frag" },
        { "harmless parameter", "https://h/p?versao=1.2", "https://h/p?versao=1.2" },
        { "authorization header", "Proxy-Authorization: Basic YW5hOnNlZ3JlZG8=", "Proxy-Authorization: ***" },
        { "bearer", "enviado com Bearer eyJhbGciOi", "enviado com Bearer ***" },
        { "userinfo at the end", "http://ana:x@", "http://***@" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::without_secrets(c.in), c.out);
    }
}

}
