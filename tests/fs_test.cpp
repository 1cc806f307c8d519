#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <thread>
#include <vector>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = cm::platform::fs;

template<typename T>
cm::Status status_of(cm::Expected<T> const& r)
{
    if (r)
        return {};
    return cm::fail(r.error());
}

class Fs : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cm-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(std::string const& name) const { return m_dir + "/" + name; }

    std::string read_all(std::string const& p) const
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static unsigned mode_of(std::string const& p)
    {
        struct stat st { };
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    std::string m_dir;
};

TEST_F(Fs, WriteReadStatAndRenameOver)
{
    ::umask(022);
    auto file = fs::create(path("a.baixando")).value();
    ASSERT_TRUE(file.write(std::string_view("hello ")).has_value());
    ASSERT_TRUE(file.write(std::string_view("world")).has_value());
    ASSERT_TRUE(file.close().has_value());
    EXPECT_FALSE(file.close().has_value()) << "a second close must not touch another descriptor";
    EXPECT_EQ(mode_of(path("a.baixando")), 0644u);

    auto info = fs::stat(path("a.baixando")).value();
    EXPECT_FALSE(info.is_directory);
    EXPECT_EQ(info.size, 11);

    ASSERT_TRUE(fs::write_file(path("a"), "old content that is longer").has_value());
    ASSERT_TRUE(fs::rename(path("a.baixando"), path("a")).has_value());
    EXPECT_EQ(read_all(path("a")), "hello world");
    EXPECT_FALSE(fs::stat(path("a.baixando")).has_value());

    auto in = fs::open_read(path("a")).value();
    char buf[4];
    std::string got;
    for (;;) {
        std::size_t n = in.read(buf).value();
        if (n == 0)
            break;
        got.append(buf, n);
    }
    EXPECT_EQ(got, "hello world");
}

TEST_F(Fs, CreateTruncatesAndWriteFileReplaces)
{
    ASSERT_TRUE(fs::write_file(path("v"), "0.9.0-long\n").has_value());
    ASSERT_TRUE(fs::write_file(path("v"), "1.0\n").has_value());
    EXPECT_EQ(read_all(path("v")), "1.0\n");
    auto f = fs::create(path("v")).value();
    ASSERT_TRUE(f.close().has_value());
    EXPECT_EQ(fs::stat(path("v")).value().size, 0);
}

TEST_F(Fs, StatFollowsLinks)
{
    ASSERT_TRUE(fs::write_file(path("target"), "12345").has_value());
    std::filesystem::create_symlink(path("target"), path("link"));
    EXPECT_EQ(fs::stat(path("link")).value().size, 5);
    std::filesystem::create_symlink(path("missing"), path("dangling"));
    EXPECT_FALSE(fs::stat(path("dangling")).has_value());
}

