// The Windows file operations and device-name resolution on a real Windows API (Wine in CI): long
// paths, UTF-8 names, replacing renames, a file held open, and the system's error texts.

#include "platform/device_names.h"
#include "platform/fs.h"
#include "platform/windows/win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace stdfs = std::filesystem;
namespace pfs = cm::platform::fs;

namespace {

std::string utf8(stdfs::path const& path) { return reinterpret_cast<char const*>(path.u8string().c_str()); }

class FsWindows : public ::testing::Test {
protected:
    FsWindows()
    {
        static int counter = 0;
        m_root = stdfs::temp_directory_path() / ("cm-fs-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
        stdfs::create_directories(m_root);
    }
    ~FsWindows() override
    {
        // std::filesystem takes long paths too (it adds the \\?\ form itself where needed).
        std::error_code ignored;
        stdfs::remove_all(m_root, ignored);
    }
    std::string path(std::string const& rel) const { return utf8(m_root) + "\\" + rel; }

    static std::string read_all(std::string const& p)
    {
        auto file = pfs::open_read(p);
        EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().text());
        if (!file)
            return {};
        std::string out;
        char buffer[7]; // small, so that a read has to be repeated
        for (;;) {
            auto n = file->read(buffer);
            EXPECT_TRUE(n.has_value());
            if (!n || *n == 0)
                break;
            out.append(buffer, *n);
        }
        EXPECT_TRUE(file->close().has_value());
        return out;
    }

    stdfs::path m_root;
};

TEST_F(FsWindows, EveryOperationWorksBeyond260Characters)
{
    std::string dir = path("");
    for (int i = 0; i < 6; ++i)
        dir += std::string(50, static_cast<char>('a' + i)) + "\\";
    dir += "versão com espaço";
    std::string const file = dir + "\\Cindermark.exe";
    ASSERT_GT(file.size(), 300u);

    ASSERT_TRUE(pfs::create_directories(dir).has_value());
    ASSERT_TRUE(pfs::create_directories(dir).has_value()) << "an existing directory is no error";
    auto info = pfs::stat(dir);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_TRUE(info->is_directory);

    ASSERT_TRUE(pfs::write_file(file + ".baixando", "novo conteúdo").has_value());
    ASSERT_TRUE(pfs::write_file(file, "velho").has_value());
    ASSERT_TRUE(pfs::rename(file + ".baixando", file).has_value());
    info = pfs::stat(file);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_FALSE(info->is_directory);
    EXPECT_EQ(info->size, static_cast<std::int64_t>(std::string("novo conteúdo").size()));
    EXPECT_EQ(read_all(file), "novo conteúdo");
    EXPECT_FALSE(pfs::stat(file + ".baixando").has_value());

    // The names reach the system as UTF-16: another API sees the accented folder under its own name.
    std::u8string const wide_name = u8"versão com espaço";
    EXPECT_TRUE(stdfs::exists(stdfs::path(std::u8string(dir.begin(), dir.end())).parent_path() / wide_name / "Cindermark.exe"));

    ASSERT_TRUE(pfs::remove(file).has_value());
    EXPECT_FALSE(pfs::stat(file).has_value());
}

TEST_F(FsWindows, CreateTruncatesAndWriteFileReplacesContent)
{
    std::string const file = path("versao.txt");
    ASSERT_TRUE(pfs::write_file(file, "1.2.3-longer\n").has_value());
    ASSERT_TRUE(pfs::write_file(file, "1.2.4\n").has_value());
    EXPECT_EQ(read_all(file), "1.2.4\n");
    DWORD const attributes = ::GetFileAttributesW(stdfs::path(file).wstring().c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);

    auto created = pfs::create(file);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->close().has_value());
    EXPECT_EQ(read_all(file), "");
    EXPECT_FALSE(created->close().has_value()) << "a second close must not close another handle";
}

