#include "platform/log_file.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;
using cm::platform::LogFile;
using cm::platform::LogRotation;
using cm::platform::rotated_name;

std::string read_all(std::string const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cm-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        cm::set_log_copy({});
        cm::set_log_sink({});
        stdfs::remove_all(m_dir);
    }
    std::string path(std::string const& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

TEST_F(LogFileTest, RotatesAtTheLimitAndKeepsThreeOldFilesInOrder)
{
    std::string const log = path("launcher.log");
    LogFile file(log, LogRotation { 100, 3 });
    // 100 numbered lines of 10 bytes: ten files' worth, of which the newest four survive.
    for (int i = 0; i < 100; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "linha %03d\n", i);
        ASSERT_TRUE(file.write(line)) << i;
    }
    EXPECT_FALSE(stdfs::exists(rotated_name(log, 4)));
    std::string kept;
    for (std::string const& p : { rotated_name(log, 3), rotated_name(log, 2), rotated_name(log, 1), log }) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(stdfs::exists(p));
        EXPECT_LE(stdfs::file_size(p), 100u);
        kept += read_all(p);
    }
    // Nothing lost or repeated among what is kept: the last 40 lines, oldest first.
    std::string expected;
    for (int i = 60; i < 100; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "linha %03d\n", i);
        expected += line;
    }
    EXPECT_EQ(kept, expected);
}

TEST_F(LogFileTest, CountsWhatIsAlreadyOnDiskAndTakesAnOverlongLineWhole)
{
    std::string const log = path("launcher.log");
    std::ofstream(log) << std::string(95, 'a') << '\n';
    LogFile file(log, LogRotation { 100, 3 });
    ASSERT_TRUE(file.write("curta\n"));
    EXPECT_EQ(read_all(rotated_name(log, 1)), std::string(95, 'a') + "\n");
    EXPECT_EQ(read_all(log), "curta\n");

    std::string const long_line = std::string(250, 'b') + "\n";
    ASSERT_TRUE(file.write(long_line));
    EXPECT_EQ(read_all(log), long_line);
    EXPECT_EQ(read_all(rotated_name(log, 2)), std::string(95, 'a') + "\n");
    EXPECT_EQ(read_all(rotated_name(log, 1)), "curta\n");
}

TEST_F(LogFileTest, EveryLineReachesTheFileDatedAndWithoutCredentials)
{
    std::vector<std::string> stderr_lines;
    cm::set_log_sink([&](std::string_view line) { stderr_lines.emplace_back(line); });
    std::string const log = path("state/cindermark/launcher.log");
    ASSERT_TRUE(cm::platform::start_log_file(log));

    cm::logf("atualizacao: %s", "proxy http://ana:segredo@proxy.local:3128 recusou");
    cm::notef("servidor %s", "https://play.cindermark.net");

    // Standard error keeps exactly its own lines, as free of credentials as the file's; the note is only
    // in the file.
    ASSERT_EQ(stderr_lines.size(), 1u);
    EXPECT_TRUE(stderr_lines[0].ends_with(" atualizacao: proxy http://***@proxy.local:3128 recusou\n")) << stderr_lines[0];

    std::istringstream in(read_all(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    std::regex const dated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*$)");
    for (auto const& line : lines)
        EXPECT_TRUE(std::regex_match(line, dated)) << line;
    EXPECT_TRUE(lines[0].ends_with("atualizacao: proxy http://***@proxy.local:3128 recusou")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("servidor https://play.cindermark.net")) << lines[1];
}

TEST_F(LogFileTest, AnUnusablePathFailsAtOnceAndChangesNothing)
{
    std::ofstream(path("arquivo")) << "x";
    std::vector<std::string> stderr_lines;
    cm::set_log_sink([&](std::string_view line) { stderr_lines.emplace_back(line); });
    EXPECT_FALSE(cm::platform::start_log_file(path("arquivo/logs/launcher.log")));
    EXPECT_FALSE(cm::platform::start_log_file(""));
    cm::log_line("ainda no stderr");
    EXPECT_EQ(stderr_lines.size(), 1u);
}

TEST(LogFilePath, FollowsEachSystemsStateFolder)
{
    struct Case {
        char const* label;
        std::string got;
        char const* want;
    };
    Case const cases[] = {
        { "XDG_STATE_HOME set", cm::platform::log_file_path_linux("/home/ana/.estado", "/home/ana"),
            "/home/ana/.estado/cindermark/launcher.log" },
        { "XDG_STATE_HOME relative is ignored", cm::platform::log_file_path_linux("estado", "/home/ana"),
            "/home/ana/.local/state/cindermark/launcher.log" },
        { "only HOME", cm::platform::log_file_path_linux("", "/home/ana/"), "/home/ana/.local/state/cindermark/launcher.log" },
        { "neither", cm::platform::log_file_path_linux("", ""), "" },
        { "LOCALAPPDATA", cm::platform::log_file_path_windows("C:\\Users\\Ana\\AppData\\Local"),
            "C:\\Users\\Ana\\AppData\\Local\\Cindermark\\logs\\launcher.log" },
        { "no LOCALAPPDATA", cm::platform::log_file_path_windows(""), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.want);
    }
}

}
