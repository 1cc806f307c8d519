// The Windows platform layer on a real Windows API (Wine in CI): executable path, process start.

#include "platform/executable.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(fs::path const& path) { return reinterpret_cast<char const*>(path.u8string().c_str()); }
fs::path from_utf8(std::string const& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Appends piecewise: GCC 12 warns falsely (-Wrestrict) about `"\"" + text` at -O3.
std::string quoted(std::string const& text)
{
    std::string out(1, '"');
    out += text;
    out += '"';
    return out;
}

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        static int counter = 0;
        m_path = fs::temp_directory_path() / ("cm-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

fs::path own_folder()
{
    auto exe = cm::platform::executable_path();
    EXPECT_TRUE(exe.has_value());
    return from_utf8(*exe).parent_path();
}

// What the fake game reported, once its report is complete (it writes it in one piece).
std::vector<std::string> wait_for_report(fs::path const& file)
{
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        if (all.find("stdout=") != std::string::npos) {
            std::vector<std::string> lines;
            std::istringstream split(all);
            for (std::string line; std::getline(split, line);)
                lines.push_back(line);
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

TEST(ExecutablePath, IsTheRunningProgramsFullPath)
{
    auto path = cm::platform::executable_path();
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_TRUE(path->ends_with("\\platform_windows_test.exe")) << *path;
    EXPECT_TRUE(path->size() > 3 && (*path)[1] == ':' && (*path)[2] == '\\') << *path;
    EXPECT_TRUE(fs::is_regular_file(from_utf8(*path))) << *path;
    // Start-up takes the folder from this path; a drive root keeps its separator.
    EXPECT_EQ(cm::platform::directory_of(*path), utf8(from_utf8(*path).parent_path()));
    EXPECT_EQ(cm::platform::directory_of("C:\\game.exe"), "C:\\");
}

TEST(AbsolutePath, ResolvesAgainstTheCurrentDirectory)
{
    auto cwd = utf8(fs::current_path());
    EXPECT_EQ(cm::platform::absolute_path("sub\\game.exe"), cwd + (cwd.ends_with('\\') ? "" : "\\") + "sub\\game.exe");
    EXPECT_EQ(cm::platform::absolute_path("C:\\dir\\game.exe"), "C:\\dir\\game.exe");
    EXPECT_EQ(cm::platform::absolute_path(""), "");
}

TEST(StartProcess, GameGetsItsCommandLineFolderAndNullHandles)
{
    struct Case {
        char const* label;
        char const* folder;
        char const* origin;
        bool quoted;
    };
    Case const cases[] = {
        { "folder with blanks is quoted", "Jogos Cindermark\\pasta do jogo", "https://play.example:8443", true },
        { "plain folder is unquoted", "jogos\\cindermark", "https://play.example", false },
        { "accented folder", "Usuário\\Área de Trabalho", "https://play.example/base path", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        fs::path const folder = temp.path() / from_utf8(c.folder);
        fs::create_directories(folder);
        fs::copy_file(own_folder() / "fake_game.exe", folder / "Cindermark.exe");
        fs::path const report = temp.path() / "report.txt";
        ::SetEnvironmentVariableW(L"CINDERMARK_FAKE_GAME_OUT", report.wstring().c_str());

        std::string const program = utf8(folder / "Cindermark.exe");
        auto started = cm::platform::start_process(program, { "--servidor", c.origin }, utf8(folder));
        ASSERT_TRUE(started.has_value()) << started.error().text();
        started->release();

        auto lines = wait_for_report(report);
        ASSERT_EQ(lines.size(), 6u);
        std::string const origin = c.origin;
        std::string const origin_item = origin.find(' ') != std::string::npos ? quoted(origin) : origin;
        std::string const program_item = c.quoted ? quoted(program) : program;
        EXPECT_EQ(lines[0], "cmdline=" + program_item + " --servidor " + origin_item);
        EXPECT_EQ(lines[1], "arg=" + program);
        EXPECT_EQ(lines[2], "arg=--servidor");
        EXPECT_EQ(lines[3], std::string("arg=") + c.origin);
        EXPECT_EQ(lines[4], "cwd=" + utf8(folder));
        EXPECT_EQ(lines[5], "stdout=ok");
    }
}

TEST(StartProcess, FailsBeforeStartingWhenTheFolderOrProgramIsMissing)
{
    TempDir temp;
    fs::path const game = temp.path() / "game.exe";
    fs::copy_file(own_folder() / "fake_game.exe", game);
    fs::path const report = temp.path() / "report.txt";
    ::SetEnvironmentVariableW(L"CINDERMARK_FAKE_GAME_OUT", report.wstring().c_str());
    std::ofstream(temp.path() / "a file") << "x";

    struct Case {
        char const* label;
        std::string program;
        std::string workdir;
        std::string prefix;
    };
    Case const cases[] = {
        { "missing folder", utf8(game), utf8(temp.path() / "absent"), "chdir " + utf8(temp.path() / "absent") + ": " },
        { "folder is a file", utf8(game), utf8(temp.path() / "a file"), "chdir " + utf8(temp.path() / "a file") + ": " },
        { "missing program", utf8(temp.path() / "absent.exe"), utf8(temp.path()), "fork/exec " + utf8(temp.path() / "absent.exe") + ": " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto started = cm::platform::start_process(c.program, { "--servidor", "https://x" }, c.workdir);
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(started.error().text().starts_with(c.prefix)) << started.error().text();
        EXPECT_GT(started.error().text().size(), c.prefix.size()) << "no system text";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(report)) << "a game was started";
}

TEST(StartProcess, RelativeProgramIsTakenFromTheWorkingDirectory)
{
    TempDir temp;
    fs::create_directories(temp.path() / "game");
    fs::copy_file(own_folder() / "fake_game.exe", temp.path() / "game" / "Cindermark.exe");
    fs::path const report = temp.path() / "report.txt";
    ::SetEnvironmentVariableW(L"CINDERMARK_FAKE_GAME_OUT", report.wstring().c_str());

    auto started = cm::platform::start_process("Cindermark.exe", { "--servidor", "https://x" }, utf8(temp.path() / "game"));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto lines = wait_for_report(report);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "cmdline=Cindermark.exe --servidor https://x");
}

}