TEST_F(FsWindows, RenameIsRefusedWhileTheDestinationIsHeldOpen)
{
    std::string const dest = path("Cindermark.exe");
    std::string const temp = dest + ".baixando";
    ASSERT_TRUE(pfs::write_file(dest, "old").has_value());
    ASSERT_TRUE(pfs::write_file(temp, "new").has_value());

    {
        // The running game keeps its files open without allowing them to be deleted or replaced.
        HANDLE held = ::CreateFileW(stdfs::path(dest).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        auto renamed = pfs::rename(temp, dest);
        ::CloseHandle(held);
        ASSERT_FALSE(renamed.has_value());
        std::string const prefix = "rename " + temp + " " + dest + ": ";
        EXPECT_TRUE(renamed.error().text().starts_with(prefix)) << renamed.error().text();
        EXPECT_GT(renamed.error().text().size(), prefix.size());
        // The player is told to close the game, not to check permissions.
        EXPECT_TRUE(cm::is(renamed.error(), pfs::err_in_use())) << renamed.error().text();
    }
    EXPECT_EQ(read_all(dest), "old");
    EXPECT_EQ(read_all(temp), "new");

    // Once the game has closed it, the same rename goes through.
    ASSERT_TRUE(pfs::rename(temp, dest).has_value());
    EXPECT_EQ(read_all(dest), "new");

    // A directory where the file should be is never replaced.
    ASSERT_TRUE(pfs::create_directories(path("pasta")).has_value());
    ASSERT_TRUE(pfs::write_file(temp, "x").has_value());
    auto onto_directory = pfs::rename(temp, path("pasta"));
    ASSERT_FALSE(onto_directory.has_value());
    EXPECT_TRUE(cm::is(onto_directory.error(), pfs::err_in_the_way())) << onto_directory.error().text();
    EXPECT_FALSE(cm::is(onto_directory.error(), pfs::err_in_use())) << onto_directory.error().text();
    EXPECT_TRUE(pfs::stat(path("pasta"))->is_directory);
}

// Only a regular file is opened to be read or resumed: a folder and a device are refused without being
// read, and reads end at the size the file had when it was opened. (Wine's symbolic links cannot be
// opened at all, so links are left to the Linux tests of the same rule.)
TEST_F(FsWindows, OnlyARegularFileIsReadAndReadsEndAtItsSizeWhenOpened)
{
    std::string const file = path("dados.pak");
    ASSERT_TRUE(pfs::write_file(file, "abc").has_value());
    ASSERT_TRUE(pfs::create_directories(path("pasta")).has_value());
    struct Case {
        std::string at;
        char const* refusal; // after "open <path>: "; empty for a file that opens
    };
    Case const cases[] = {
        { file, "" },
        { path("pasta"), "a directory, not a regular file" },
        { R"(\\.\NUL)", "a device, not a regular file" },
    };
    std::pair<char const*, cm::Expected<pfs::File> (*)(std::string const&)> const opens[] = { { "read", pfs::open_read }, { "resume", pfs::open_resume } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.at);
        for (auto const& [how, open] : opens) {
            SCOPED_TRACE(how);
            auto const opened = open(c.at);
            if (*c.refusal == '\0') {
                EXPECT_TRUE(opened.has_value()) << opened.error().text();
                continue;
            }
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().text(), "open " + c.at + ": " + c.refusal);
            EXPECT_TRUE(cm::is(opened.error(), pfs::err_not_regular()));
        }
    }
    auto info = pfs::stat(file);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_TRUE(info->is_regular);
    EXPECT_FALSE(pfs::stat(path("pasta"))->is_regular);

    auto reader = pfs::open_read(file).value();
    {
        std::ofstream more(stdfs::path(file), std::ios::binary | std::ios::app);
        more << "defgh";
    }
    char buffer[64];
    std::string got;
    for (std::size_t n; (n = reader.read(buffer).value()) != 0;)
        got.append(buffer, n);
    EXPECT_EQ(got, "abc");
    char two[2];
    EXPECT_FALSE(reader.read_at(2, two).has_value());
    ASSERT_TRUE(reader.close().has_value());

    // Written anew over a file that another name also reaches: the other name keeps the old bytes.
    ASSERT_TRUE(::CreateHardLinkW(stdfs::path(path("outro.pak")).wstring().c_str(), stdfs::path(file).wstring().c_str(), nullptr));
    ASSERT_TRUE(pfs::write_file(file, "new").has_value());
    EXPECT_EQ(read_all(file), "new");
    EXPECT_EQ(read_all(path("outro.pak")), "abcdefgh");
}

