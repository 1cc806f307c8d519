#include "core/format.h"
#include "platform/device_names.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Case {
    char const* label;
    char const* in;
    char const* out;
};

TEST(Paths, CleanPosix)
{
    Case const cases[] = {
        { "empty", "", "." },
        { "dot", ".", "." },
        { "plain", "a/b", "a/b" },
        { "doubled slash", "a//b", "a/b" },
        { "dot element", "a/./b", "a/b" },
        { "trailing slash", "a/b/", "a/b" },
        { "dotdot removes name", "a/b/../c", "a/c" },
        { "dotdot to nothing", "a/..", "." },
        { "leading dotdot kept", "../a", "../a" },
        { "dotdot after leading dotdot", "../../a/..", "../.." },
        { "dotdot at root dropped", "/../a", "/a" },
        { "root", "//", "/" },
        { "leading dot", "./a", "a" },
        { "dot file", ".a/b.", ".a/b." },
        { "triple dot is a name", "a/.../b", "a/.../b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::platform::clean_posix(c.in), c.out);
    }
}

TEST(Paths, CleanWindows)
{
    Case const cases[] = {
        { "empty", "", "." },
        { "forward slashes become backslashes", "a/b", "a\\b" },
        { "mixed runs fold", "a\\/\\b", "a\\b" },
        { "dot element", "a\\.\\b", "a\\b" },
        { "dotdot removes name", "a\\b\\..\\c", "a\\c" },
        { "trailing separator", "a\\b\\", "a\\b" },
        { "drive root", "C:\\Jogos\\..\\..\\x", "C:\\x" },
        { "drive relative", "C:a\\.\\b", "C:a\\b" },
        { "drive alone", "C:", "C:." },
        { "unc share kept", "\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b" },
        { "unc with slashes", "//srv/share/a", "\\\\srv\\share\\a" },
        { "unc share alone", "\\\\srv\\share", "\\\\srv\\share\\" },
        { "long path prefix", "\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b" },
        { "a name that would read as a drive stays a name", "a\\..\\c:\\b", ".\\c:\\b" },
        { "and stays so when cleaned again", ".\\c:", ".\\c:" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::platform::clean_windows(c.in), c.out);
    }
}

TEST(Paths, LocalPathByEachRule)
{
    struct Join {
        char const* label;
        char const* pasta;
        char const* caminho;
        char const* windows;
        char const* posix;
    };
    Join const cases[] = {
        { "plain", "C:\\Jogos\\Cindermark", "Cindermark.exe", "C:\\Jogos\\Cindermark\\Cindermark.exe",
            "C:\\Jogos\\Cindermark/Cindermark.exe" },
        { "nested", "C:\\Jogos", "data/maps/a.pak", "C:\\Jogos\\data\\maps\\a.pak", "C:\\Jogos/data/maps/a.pak" },
        { "folder with trailing separator", "C:\\Jogos\\", "a", "C:\\Jogos\\a", "C:\\Jogos\\/a" },
        { "the folder itself", "C:\\Jogos", ".", "C:\\Jogos", "C:\\Jogos" },
        { "posix folder", "/home/u/jogo/", "bin/x", "\\home\\u\\jogo\\bin\\x", "/home/u/jogo/bin/x" },
        { "relative folder", "jogo/./a", "b", "jogo\\a\\b", "jogo/a/b" },
        { "dotdot in folder", "/srv/x/../jogo", "versao.txt", "\\srv\\jogo\\versao.txt", "/srv/jogo/versao.txt" },
        { "empty folder", "", "a/b", "a\\b", "a/b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::platform::local_path_windows(c.pasta, c.caminho), c.windows);
        EXPECT_EQ(cm::platform::local_path_posix(c.pasta, c.caminho), c.posix);
#ifdef _WIN32
        EXPECT_EQ(cm::platform::local_path(c.pasta, c.caminho), c.windows);
#else
        EXPECT_EQ(cm::platform::local_path(c.pasta, c.caminho), c.posix);
#endif
    }
}

TEST(DeviceNames, BaseAndReservedNames)
{
    Case const bases[] = {
        { "plain", "CON", "CON" },
        { "extension", "con.txt", "con" },
        { "two extensions", "COM1.tar.gz", "COM1" },
        { "trailing blanks", "NUL  ", "NUL" },
        { "blanks before extension", "AUX .txt", "AUX" },
        { "stream", "PRN:x", "PRN" },
        { "leading blank kept", " CON", " CON" },
        { "dot first", ".CON", "" },
    };
    for (auto const& c : bases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::platform::device_base(c.in), c.out);
    }

    struct Reserved {
        char const* base;
        bool reserved;
    };
    Reserved const names[] = {
        { "CON", true }, { "con", true }, { "Prn", true }, { "aux", true }, { "nUl", true },
        { "COM1", true }, { "com9", true }, { "LPT1", true }, { "lpt9", true },
        { "COM\xC2\xB9", true }, { "com\xC2\xB2", true }, { "LPT\xC2\xB3", true },
        { "CONIN$", true }, { "conout$", true },
        { "COM0", false }, { "LPT0", false }, { "COM10", false }, { "LPT11", false }, { "COM", false },
        { "COM\xC2\xB9\xC2\xB9", false }, { "COM\xE2\x81\xB4", false }, // superscript four
        { "CONIN", false }, { "CONOUT", false }, { "CONX", false }, { "NULL", false }, { "", false },
        { "C\xC3\x93N", false }, // accented O does not fold to ASCII
    };
    for (auto const& n : names) {
        SCOPED_TRACE(n.base);
        EXPECT_EQ(cm::platform::is_reserved_base(n.base), n.reserved);
    }
}

TEST(DeviceNames, ElementsWithMoreAfterReservedBaseAreDevicesHere)
{
    // Exactly a reserved base is a device everywhere; with more after it, the answer is the system's. A
    // Linux build checks for the Windows versions that still resolve such names to devices.
    struct Element {
        char const* element;
        bool device;
    };
    Element const elements[] = {
        { "CON", true },
        { "lpt3", true },
        { "CON.txt", true },
        { "nul ", true },
        { "COM1.tar.gz", true },
        { "AUX .txt", true },
        { "conout$.log", true },
        { "COM\xC2\xB2.dat", true },
        { "CONSOLE.txt", false },
        { "COM0.txt", false },
        { "LPT10", false },
        { "xCON", false },
        { ".CON", false },
        { "a.CON", false },
    };
    for (auto const& e : elements) {
        SCOPED_TRACE(e.element);
        EXPECT_EQ(cm::platform::is_device_element(e.element), e.device);
    }
}

}

