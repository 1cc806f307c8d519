/*
 * Helpers and a gtest fixture for update tests: SetUp starts an HttpsServer, creates a
 * ReleaseBuilder and a temporary directory, TearDown removes that directory, publish puts the
 * release on the server, and updater_of points an updater at it. SetUp must have succeeded before
 * publish or updater_of, which dereference the server and the release.
 */
#include "support/served_release.h"

#include "net/client.h"
#include "net/flow.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace cm::test {

using namespace std::chrono_literals;

std::string payload(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The seed is mixed once, then each byte takes the top eight bits of a linear congruential
    // step, whose high bits vary more than its low ones; the arithmetic wraps modulo 2^32.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(std::string const& path, std::string const& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

ServedRelease::ServedRelease(std::string versao, std::string tmp_name)
    : m_versao(std::move(versao))
    , m_tmp_name(std::move(tmp_name))
{
}

void ServedRelease::SetUp()
{
    auto server = HttpsServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    m_server = std::move(*server);
    auto release = ReleaseBuilder::create(m_versao);
    ASSERT_TRUE(release.has_value()) << release.error().text();
    m_release.emplace(std::move(*release));

    std::string tmpl = "/tmp/" + m_tmp_name + "-XXXXXX";
    // mkdtemp rewrites the X's in place, so tmpl then holds the created path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_root = tmpl;
}

void ServedRelease::TearDown()
{
    // Empty when SetUp stopped before mkdtemp succeeded, so nothing is removed.
    if (!m_root.empty())
        std::filesystem::remove_all(m_root);
}

void ServedRelease::publish() { m_release->publish(*m_server, k_release_prefix); }

update::Atualizador ServedRelease::updater_of(std::string pasta) const
{
    update::Atualizador at;
    at.Base = m_server->url(k_release_prefix);
    at.Pasta = std::move(pasta);
    at.Chave = m_release->chave();
    // A flow of its own, as start-up gives the updater, so that tests can cap or pause the run.
    net::ClientSettings settings = net::updater_client_settings();
    settings.flow = std::make_shared<net::Flow>();
    at.flow = settings.flow;
    at.Cliente = net::make_client(settings);
    at.limits.backoff_first = 10ms;
    at.limits.backoff_max = 40ms;
    at.limits.lock_wait = 500ms;
    return at;
}

}