// Identity and time are what let the updater trust a file without reading it: a link shares its
// target's, a file put in another's place by a rename gets another identity, and the time is the
// system's own to the nanosecond.
TEST_F(Fs, StatGivesIdentityAndTimeInNanoseconds)
{
    ASSERT_TRUE(fs::write_file(path("a"), "12345").has_value());
    std::filesystem::create_symlink(path("a"), path("link"));
    struct timespec const times[2] = { { 1700000000, 123456789 }, { 1700000001, 987654321 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a").c_str(), times, 0), 0);
    struct stat st { };
    ASSERT_EQ(::stat(path("a").c_str(), &st), 0);

    auto const a = fs::stat(path("a")).value();
    EXPECT_EQ(a.mtime_ns, 1700000001987654321);
    EXPECT_EQ(a.id, (fs::FileId { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino) }));
    EXPECT_EQ(fs::stat(path("link")).value().id, a.id);

    ASSERT_TRUE(fs::write_file(path("b"), "54321").has_value());
    ASSERT_EQ(::utimensat(AT_FDCWD, path("b").c_str(), times, 0), 0);
    ASSERT_TRUE(fs::rename(path("b"), path("a")).has_value());
    auto const replaced = fs::stat(path("a")).value();
    EXPECT_EQ(replaced.size, a.size);
    EXPECT_EQ(replaced.mtime_ns, a.mtime_ns);
    EXPECT_NE(replaced.id, a.id) << "same size and time, yet another file";
}

TEST_F(Fs, RemoveDirectoryOnlyWhenEmpty)
{
    ASSERT_TRUE(fs::create_directories(path("d/e")).has_value());
    ASSERT_TRUE(fs::write_file(path("d/e/f"), "x").has_value());
    auto full = fs::remove_directory(path("d/e"));
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(cm::is(full.error(), fs::err_in_the_way())) << full.error().text();
    ASSERT_TRUE(fs::remove(path("d/e/f")).has_value());
    EXPECT_TRUE(fs::remove_directory(path("d/e")).has_value());
    EXPECT_FALSE(fs::stat(path("d/e")).has_value());
}

TEST_F(Fs, CreateDirectoriesMakesTheChainOnce)
{
    ::umask(022);
    ASSERT_TRUE(fs::create_directories(path("x/y/z")).has_value());
    EXPECT_TRUE(fs::stat(path("x/y/z")).value().is_directory);
    EXPECT_EQ(mode_of(path("x/y")), 0755u);
    EXPECT_TRUE(fs::create_directories(path("x/y/z")).has_value()) << "an existing chain is no error";
    EXPECT_TRUE(fs::create_directories(path("x//y/./z/")).has_value());
}

TEST_F(Fs, ErrorsNameTheOperationPathAndSystemMessage)
{
    ASSERT_TRUE(fs::write_file(path("file"), "x").has_value());
    struct Case {
        char const* label;
        cm::Status result;
        std::string text;
        cm::Error const* kind; // the sentinel the error wraps, if any
    };
    Case const cases[] = {
        { "open missing", status_of(fs::open_read(path("none"))),
            "open " + path("none") + ": No such file or directory", &fs::err_not_found() },
        { "stat missing", status_of(fs::stat(path("none"))),
            "stat " + path("none") + ": No such file or directory", &fs::err_not_found() },
        { "directory under a file", fs::create_directories(path("file/sub")),
            "mkdir " + path("file") + ": Not a directory", &fs::err_in_the_way() },
        { "remove missing", fs::remove(path("none")), "remove " + path("none") + ": No such file or directory", &fs::err_not_found() },
        { "rename file over directory", (std::filesystem::create_directory(path("dir")), fs::rename(path("file"), path("dir"))),
            "rename " + path("file") + " " + path("dir") + ": Is a directory", &fs::err_in_the_way() },
        { "create in missing folder", fs::write_file(path("no/such"), "x"),
            "open " + path("no/such") + ": No such file or directory", &fs::err_not_found() },
        { "embedded NUL", fs::write_file(path(std::string("a\0b", 3)), "x"),
            "open " + path(std::string("a\0b", 3)) + ": Invalid argument", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error().text(), c.text);
        for (cm::Error const* kind : { &fs::err_not_found(), &fs::err_in_the_way(), &fs::err_no_permission(), &fs::err_in_use(), &fs::err_disk_full() })
            EXPECT_EQ(cm::is(c.result.error(), *kind), kind == c.kind) << kind->text();
    }
    EXPECT_FALSE(fs::stat(path("a")).has_value()) << "a NUL must not cut the path short";
}

TEST_F(Fs, WriteToFullDeviceFails)
{
    auto f = fs::create("/dev/full").value();
    auto r = f.write(std::string_view("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "write /dev/full: No space left on device");
    EXPECT_TRUE(cm::is(r.error(), fs::err_disk_full())) << "told apart from every other write error";

    auto other = fs::create(path("x")).value();
    ASSERT_TRUE(other.close().has_value());
    auto closed = other.write(std::string_view("x"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_FALSE(cm::is(closed.error(), fs::err_disk_full()));
}

TEST_F(Fs, ResumeReadsFromTheStartThenAppends)
{
    ASSERT_TRUE(fs::write_file(path("parcial"), "abcdef").has_value());
    auto f = fs::open_resume(path("parcial")).value();
    char buffer[16];
    EXPECT_EQ(f.read(buffer).value(), 6u);
    EXPECT_EQ(std::string_view(buffer, 6), "abcdef");
    EXPECT_EQ(f.read(buffer).value(), 0u);
    ASSERT_TRUE(f.write(std::string_view("ghi")).has_value());
    ASSERT_TRUE(f.sync().has_value());
    ASSERT_TRUE(f.close().has_value());
    EXPECT_EQ(read_all(path("parcial")), "abcdefghi");

    auto missing = fs::open_resume(path("nada"));
    ASSERT_FALSE(missing.has_value()) << "never creates the file";
    EXPECT_EQ(missing.error().text(), "open " + path("nada") + ": No such file or directory");
}

TEST_F(Fs, WritesAtOffsetsFromSeveralThreadsThenTruncate)
{
    // Four parts of one file written through one File at once, in no order, over a file that already
    // holds other bytes: what a file fetched in byte ranges does to its temporary.
    ASSERT_TRUE(fs::write_file(path("faixas"), std::string(10, 'x')).has_value());
    auto f = fs::open_resume(path("faixas")).value();
    std::string expected;
    for (char c : std::string_view("abcd"))
        expected += std::string(100000, c);
    std::vector<std::thread> writers;
    std::vector<cm::Status> results(4);
    for (std::size_t i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            auto const part = std::string_view(expected).substr((3 - i) * 100000, 100000);
            for (std::size_t at = 0; at < part.size() && results[i]; at += 4096) {
                auto const piece = part.substr(at, 4096);
                results[i] = f.write_at(static_cast<std::int64_t>((3 - i) * 100000 + at), std::span<char const>(piece.data(), piece.size()));
            }
        });
    }
    for (auto& w : writers)
        w.join();
    for (auto const& r : results)
        EXPECT_TRUE(r.has_value()) << r.error().text();
    // Reads still begin at the first byte: positioned writes move no position.
    char first[4];
    EXPECT_EQ(f.read(first).value(), 4u);
    EXPECT_EQ(std::string_view(first, 4), "aaaa");
    ASSERT_TRUE(f.truncate(150000).has_value());
    ASSERT_TRUE(f.close().has_value());
    EXPECT_EQ(read_all(path("faixas")), expected.substr(0, 150000));

    auto closed = f.write_at(0, std::span<char const>(first, 1));
    EXPECT_FALSE(closed.has_value());
    auto full = fs::create("/dev/full").value();
    auto r = full.write_at(0, std::span<char const>(first, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), fs::err_disk_full())) << r.error().text();
}

TEST_F(Fs, DirectoryFlushAndFreeSpace)
{
    EXPECT_TRUE(fs::sync_directory(m_dir).has_value());
    auto not_dir = fs::sync_directory(path("nada"));
    ASSERT_FALSE(not_dir.has_value());

    struct statvfs st { };
    ASSERT_EQ(::statvfs(m_dir.c_str(), &st), 0);
    auto const expected = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    auto const free = fs::free_space(m_dir);
    ASSERT_TRUE(free.has_value()) << free.error().text();
    // Other programs write to the same volume meanwhile.
    EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 64.0 * 1024 * 1024);
    EXPECT_FALSE(fs::free_space(path("nada")).has_value());
}

TEST_F(Fs, EveryRegularFileUnderAFolderOnce)
{
    ASSERT_TRUE(fs::write_file(path("a"), "").has_value());
    ASSERT_TRUE(fs::create_directories(path("d/e")).has_value());
    ASSERT_TRUE(fs::write_file(path("d/b c"), "").has_value());
    ASSERT_TRUE(fs::write_file(path("d/e/f.baixando"), "").has_value());
    std::filesystem::create_directory_symlink(path("d"), path("link"));
    std::vector<std::string> seen;
    ASSERT_TRUE(fs::for_each_file(m_dir, [&](std::string const& relative) { seen.push_back(relative); }).has_value());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string> { "a", "d/b c", "d/e/f.baixando" })) << "links are not followed";
    EXPECT_FALSE(fs::for_each_file(path("nada"), [](std::string const&) {}).has_value());
}

TEST_F(Fs, LockIsExclusiveAndEndsWithItsHolder)
{
    std::string const lock_path = path("atualizacao.trava");
    {
        auto first = fs::lock_exclusive(lock_path);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        // A second open in the same process is refused too: two runs in one launcher exclude each other.
        auto second = fs::lock_exclusive(lock_path);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(cm::is(second.error(), fs::err_locked())) << second.error().text();
    }
    EXPECT_TRUE(fs::lock_exclusive(lock_path).has_value()) << "closing the file ends the lock";

    // A holder killed outright leaves nothing locked.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = fs::lock_exclusive(lock_path);
        char const c = held ? '1' : '0';
        [[maybe_unused]] auto n = write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    EXPECT_FALSE(fs::lock_exclusive(lock_path).has_value()) << "held by the other process";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(fs::lock_exclusive(lock_path).has_value());
}

}
