#pragma once

#include "support/https_server.h"
#include "support/release_builder.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace cm::test {

// Where the served release lives on the test server.
inline std::string const k_release_prefix = "/client/windows-amd64/";

// Bytes that look random, the same for the same size and seed.
std::string payload(std::size_t size, unsigned seed = 1);

std::string read_file(std::string const& path);
// Creates the parent folders as needed.
void write_file(std::string const& path, std::string const& content);

// A signed release served by the HTTPS test server at k_release_prefix, and a directory of the test's
// own under /tmp, removed after it.
class ServedRelease : public testing::Test {
protected:
    // `versao` is the release's version; `tmp_name` begins the directory's name.
    ServedRelease(std::string versao, std::string tmp_name);

    void SetUp() override;
    void TearDown() override;

    // Routes the release's documents and files as they are now.
    void publish();

    // An updater of `pasta` against the served release, with back-off and lock waits short enough
    // that no test waits through the real ones. Each fixture sets its own stall window.
    update::Atualizador updater_of(std::string pasta) const;

    std::unique_ptr<HttpsServer> m_server;
    std::optional<ReleaseBuilder> m_release;
    std::string m_root;

private:
    std::string m_versao;
    std::string m_tmp_name;
};

}
