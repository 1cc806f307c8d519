/*
 * Tests for quoting items the way the C runtime splits a Windows command line, for joining a
 * program with its arguments, and for splitting a path into folder and file name. An item is
 * quoted only when it is empty or holds a blank or tab. Backslashes are doubled only where a quote
 * follows them, which includes the closing quote that quoting adds.
 */
#include "platform/command_line.h"
#include "platform/executable.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsCommandLine, QuotesEachItemAsTheCRuntimeSplitsIt)
{
    // Worked case "backslashes before a quote": a\\"b has two backslashes before the quote. These
    // become four, plus one more to escape the quote itself, so the output holds five backslashes
    // and then the quote.
    struct Case {
        char const* label;
        std::string item;
        std::string want;
    } cases[] = {
        { "empty", "", R"("")" },
        { "plain origin", "https://play.example.com", "https://play.example.com" },
        { "path with backslashes, no blank", R"(C:\Jogos\Cindermark\Cindermark.exe)", R"(C:\Jogos\Cindermark\Cindermark.exe)" },
        { "blank, no quote or backslash", "meu jogo", R"("meu jogo")" },
        { "tab", "a\tb", "\"a\tb\"" },
        { "path with a blank", R"(C:\Program Files\Cindermark\Cindermark.exe)", R"("C:\Program Files\Cindermark\Cindermark.exe")" },
        { "quote without blank", R"(a"b)", R"(a\"b)" },
        { "backslashes before a quote", R"(a\\"b)", R"(a\\\\\"b)" },
        { "trailing backslashes with a blank", R"(C:\Meus Jogos\)", R"("C:\Meus Jogos\\")" },
        { "trailing backslash without a blank", R"(C:\Jogos\)", R"(C:\Jogos\)" },
        { "quote and blank", R"(diz "oi")", R"("diz \"oi\"")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A trailing backslash is doubled only when the item gets quoted. Without quotes no quote
        // follows it, so it stays single.
        EXPECT_EQ(cm::platform::quote_windows_argument(c.item), c.want);
    }
}

TEST(WindowsCommandLine, JoinsProgramAndArgumentsWithOneBlank)
{
    // Only the program path holds a blank, so it is the only item quoted. The items are joined
    // with single blanks.
    EXPECT_EQ(cm::platform::windows_command_line({ R"(C:\Program Files\Jogo\Cindermark.exe)", "--servidor", "https://h" }),
        R"("C:\Program Files\Jogo\Cindermark.exe" --servidor https://h)");
}

TEST(ExecutablePath, FolderAndFileName)
{
    struct Case {
        char const* path;
        char const* dir;
        char const* name;
    } cases[] = {
        { "/opt/cindermark/CindermarkLauncher", "/opt/cindermark", "CindermarkLauncher" },
        { "/CindermarkLauncher", "/", "CindermarkLauncher" },
        { "CindermarkLauncher", ".", "CindermarkLauncher" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // A bare file name gets "." as its folder, and a file at the root keeps "/" rather than an
        // empty folder.
        EXPECT_EQ(cm::platform::directory_of(c.path), c.dir);
        EXPECT_EQ(cm::platform::file_name_of(c.path), c.name);
    }
    // This also resolves the running binary's own path. The expected name ties the check to the
    // name the unit-test executable is built with.
    auto self = cm::platform::executable_path();
    ASSERT_TRUE(self.has_value()) << self.error().text();
    EXPECT_EQ(cm::platform::file_name_of(*self), "launcher_unit_test");
}

}