TEST_F(FsWindows, ResumeFlushAndLockBeyond260Characters)
{
    // Deep enough that every call below needs the long-path form.
    std::string const dir = path(std::string(100, 'r') + "\\" + std::string(100, 's') + "\\" + std::string(80, 't'));
    ASSERT_TRUE(pfs::create_directories(dir).has_value());
    std::string const partial = dir + "\\mundo.pak.baixando";
    ASSERT_GT(partial.size(), 260u);

    // A partial download: read from its first byte, then written on at its end.
    ASSERT_TRUE(pfs::write_file(partial, "abcdef").has_value());
    {
        auto file = pfs::open_resume(partial);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        char buffer[16];
        EXPECT_EQ(file->read(buffer).value(), 6u);
        EXPECT_EQ(file->read(buffer).value(), 0u);
        ASSERT_TRUE(file->write(std::string_view("ghi")).has_value());
        EXPECT_TRUE(file->sync().has_value()) << "FlushFileBuffers";
        ASSERT_TRUE(file->close().has_value());
    }
    EXPECT_EQ(read_all(partial), "abcdefghi");
    EXPECT_FALSE(pfs::open_resume(dir + "\\nada").has_value()) << "never creates the file";

    // Byte ranges: written at their offsets, past the end and out of order, through a handle that
    // also reads from the start; then cut back to the part without a hole.
    {
        auto file = pfs::open_resume(partial);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_at(12, std::span<char const>("mno", 3)).has_value());
        ASSERT_TRUE(file->write_at(9, std::span<char const>("jk", 2)).has_value());
        char buffer[4];
        EXPECT_EQ(file->read(buffer).value(), 4u);
        EXPECT_EQ(std::string_view(buffer, 4), "abcd") << "positioned writes move no position";
        ASSERT_TRUE(file->truncate(11).has_value());
        ASSERT_TRUE(file->close().has_value());
    }
    EXPECT_EQ(read_all(partial), "abcdefghijk");

    // The write-through rename and the folder flush, which has nothing left to do here.
    ASSERT_TRUE(pfs::rename(partial, dir + "\\mundo.pak").has_value());
    EXPECT_EQ(read_all(dir + "\\mundo.pak"), "abcdefghijk");
    EXPECT_TRUE(pfs::sync_directory(dir).has_value());

    // One lock per file: a second handle, in this process or another, is refused until the first closes.
    std::string const lock = dir + "\\atualizacao.trava";
    {
        auto first = pfs::lock_exclusive(lock);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        auto second = pfs::lock_exclusive(lock);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(cm::is(second.error(), pfs::err_locked())) << second.error().text();
        EXPECT_TRUE(second.error().text().starts_with("lock " + lock + ": ")) << second.error().text();
        // The lock file stays readable for anyone who looks at it.
        EXPECT_TRUE(pfs::stat(lock).has_value());
    }
    EXPECT_TRUE(pfs::lock_exclusive(lock).has_value()) << "closing the handle ends the lock";
}

TEST_F(FsWindows, FreeSpaceIsWhatTheCallerMayWrite)
{
    ULARGE_INTEGER available {};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(m_root.wstring().c_str(), &available, nullptr, nullptr));
    auto free = pfs::free_space(utf8(m_root));
    ASSERT_TRUE(free.has_value()) << free.error().text();
    EXPECT_GT(*free, 0);
    // Other programs write to the same volume meanwhile.
    EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(available.QuadPart), 64.0 * 1024 * 1024);
    auto missing = pfs::free_space(path("nada\\mais"));
    EXPECT_FALSE(missing.has_value());
}

