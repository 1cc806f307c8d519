// The launcher's log file on a real Windows API (Wine in CI): %LOCALAPPDATA%\Cindermark\logs, rotation
// while another launcher holds the same file open, and a folder with a non-ASCII name.

#include "core/log.h"
#include "platform/fs.h"
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace stdfs = std::filesystem;

namespace {

std::string utf8(stdfs::path const& path) { return reinterpret_cast<char const*>(path.u8string().c_str()); }

std::string read_all(std::string const& p)
{
    auto file = cm::platform::fs::open_read(p);
    if (!file)
        return "(" + file.error().text() + ")";
    std::string out;
    char buffer[256];
    while (auto n = file->read(buffer)) {
        if (*n == 0)
            break;
        out.append(buffer, *n);
    }
    return out;
}

class LogFileWindows : public ::testing::Test {
protected:
    LogFileWindows()
    {
        m_root = stdfs::temp_directory_path() / (u8"cm-log-çãé-" + std::u8string(reinterpret_cast<char8_t const*>(std::to_string(::GetCurrentProcessId()).c_str())));
        stdfs::create_directories(m_root);
    }
    ~LogFileWindows() override
    {
        cm::set_log_copy({});
        std::error_code ignored;
        stdfs::remove_all(m_root, ignored);
    }
    stdfs::path m_root;
};

TEST_F(LogFileWindows, LivesUnderLocalAppData)
{
    std::wstring value(32768, L'\0');
    DWORD const n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    ASSERT_GT(n, 0u);
    value.resize(n);
    EXPECT_EQ(cm::platform::log_file_path(), utf8(stdfs::path(value)) + "\\Cindermark\\logs\\launcher.log");
}

TEST_F(LogFileWindows, RotatesWhileAnotherWriterHoldsTheFile)
{
    std::string const log = utf8(m_root) + "\\logs\\launcher.log";
    ASSERT_TRUE(cm::platform::fs::create_directories(utf8(m_root) + "\\logs"));
    // Another launcher wrote to the same file and keeps it open the whole time; what it wrote before
    // this one started counts towards the limit.
    auto other = cm::platform::fs::open_append(log);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->write(std::string_view("outro launcher\n")));
    ASSERT_TRUE(cm::platform::start_log_file(log, { 200, 3 }));

    for (int i = 0; i < 30; ++i)
        cm::notef("linha %d com a senha em https://ana:segredo@proxy:8080", i);
    cm::set_log_copy({});

    for (int k = 1; k <= 3; ++k) {
        std::string const old = cm::platform::rotated_name(log, k);
        SCOPED_TRACE(old);
        std::string const text = read_all(old);
        EXPECT_FALSE(text.empty());
        EXPECT_LE(text.size(), 200u);
        EXPECT_EQ(text.find("segredo"), std::string::npos);
    }
    EXPECT_FALSE(stdfs::exists(stdfs::path(std::u8string(reinterpret_cast<char8_t const*>(cm::platform::rotated_name(log, 4).c_str())))));
    std::string const current = read_all(log);
    EXPECT_NE(current.find("linha 29 com a senha em https://***@proxy:8080"), std::string::npos) << current;
    EXPECT_TRUE(other->close());
}

}
