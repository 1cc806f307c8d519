#include "net/curl_option.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// The options whose refusal would weaken a request: each bad value is an error that names the option,
// and the value the client uses is taken.
TEST(CurlOption, RefusedOptionIsAnErrorNamingIt)
{
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    ASSERT_TRUE(easy);

    struct Case {
        char const* label;
        cm::Status result;
        std::string name; // empty: accepted
    };
    Case const cases[] = {
        { "TLS 1.3", cm::net::set_option(easy.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)), "" },
        { "TLS version out of range", cm::net::set_option(easy.get(), CURLOPT_SSLVERSION, 99L), "CURLOPT_SSLVERSION: " },
        { "HTTP and HTTPS", cm::net::set_option(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https"), "" },
        { "unknown protocol", cm::net::set_option(easy.get(), CURLOPT_PROTOCOLS_STR, "https,nada"), "CURLOPT_PROTOCOLS_STR: " },
        { "unknown redirect protocol", cm::net::set_option(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "nada"), "CURLOPT_REDIR_PROTOCOLS_STR: " },
        { "HTTP/1.1", cm::net::set_option(easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)), "" },
        { "HTTP version out of range", cm::net::set_option(easy.get(), CURLOPT_HTTP_VERSION, 99L), "CURLOPT_HTTP_VERSION: " },
        { "peer verification", cm::net::set_option(easy.get(), CURLOPT_SSL_VERIFYPEER, 1L), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.name.empty()) {
            EXPECT_TRUE(c.result.has_value()) << c.result.error().text();
            continue;
        }
        ASSERT_FALSE(c.result.has_value());
        EXPECT_TRUE(c.result.error().text().starts_with(c.name)) << c.result.error().text();
    }
}

}
