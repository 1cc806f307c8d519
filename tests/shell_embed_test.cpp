/*
 * Checks that the asset map built into the test binary by shell_test_page holds exactly the files
 * under the fixture folder "page". Each file is compared by its path relative to that folder and
 * by its full content.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace cm::shell {
Assets shell_test_page();
}

namespace {

namespace fs = std::filesystem;

TEST(ShellEmbed, EmbeddedFolderHoldsEveryFileByteForByte)
{
    fs::path const dir = fs::path(CM_SHELL_FIXTURES) / "page";
    cm::shell::Assets on_disk;
    for (auto const& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // generic_string always writes '/' as the separator, so "sub/com espaço.txt" gets the same
        // key the embedded map uses on every platform. Binary mode keeps the bytes exactly as they
        // are on disk.
        on_disk.emplace(entry.path().lexically_relative(dir).generic_string(),
            std::string(std::istreambuf_iterator<char>(in), {}));
    }
    ASSERT_TRUE(on_disk.contains("pixel.png"));
    // This nested name, with a space and a non-ASCII letter, makes sure the embedding keeps
    // folders and unusual file names intact.
    ASSERT_TRUE(on_disk.contains("sub/com espaço.txt"));

    auto const embedded = cm::shell::shell_test_page();
    ASSERT_EQ(embedded.size(), on_disk.size());
    for (auto const& [name, bytes] : on_disk) {
        SCOPED_TRACE(name);
        auto it = embedded.find(name);
        ASSERT_NE(it, embedded.end());
        EXPECT_EQ(it->second, bytes);
    }
}

}