// The Windows system codes of failed file operations, and the cause each one stands for.
TEST(Win32ErrorKind, EachCodeItsCause)
{
    namespace fs = cm::platform::fs;
    struct Case {
        std::uint32_t code;
        bool renaming;
        cm::Error const* kind;
    } const cases[] = {
        { 2, false, &fs::err_not_found() },      // ERROR_FILE_NOT_FOUND
        { 3, false, &fs::err_not_found() },      // ERROR_PATH_NOT_FOUND
        { 5, false, &fs::err_no_permission() },  // ERROR_ACCESS_DENIED on an open
        { 5, true, &fs::err_in_use() },          // ERROR_ACCESS_DENIED when replacing an open file
        { 19, false, &fs::err_no_permission() }, // ERROR_WRITE_PROTECT
        { 32, false, &fs::err_in_use() },        // ERROR_SHARING_VIOLATION
        { 32, true, &fs::err_in_use() },
        { 33, false, &fs::err_in_use() },      // ERROR_LOCK_VIOLATION
        { 39, false, &fs::err_disk_full() },   // ERROR_HANDLE_DISK_FULL
        { 112, false, &fs::err_disk_full() },  // ERROR_DISK_FULL
        { 1295, false, &fs::err_disk_full() }, // ERROR_DISK_QUOTA_EXCEEDED
        { 145, true, &fs::err_in_the_way() },  // ERROR_DIR_NOT_EMPTY
        { 183, false, &fs::err_in_the_way() }, // ERROR_ALREADY_EXISTS
        { 267, false, &fs::err_in_the_way() }, // ERROR_DIRECTORY
        { 87, false, nullptr },                // ERROR_INVALID_PARAMETER
        { 1784, false, nullptr },              // ERROR_INVALID_USER_BUFFER
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(cm::format("code %d renaming %d", static_cast<std::int64_t>(c.code), static_cast<std::int64_t>(c.renaming)));
        cm::Error const* kind = fs::win32_error_kind(c.code, c.renaming);
        if (c.kind == nullptr) {
            EXPECT_EQ(kind, nullptr) << kind->text();
            continue;
        }
        ASSERT_NE(kind, nullptr) << c.kind->text();
        EXPECT_TRUE(kind->same(*c.kind)) << kind->text();
    }
}
