/*
 * Checks that clients from cm::net::make_client send https requests for remote names through the
 * proxy named in HTTPS_PROXY, and go direct for loopback hosts and for names in NO_PROXY. A global
 * gtest environment starts one ConnectProxy and sets the proxy variables before any test runs.
 * Each test starts its own HttpsServer, and the test compares the proxy's recorded CONNECT targets
 * with the server's request log to tell which path a request took.
 */
#include "net/client.h"

#include "support/connect_proxy.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include "core/format.h"

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using cm::test::ConnectProxy;
using cm::test::HttpsServer;
using cm::test::Reply;

// Host names under ".invalid" resolve nowhere: a request to one can only arrive through the proxy,
// which maps every name to 127.0.0.1.
constexpr char k_proxied[] = "proxied.invalid";
constexpr char k_direct[] = "direct.invalid";

// Points at the proxy owned by ProxyEnvironment; it is null outside that environment's SetUp and
// TearDown, which the fixture asserts.
ConnectProxy* g_proxy = nullptr;

// Starts the proxy and names it in the environment before any test (and so any client) runs.
class ProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        auto proxy = ConnectProxy::start();
        ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
        m_proxy = std::move(*proxy);
        g_proxy = m_proxy.get();
        // The third argument 1 overwrites any value already in the process environment. The
        // lower-case variable points somewhere other than g_proxy, so a target recorded by g_proxy
        // shows the upper-case one was read.
        setenv("HTTPS_PROXY", m_proxy->url().c_str(), 1);
        // The lower-case form loses to the upper-case one.
        setenv("https_proxy", "http://127.0.0.1:1", 1);
        setenv("NO_PROXY", k_direct, 1);
    }
    void TearDown() override
    {
        g_proxy = nullptr;
        // g_proxy is cleared first, so nothing reads the pointer while the proxy is being
        // destroyed.
        m_proxy.reset();
    }

private:
    std::unique_ptr<ConnectProxy> m_proxy;
};

// gtest takes ownership of the environment; registering it in a static initializer puts it in
// place before the tests run.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

class NetProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_proxy, nullptr);
        // The certificate covers every host the tests ask for, so TLS verification passes whether
        // a request goes through the proxy or direct.
        auto server = HttpsServer::start({ .names = { "localhost", "127.0.0.1", k_proxied, k_direct } });
        ASSERT_TRUE(server.has_value()) << server.error().text();
        m_server = std::move(*server);
        m_server->route("/api/status", Reply::text("{\"online\":true}"));
    }

    std::string url_for(std::string_view host) const { return cm::format("https://%s:%d/api/status", host, m_server->port()); }

    std::unique_ptr<HttpsServer> m_server;
    cm::Context m_ctx;
};

TEST_F(NetProxyTest, RemoteHostGoesThroughTheProxy)
{
    // The proxy lives across all tests, so counts are compared against this starting value.
    auto before = g_proxy->targets().size();
    // Both presets must honour the proxy; each adds one CONNECT target.
    for (auto settings : { cm::net::updater_client_settings(), cm::net::probe_client_settings() }) {
        auto client = cm::net::make_client(settings);
        auto response = client->get(m_ctx, url_for(k_proxied));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status(), 200);
    }
    auto targets = g_proxy->targets();
    ASSERT_EQ(targets.size(), before + 2);
    // The target is the name with its port, for example "proxied.invalid:8443". This shows the
    // proxy, not the client, resolved the name.
    EXPECT_EQ(targets.back(), cm::format("%s:%d", k_proxied, m_server->port()));
    EXPECT_EQ(m_server->requests().size(), 2u);
}

TEST_F(NetProxyTest, LocalHostAndExceptionsGoDirect)
{
    auto client = cm::net::make_client(cm::net::updater_client_settings());
    auto before = g_proxy->targets().size();
    for (char const* host : { "localhost", "127.0.0.1" }) {
        SCOPED_TRACE(host);
        auto response = client->get(m_ctx, url_for(host));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status(), 200);
    }
    EXPECT_EQ(m_server->requests().size(), 2u);

    // A host in NO_PROXY is looked up directly, where its name resolves nowhere.
    auto settings = cm::net::updater_client_settings();
    // The request is expected to fail, so a short connect time-out keeps the test quick.
    settings.connect_timeout = 3s;
    auto quick = cm::net::make_client(settings);
    auto direct = quick->get(m_ctx, url_for(k_direct));
    EXPECT_FALSE(direct.has_value());
    // None of the three requests in this test reached the proxy.
    EXPECT_EQ(g_proxy->targets().size(), before);
    EXPECT_EQ(m_server->requests().size(), 2u);
}

}
