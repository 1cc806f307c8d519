#include "platform/fs.h"

#include "core/format.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cm::platform::fs {

namespace {

Error system_error(std::string_view op, std::string const& path, int code)
{
    return errorf("%s %s: %s", op, path, std::strerror(code));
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

}

Expected<Info> stat(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("stat", path, EINVAL));
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(system_error("stat", path, errno));
    return Info { S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size) };
}

Status create_directories(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("mkdir", path, EINVAL));
    // Walk down from the top, creating what is missing; a part that already exists must be a directory.
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        std::string const part = path.substr(0, end);
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0755) == 0)
            continue;
        int const code = errno;
        struct ::stat st {};
        if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return fail(system_error("mkdir", part, code == EEXIST ? ENOTDIR : code));
    }
    return {};
}

File::~File()
{
    if (m_handle != k_closed)
        ::close(static_cast<int>(m_handle));
}

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, k_closed))
    , m_path(std::move(other.m_path))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_handle != k_closed)
            ::close(static_cast<int>(m_handle));
        m_handle = std::exchange(other.m_handle, k_closed);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Expected<std::size_t> File::read(std::span<char> buffer)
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
    int const fd = TRY(open_path("open", path, O_RDONLY, 0));
    return File(fd, path);
}

Expected<File> create(std::string const& path)
{
    int const fd = TRY(open_path("open", path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return File(fd, path);
}

Expected<File> open_append(std::string const& path)
{
    int const fd = TRY(open_path("open", path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    return File(fd, path);
}

Status rename(std::string const& from, std::string const& to)
{
    if (has_nul(from) || has_nul(to))
        return fail(errorf("rename %s %s: %s", from, to, std::strerror(EINVAL)));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(errorf("rename %s %s: %s", from, to, std::strerror(errno)));
    return {};
}

Status remove(std::string const& path)
{
    if (has_nul(path))
        return fail(system_error("remove", path, EINVAL));
    if (::unlink(path.c_str()) != 0)
        return fail(system_error("remove", path, errno));
    return {};
}

Status write_file(std::string const& path, std::string_view data)
{
    auto file = TRY(create(path));
    TRY(file.write(data));
    return file.close();
}

}