TEST_F(FsWindows, ErrorsNameTheOperationThePathAndTheSystemText)
{
    ASSERT_TRUE(pfs::create_directories(path("dir")).has_value());
    ASSERT_TRUE(pfs::write_file(path("file"), "x").has_value());
    struct Case {
        char const* label;
        cm::Status result;
        std::string prefix;
    };
    auto status_of = [](auto&& expected) -> cm::Status {
        if (expected)
            return {};
        return cm::fail(expected.error());
    };
    Case const cases[] = {
        { "stat of a missing file", status_of(pfs::stat(path("absent"))), "stat " + path("absent") + ": " },
        { "open a missing file", status_of(pfs::open_read(path("absent"))), "open " + path("absent") + ": " },
        { "open a directory for reading", status_of(pfs::open_read(path("dir"))), "open " + path("dir") + ": " },
        { "create in a missing folder", status_of(pfs::create(path("absent\\x"))), "open " + path("absent\\x") + ": " },
        { "remove a missing file", pfs::remove(path("absent")), "remove " + path("absent") + ": " },
        { "directory chain through a file", pfs::create_directories(path("file\\sub")), "mkdir " + path("file") + ": " },
        { "empty path", status_of(pfs::stat("")), "stat : " },
        { "NUL inside the path", status_of(pfs::stat(path("dir") + std::string(1, '\0') + "x")), "stat " },
        { "not UTF-8", status_of(pfs::open_read(path("\xff"))), "open " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_TRUE(c.result.error().text().starts_with(c.prefix)) << c.result.error().text();
        EXPECT_GT(c.result.error().text().size(), c.prefix.size() + 5) << "no system text";
    }
    // The NUL must not have cut the name short: "dir" itself exists, and was not what stat looked at.
    EXPECT_TRUE(pfs::stat(path("dir")).has_value());
}

// Wine does not hold W calls to 260 characters the way Windows does, so the form that lifts the limit
// is checked here, by what it looks like.
TEST(LongPathForm, IsTheFullPathBehindTheLiteralPrefix)
{
    std::wstring const cwd = stdfs::current_path().wstring();
    std::wstring const cwd_sep = cwd.ends_with(L'\\') ? cwd : cwd + L"\\";
    struct Case {
        char const* label;
        char const* path;
        std::wstring expected;
    };
    Case const cases[] = {
        { "drive path", "C:\\jogos\\cindermark", LR"(\\?\C:\jogos\cindermark)" },
        { "forward slashes and dot elements", "C:/jogos/./a/../cindermark/", LR"(\\?\C:\jogos\cindermark\)" },
        { "relative path", "pasta\\arquivo.dat", LR"(\\?\)" + cwd_sep + L"pasta\\arquivo.dat" },
        { "share", "\\\\servidor\\jogos\\cindermark", LR"(\\?\UNC\servidor\jogos\cindermark)" },
        { "already literal", "\\\\?\\C:\\x\\..\\y", LR"(\\?\C:\x\..\y)" },
        { "device", "CON", LR"(\\.\CON)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto form = cm::platform::win32::extended_path(c.path);
        ASSERT_TRUE(form.has_value()) << form.error().text();
        EXPECT_EQ(*form, c.expected);
    }
    EXPECT_EQ(cm::platform::win32::without_extended_prefix(LR"(\\?\UNC\servidor\jogos)"), LR"(\\servidor\jogos)");
    EXPECT_EQ(cm::platform::win32::without_extended_prefix(LR"(\\?\C:\jogos)"), LR"(C:\jogos)");
}

TEST(DeviceNamesWindows, TheSystemsResolutionDecides)
{
    // Ordinary names resolve to files in the current folder, whatever their look.
    for (char const* name : { "readme.txt", "CONSOLE.txt", "COM0.log", "LPT10", "con-fig.ini", "..." }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(cm::platform::resolves_to_device(name));
    }
    // Reserved names resolve to their device wherever they stand.
    for (char const* name : { "CON", "nul", "COM1", "LPT9" }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(cm::platform::resolves_to_device(name));
        EXPECT_TRUE(cm::platform::is_device_element(name));
    }
    // With more after the reserved base the answer is the running system's; whatever it is, the rule
    // applies it (Windows 7 to 10 and Wine: a device).
    for (char const* name : { "CON.txt", "nul.tar.gz", "AUX ", "COM1.log" }) {
        SCOPED_TRACE(name);
        wchar_t buffer[MAX_PATH];
        std::wstring const wide(name, name + std::char_traits<char>::length(name));
        DWORD const n = ::GetFullPathNameW(wide.c_str(), MAX_PATH, buffer, nullptr);
        ASSERT_GT(n, 0u);
        bool const device = std::wstring_view(buffer, n).starts_with(LR"(\\.\)");
        EXPECT_EQ(cm::platform::resolves_to_device(name), device);
        EXPECT_EQ(cm::platform::is_device_element(name), device);
    }
    EXPECT_FALSE(cm::platform::is_device_element("CONSOLE"));
}

}
