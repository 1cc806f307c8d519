#include "platform/fs.h"

#include "core/format.h"
#include "core/scope_guard.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cm::platform::fs {

namespace {

Error system_error(std::string_view op, std::string const& path, int code)
{
    std::string text = format("%s %s: %s", op, path, std::strerror(code));
    if (code == ENOSPC || code == EDQUOT)
        return Error::wrapping(std::move(text), err_disk_full());
    if (code == ENOENT)
        return Error::wrapping(std::move(text), err_not_found());
    if (code == EACCES || code == EPERM || code == EROFS)
        return Error::wrapping(std::move(text), err_no_permission());
    if (code == EISDIR || code == ENOTDIR || code == EEXIST || code == ENOTEMPTY)
        return Error::wrapping(std::move(text), err_in_the_way());
    // Linux reports no file as busy for writing or renaming; ETXTBSY is the one case it does.
    if (code == ETXTBSY)
        return Error::wrapping(std::move(text), err_in_use());
    return Error(std::move(text));
}

// The system would silently stop a path at its first NUL byte and act on another file.
bool has_nul(std::string const& path) { return path.find('\0') != std::string::npos; }

Expected<int> open_path(std::string_view op, std::string const& path, int flags, mode_t mode)
{
    if (has_nul(path))
        return fail(system_error(op, path, EINVAL));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(system_error(op, path, errno));
    return fd;
}

// What a mode that is not a regular file's stands for, in an error.
char const* kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

Error not_regular(std::string const& path, mode_t mode)
{
    return Error::wrapping(format("open %s: %s, not a regular file", path, kind_of(mode)), err_not_regular());
}

// An open regular file and the size it had when it was opened.
struct OpenRegular {
    int fd = -1;
    std::int64_t size = 0;
};

// Opens the regular file at `path` with `flags`, and nothing else. The path is looked at first, so that
// a FIFO or a device is never even opened; what was opened is looked at again, since something else may
// have taken the path's place meanwhile. A final link is not followed, and a FIFO that appears there
// does not make the open wait for a writer.
Expected<OpenRegular> open_regular(std::string const& path, int flags)
{
    if (has_nul(path))
        return fail(system_error("open", path, EINVAL));
    struct ::stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return fail(system_error("open", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail(not_regular(path, st.st_mode));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP)
        return fail(not_regular(path, S_IFLNK));
    if (fd < 0)
        return fail(system_error("open", path, errno));
    ArmedScopeGuard close_fd([fd] { ::close(fd); });
    if (::fstat(fd, &st) != 0)
        return fail(system_error("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail(not_regular(path, st.st_mode));
    // Non-blocking only kept the open from waiting; it means nothing to a regular file's reads.
    int const status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return fail(system_error("fcntl", path, errno));
    close_fd.disarm();
    return OpenRegular { fd, static_cast<std::int64_t>(st.st_size) };
}

}

Expected<Info> stat(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("stat", path, EINVAL));
    struct ::stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return fail(system_error("stat", path, errno));
    bool const is_regular = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
        return fail(system_error("stat", path, errno));
    Info out;
    out.is_directory = S_ISDIR(st.st_mode);
    out.is_regular = is_regular;
    out.size = static_cast<std::int64_t>(st.st_size);
    out.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.id = FileId { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino) };
    return out;
}

Status create_directories(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("mkdir", path, EINVAL));
    // Most calls find the folder there already (one per file of a release): one look says so.
    if (struct ::stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {};
    // Walk down from the top, creating what is missing; a part that already exists must be a directory.
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        std::string const part = path.substr(0, end);
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0755) == 0)
            continue;
        int const code = errno;
        struct ::stat st { };
        if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return fail(system_error("mkdir", part, code == EEXIST ? ENOTDIR : code));
    }
    return {};
}

void File::close_handle(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }

Expected<std::size_t> File::read_some(std::span<char> buffer)
{
    if (m_handle == k_closed)
        return fail(system_error("read", m_path, EBADF));
    for (;;) {
        ssize_t const n = ::read(static_cast<int>(m_handle), buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(system_error("read", m_path, errno));
    }
}

Status File::read_exactly_at(std::int64_t offset, std::span<char> buffer)
{
    if (m_handle == k_closed)
        return fail(system_error("read", m_path, EBADF));
    while (!buffer.empty()) {
        ssize_t const n = ::pread(static_cast<int>(m_handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(system_error("read", m_path, errno));
        if (n == 0)
            return fail(format("read %s: the file ends before byte %d", m_path, offset + static_cast<std::int64_t>(buffer.size())));
        buffer = buffer.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Status File::write(std::span<char const> data)
{
    if (m_handle == k_closed)
        return fail(system_error("write", m_path, EBADF));
    while (!data.empty()) {
        ssize_t const n = ::write(static_cast<int>(m_handle), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error("write", m_path, errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status File::write_at(std::int64_t offset, std::span<char const> data)
{
    if (m_handle == k_closed)
        return fail(system_error("write", m_path, EBADF));
    while (!data.empty()) {
        ssize_t const n = ::pwrite(static_cast<int>(m_handle), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error("write", m_path, errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Status File::truncate(std::int64_t size)
{
    if (m_handle == k_closed)
        return fail(system_error("truncate", m_path, EBADF));
    int rc;
    do {
        rc = ::ftruncate(static_cast<int>(m_handle), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail(system_error("truncate", m_path, errno));
    return {};
}

Status File::sync()
{
    if (m_handle == k_closed)
        return fail(system_error("fsync", m_path, EBADF));
    if (::fsync(static_cast<int>(m_handle)) != 0)
        return fail(system_error("fsync", m_path, errno));
    return {};
}

Status File::close()
{
    if (m_handle == k_closed)
        return fail(system_error("close", m_path, EBADF));
    int const fd = static_cast<int>(std::exchange(m_handle, k_closed));
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(system_error("close", m_path, errno));
    return {};
}

Expected<File> open_read(std::string const& path)
{
    auto const opened = TRY(open_regular(path, O_RDONLY));
    return File(opened.fd, path, opened.size);
}

Expected<File> create(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("open", path, EINVAL));
    // unlink removes a link itself, and refuses a directory.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(system_error("remove", path, errno));
    int const fd = TRY(open_path("open", path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    return File(fd, path);
}

Expected<File> open_append(std::string const& path)
{
    int const fd = TRY(open_path("open", path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    return File(fd, path);
}

Expected<File> open_resume(std::string const& path)
{
    auto const opened = TRY(open_regular(path, O_RDWR));
    return File(opened.fd, path, opened.size);
}

Expected<File> lock_exclusive(std::string const& path)
{
    int const fd = TRY(open_path("open", path, O_RDWR | O_CREAT, 0644));
    File file(fd, path);
    // flock belongs to the open file, so two opens in one process exclude each other as two processes
    // do, and the kernel drops it with the last descriptor.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int const code = errno;
        if (code == EWOULDBLOCK)
            return fail(Error::wrapping(format("lock %s: %s", path, std::strerror(code)), err_locked()));
        return fail(system_error("lock", path, code));
    }
    return file;
}

Status rename(std::string const& from, std::string const& to)
{
    if (has_nul(from) || has_nul(to))
        return fail(errorf("rename %s %s: %s", from, to, std::strerror(EINVAL)));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(system_error("rename", from + " " + to, errno));
    return {};
}

Status sync_directory(std::string const& path)
{
    int const fd = TRY(open_path("open", path, O_RDONLY | O_DIRECTORY, 0));
    ScopeGuard close_fd([fd] { ::close(fd); });
    // Some file systems refuse fsync on a directory; they keep directory entries in order on their own.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail(system_error("fsync", path, errno));
    return {};
}

Expected<std::int64_t> free_space(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("statvfs", path, EINVAL));
    struct ::statvfs st { };
    if (::statvfs(path.c_str(), &st) != 0)
        return fail(system_error("statvfs", path, errno));
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

namespace {

using Visit = std::function<void(std::string const&)>;

// Gives every regular file to `visit` and every directory to `visit_directory` (after its content).
Status walk(std::string const& root, std::string const& relative, Visit const& visit, Visit const& visit_directory)
{
    std::string const dir_path = relative.empty() ? root : root + "/" + relative;
    int const fd = TRY(open_path("opendir", dir_path, O_RDONLY | O_DIRECTORY, 0));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int const code = errno;
        ::close(fd);
        return fail(system_error("opendir", dir_path, code));
    }
    std::vector<std::string> subdirectories;
    {
        ScopeGuard close_dir([dir] { ::closedir(dir); });
        while (dirent* entry = ::readdir(dir)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string const child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct ::stat st { };
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                                                          : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                subdirectories.push_back(child);
            else if (type == DT_REG && visit)
                visit(child);
        }
    }
    // One directory open at a time, however deep the tree.
    for (auto const& sub : subdirectories) {
        TRY(walk(root, sub, visit, visit_directory));
        if (visit_directory)
            visit_directory(sub);
    }
    return {};
}

}

Status for_each_file(std::string const& root, std::function<void(std::string const&)> const& visit)
{
    return walk(root, "", visit, nullptr);
}

Status for_each_directory(std::string const& root, std::function<void(std::string const&)> const& visit)
{
    return walk(root, "", nullptr, visit);
}

namespace {

// `call` (unlink, rmdir) on `path`, its failure named `op`.
Status remove_entry(std::string_view op, std::string const& path, int (*call)(char const*))
{
    if (has_nul(path))
        return fail(system_error(op, path, EINVAL));
    if (call(path.c_str()) != 0)
        return fail(system_error(op, path, errno));
    return {};
}

}

Status remove(std::string const& path) { return remove_entry("remove", path, ::unlink); }

Status remove_directory(std::string const& path) { return remove_entry("rmdir", path, ::rmdir); }

}
