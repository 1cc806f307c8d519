/*
 * Exercises cm::platform::fs on a real directory that mkdtemp makes for each test and TearDown
 * removes: writing, reading and positioned I/O, renames, stat identity and nanosecond times,
 * directory creation and removal, the text of each error and which sentinel it wraps, an exclusive
 * lock held across scopes and a forked process, and refusing anything but a regular file. Tests
 * build their cases as tables checked under SCOPED_TRACE, and several rely on POSIX behaviour such
 * as umask, /dev/full, FIFOs and Unix sockets.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <thread>
#include <vector>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = cm::platform::fs;

// Keeps only the error of an Expected of any value type, so results of differing types fit one
// Status column in a case table; a success becomes an empty Status and the value is dropped.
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
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/cm-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    // remove_all deletes the whole tree, including the links, FIFOs and socket nodes the tests
    // plant there.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(std::string const& name) const { return m_dir + "/" + name; }

    std::string read_all(std::string const& p) const
    {
        // Binary mode keeps bytes unchanged; a file that cannot be opened reads as an empty
        // string.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static unsigned mode_of(std::string const& p)
    {
        struct stat st { };
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Only the permission bits are kept, so results compare directly with values like 0644.
        return st.st_mode & 0777;
    }

    std::string m_dir;
};

TEST_F(Fs, WriteReadStatAndRenameOver)
{
    ::umask(022);
    // The umask set just above makes the expected 0644 independent of the environment the tests
    // run in.
    auto file = fs::create(path("a.baixando")).value();
    ASSERT_TRUE(file.write(std::string_view("hello ")).has_value());
    ASSERT_TRUE(file.write(std::string_view("world")).has_value());
    ASSERT_TRUE(file.close().has_value());
    EXPECT_FALSE(file.close().has_value()) << "a second close must not touch another descriptor";
    EXPECT_EQ(mode_of(path("a.baixando")), 0644u);

    auto info = fs::stat(path("a.baixando")).value();
    EXPECT_FALSE(info.is_directory);
    // 11 is the 6 bytes of "hello " plus the 5 of "world".
    EXPECT_EQ(info.size, 11);

    // The longer old content shows the rename replaces a wholesale: no tail of it survives.
    ASSERT_TRUE(fs::write_file(path("a"), "old content that is longer").has_value());
    ASSERT_TRUE(fs::rename(path("a.baixando"), path("a")).has_value());
    EXPECT_EQ(read_all(path("a")), "hello world");
    EXPECT_FALSE(fs::stat(path("a.baixando")).has_value());

    auto in = fs::open_read(path("a")).value();
    // A 4-byte buffer makes the 11 bytes take several reads; a read of 0 ends the loop.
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
    // The second, shorter write leaves no tail of the first.
    ASSERT_TRUE(fs::write_file(path("v"), "1.0\n").has_value());
    EXPECT_EQ(read_all(path("v")), "1.0\n");
    // create on an existing file truncates it to size 0.
    auto f = fs::create(path("v")).value();
    ASSERT_TRUE(f.close().has_value());
    EXPECT_EQ(fs::stat(path("v")).value().size, 0);
}

TEST_F(Fs, StatFollowsLinks)
{
    ASSERT_TRUE(fs::write_file(path("target"), "12345").has_value());
    std::filesystem::create_symlink(path("target"), path("link"));
    // stat follows the link and reports the target's 5 bytes; at a dangling link it fails instead
    // of describing the link.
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
    // The first entry sets the access time and the second the modification time, so mtime_ns must
    // be 1700000001 * 1000000000 + 987654321 = 1700000001987654321.
    struct timespec const times[2] = { { 1700000000, 123456789 }, { 1700000001, 987654321 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a").c_str(), times, 0), 0);
    struct stat st { };
    ASSERT_EQ(::stat(path("a").c_str(), &st), 0);

    auto const a = fs::stat(path("a")).value();
    EXPECT_EQ(a.mtime_ns, 1700000001987654321);
    // The id pairs the device and inode numbers, checked here against what ::stat reports
    // directly.
    EXPECT_EQ(a.id, (fs::FileId { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino) }));
    EXPECT_EQ(fs::stat(path("link")).value().id, a.id);

    // b gets the same 5-byte size and the same times, so after the rename only the id tells the
    // new a from the old.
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
    // A directory still holding a file is refused with err_in_the_way; once the file is gone the
    // same call succeeds.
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
    // With umask 022 each directory in the chain, checked here on x/y, gets mode 0755.
    EXPECT_EQ(mode_of(path("x/y")), 0755u);
    EXPECT_TRUE(fs::create_directories(path("x/y/z")).has_value()) << "an existing chain is no error";
    // Repeated slashes, a dot and a trailing slash still name the same existing chain.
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
    // Initializers run in order, so the comma expression in the rename case makes dir before
    // fs::rename is called.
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
        // Each error must wrap exactly the sentinel its case names and none of the others; a null
        // kind, as for the embedded NUL, means it wraps none.
        for (cm::Error const* kind : { &fs::err_not_found(), &fs::err_in_the_way(), &fs::err_no_permission(), &fs::err_in_use(), &fs::err_disk_full() })
            EXPECT_EQ(cm::is(c.result.error(), *kind), kind == c.kind) << kind->text();
    }
    // Had the path been cut at the NUL, write_file would have made a file named a.
    EXPECT_FALSE(fs::stat(path("a")).has_value()) << "a NUL must not cut the path short";
}

TEST_F(Fs, WriteToFullDeviceFails)
{
    // Opened as it is: `create` would put a new file in the device's place.
    auto f = fs::open_append("/dev/full").value();
    auto r = f.write(std::string_view("x"));
    ASSERT_FALSE(r.has_value());
    // /dev/full fails every write with ENOSPC, whose system message follows the operation and
    // path.
    EXPECT_EQ(r.error().text(), "write /dev/full: No space left on device");
    EXPECT_TRUE(cm::is(r.error(), fs::err_disk_full())) << "told apart from every other write error";

    auto other = fs::create(path("x")).value();
    ASSERT_TRUE(other.close().has_value());
    // A write on a closed file fails too, but is not classed as disk full.
    auto closed = other.write(std::string_view("x"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_FALSE(cm::is(closed.error(), fs::err_disk_full()));
}

TEST_F(Fs, ResumeReadsFromTheStartThenAppends)
{
    ASSERT_TRUE(fs::write_file(path("parcial"), "abcdef").has_value());
    auto f = fs::open_resume(path("parcial")).value();
    char buffer[16];
    // Reading starts at byte 0 of the existing content: 6 bytes, then 0 at the end.
    EXPECT_EQ(f.read(buffer).value(), 6u);
    EXPECT_EQ(std::string_view(buffer, 6), "abcdef");
    EXPECT_EQ(f.read(buffer).value(), 0u);
    // After reading to the end, the write lands after the existing bytes.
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
    // Thread i writes part 3 - i, so the parts start in reverse order of the threads: thread 1
    // writes 'c' at bytes 200000 to 299999, and thread 3 writes 'a' from byte 0 over the 10 'x'
    // bytes already there.
    for (std::size_t i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            auto const part = std::string_view(expected).substr((3 - i) * 100000, 100000);
            // results[i] starts as a success, so the loop runs until the part is done or a write
            // fails. The last piece of each part is shorter: at 98304 only 1696 bytes remain.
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
    // Truncating to 150000 keeps all 100000 'a' bytes and the first 50000 'b' bytes.
    ASSERT_TRUE(f.truncate(150000).has_value());
    ASSERT_TRUE(f.close().has_value());
    EXPECT_EQ(read_all(path("faixas")), expected.substr(0, 150000));

    auto closed = f.write_at(0, std::span<char const>(first, 1));
    EXPECT_FALSE(closed.has_value());
    auto full = fs::open_append("/dev/full").value();
    auto r = full.write_at(0, std::span<char const>(first, 1));
    ASSERT_FALSE(r.has_value());
    // Positioned writes classify a full device the same way plain writes do.
    EXPECT_TRUE(cm::is(r.error(), fs::err_disk_full())) << r.error().text();
}

TEST_F(Fs, DirectoryFlushAndFreeSpace)
{
    EXPECT_TRUE(fs::sync_directory(m_dir).has_value());
    auto not_dir = fs::sync_directory(path("nada"));
    ASSERT_FALSE(not_dir.has_value());

    struct statvfs st { };
    ASSERT_EQ(::statvfs(m_dir.c_str(), &st), 0);
    // Free space is the blocks available to unprivileged users times the fragment size, the same
    // product free_space is compared against.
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
    // A link to d inside the folder would yield d's files a second time under link/ if links were
    // followed.
    std::filesystem::create_directory_symlink(path("d"), path("link"));
    std::vector<std::string> seen;
    // Paths come relative to the folder with / between parts; empty files and names with spaces
    // are included.
    ASSERT_TRUE(fs::for_each_file(m_dir, [&](std::string const& relative) { seen.push_back(relative); }).has_value());
    // Visit order is not fixed, so the names are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string> { "a", "d/b c", "d/e/f.baixando" })) << "links are not followed";
    // A folder that does not exist is an error, not an empty walk.
    EXPECT_FALSE(fs::for_each_file(path("nada"), [](std::string const&) {}).has_value());
}

TEST_F(Fs, LockIsExclusiveAndEndsWithItsHolder)
{
    std::string const lock_path = path("atualizacao.trava");
    {
        // first lives until the end of this block, which is what releases the lock before the next
        // check.
        auto first = fs::lock_exclusive(lock_path);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        // A second open in the same process is refused too: two runs in one launcher exclude each other.
        auto second = fs::lock_exclusive(lock_path);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(cm::is(second.error(), fs::err_locked())) << second.error().text();
    }
    // The lock taken here belongs to a temporary and ends with this statement, leaving the file
    // free for the child.
    EXPECT_TRUE(fs::lock_exclusive(lock_path).has_value()) << "closing the file ends the lock";

    // A holder killed outright leaves nothing locked.
    int ready[2];
    // The child writes one byte through the pipe once it has tried the lock, '1' if it holds it,
    // so the parent never checks before the child is ready.
    ASSERT_EQ(pipe(ready), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = fs::lock_exclusive(lock_path);
        char const c = held ? '1' : '0';
        [[maybe_unused]] auto n = write(ready[1], &c, 1);
        // pause keeps the child, and with it the lock, alive until the SIGKILL below.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    EXPECT_FALSE(fs::lock_exclusive(lock_path).has_value()) << "held by the other process";
    kill(child, SIGKILL);
    // waitpid makes sure the child is gone, and its lock with it, before the last check.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(fs::lock_exclusive(lock_path).has_value());
}

// Only a regular file of its own is opened to be read or resumed. Everything else is refused before a
// byte is read, and at once: a FIFO never makes the open wait for a writer, a link is never followed
// (whatever it names), a device is never read.
TEST_F(Fs, OnlyARegularFileIsOpenedToReadOrResume)
{
    ASSERT_TRUE(fs::write_file(path("regular"), "12345").has_value());
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(path("dir"));
    std::filesystem::create_symlink(path("regular"), path("link-to-regular"));
    std::filesystem::create_symlink(path("fifo"), path("link-to-fifo"));
    std::filesystem::create_symlink("/dev/zero", path("link-to-zero"));
    std::filesystem::create_symlink(path("missing"), path("dangling"));
    // A socket bound at a path leaves its node there.
    int const sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string const socket_path = path("socket");
    // The path must fit sun_path with room left for its terminating zero, which the zeroed address
    // supplies.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ::close(sock);

    struct Case {
        char const* name;
        char const* refusal;      // after "open <path>: "; empty for a file that opens
        bool stat_is_regular;     // what stat says of the path itself
        bool stat_finds_anything; // stat follows links: a dangling one is nothing
    };
    Case const cases[] = {
        { "regular", "", true, true },
        { "link-to-regular", "a symbolic link, not a regular file", false, true },
        { "fifo", "a FIFO, not a regular file", false, true },
        { "link-to-fifo", "a symbolic link, not a regular file", false, true },
        { "link-to-zero", "a symbolic link, not a regular file", false, true },
        { "dir", "a directory, not a regular file", false, true },
        { "socket", "a socket, not a regular file", false, true },
        { "dangling", "a symbolic link, not a regular file", false, false },
    };
    // Both openers share one signature, so each case is checked through open_read and open_resume
    // alike.
    std::pair<char const*, cm::Expected<fs::File> (*)(std::string const&)> const opens[] = { { "read", fs::open_read }, { "resume", fs::open_resume } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const p = path(c.name);
        for (auto const& [how, open] : opens) {
            SCOPED_TRACE(how);
            auto const opened = open(p);
            // An empty refusal marks the one case expected to open.
            if (*c.refusal == '\0') {
                ASSERT_TRUE(opened.has_value()) << opened.error().text();
                continue;
            }
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().text(), "open " + p + ": " + c.refusal);
            EXPECT_TRUE(cm::is(opened.error(), fs::err_not_regular()));
        }
        // is_regular is checked against the path itself, so only the plain file counts, while a
        // dangling link gives no result at all.
        auto info = fs::stat(p);
        ASSERT_EQ(info.has_value(), c.stat_finds_anything);
        if (info) {
            EXPECT_EQ(info->is_regular, c.stat_is_regular);
        }
    }
    // Both opens of the regular file succeeded above, so its content shows open_resume did not
    // truncate.
    EXPECT_EQ(read_all(path("regular")), "12345") << "a resume opens without truncating";
    auto missing = fs::open_read(path("missing"));
    ASSERT_FALSE(missing.has_value());
    // A path where nothing exists gives err_not_found rather than err_not_regular.
    EXPECT_TRUE(cm::is(missing.error(), fs::err_not_found())) << "nothing there is not a file in the way";
}

// A file that grows while it is read ends, for its reader, where it ended when it was opened.
TEST_F(Fs, ReadsEndAtTheSizeTheFileHadWhenOpened)
{
    ASSERT_TRUE(fs::write_file(path("f"), "abc").has_value());
    auto reader = fs::open_read(path("f")).value();
    auto resumed = fs::open_resume(path("f")).value();
    {
        // Five bytes are appended through a separate stream after both files were opened at 3
        // bytes.
        std::ofstream more(path("f"), std::ios::binary | std::ios::app);
        more << "defgh";
    }
    for (auto* file : { &reader, &resumed }) {
        char buffer[16];
        std::string got;
        for (;;) {
            // Reads stop at the 3 bytes present at open, not the 8 now on disk.
            std::size_t const n = file->read(buffer).value();
            if (n == 0)
                break;
            got.append(buffer, n);
        }
        EXPECT_EQ(got, "abc");
        char one[2];
        // read_at fills the whole 2-byte buffer from offset 1, giving bytes 1 and 2.
        EXPECT_TRUE(file->read_at(1, one).has_value());
        EXPECT_EQ(std::string_view(one, 2), "bc");
        auto past = file->read_at(2, one);
        ASSERT_FALSE(past.has_value());
        // Offset 2 plus 2 bytes needs the file to reach byte 4, past the 3 it had when opened, so
        // the call fails rather than returning a short read.
        EXPECT_EQ(past.error().text(), "read " + path("f") + ": the file ends before byte 4");
    }
}

// `create` puts a new regular file where anything but a directory stood: a link goes itself, and the
// file it named, like another name of the same file, keeps its content. A rename replaces a link or a
// FIFO itself, as the commit phase needs.
TEST_F(Fs, CreateAndRenameReplaceWhatStandsThereNeverWhatItNames)
{
    std::string const outside = path("outside");
    struct Case {
        char const* label;
        // plant puts one kind of thing at the target path before each write method runs.
        std::function<void(std::string const&)> plant;
    };
    Case const cases[] = {
        { "nothing", [](std::string const&) {} },
        { "a regular file", [](std::string const& at) { std::ofstream(at) << "old"; } },
        { "a link to a file", [&](std::string const& at) { std::filesystem::create_symlink(outside, at); } },
        { "a dangling link", [&](std::string const& at) { std::filesystem::create_symlink(path("missing"), at); } },
        { "another name of a file", [&](std::string const& at) { std::filesystem::create_hard_link(outside, at); } },
        { "a link to /dev/null", [](std::string const& at) { std::filesystem::create_symlink("/dev/null", at); } },
        { "a FIFO", [](std::string const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // outside is reset for each case so a write that followed a link or hard link would show
        // up as changed content.
        std::ofstream(outside, std::ios::trunc) << "not ours";
        for (auto const& [how, write] : std::initializer_list<std::pair<char const*, std::function<cm::Status(std::string const&)>>> {
                 { "create", [](std::string const& at) -> cm::Status {
                      auto file = fs::create(at);
                      if (!file)
                          return cm::fail(file.error());
                      if (auto written = file->write(std::string_view("new")); !written)
                          return written;
                      return file->close();
                  } },
                 { "write_file", [](std::string const& at) { return fs::write_file(at, "new"); } }, { "rename", [&](std::string const& at) {
                                                                                                         // staged is written anew each time because the
                                                                                                         // rename consumes it.
                                                                                                         std::ofstream(path("staged")) << "new";
                                                                                                         return fs::rename(path("staged"), at);
                                                                                                     } } }) {
            SCOPED_TRACE(how);
            std::string const at = path("target");
            // remove takes away the previous round's file, or a link itself, so each plant starts
            // from an empty name.
            std::filesystem::remove(at);
            c.plant(at);
            auto done = write(at);
            ASSERT_TRUE(done.has_value()) << done.error().text();
            // symlink_status does not follow links, so this checks that the name itself is now a
            // regular file.
            EXPECT_EQ(std::filesystem::symlink_status(at).type(), std::filesystem::file_type::regular);
            EXPECT_EQ(read_all(at), "new");
            // Content reached through the planted link or the other name must be untouched.
            EXPECT_EQ(read_all(outside), "not ours");
        }
    }
    std::filesystem::create_directory(path("dir"));
    auto in_the_way = fs::create(path("dir"));
    ASSERT_FALSE(in_the_way.has_value());
    // A directory stays in the way: the error names the remove step create takes before making the
    // file.
    EXPECT_EQ(in_the_way.error().text(), "remove " + path("dir") + ": Is a directory");
}

}
