#include "platform/fs.h"

#include "core/format.h"

#include <algorithm>
#include <utility>

// The parts of File, and of what is built on it, that every system shares; each system's fs.cpp has
// the calls on its handles.
namespace cm::platform::fs {

File::~File()
{
    if (m_handle != k_closed)
        close_handle(m_handle);
}

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, k_closed))
    , m_path(std::move(other.m_path))
    , m_size_at_open(other.m_size_at_open)
    , m_read(other.m_read)
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_handle != k_closed)
            close_handle(m_handle);
        m_handle = std::exchange(other.m_handle, k_closed);
        m_path = std::move(other.m_path);
        m_size_at_open = other.m_size_at_open;
        m_read = other.m_read;
    }
    return *this;
}

// A file read while something else writes to it, or one that never ends, must not hold its reader
// for longer than the bytes it had when it was looked at.
Expected<std::size_t> File::read(std::span<char> buffer)
{
    if (m_size_at_open != k_unbounded && is_open()) {
        std::int64_t const left = std::max<std::int64_t>(m_size_at_open - m_read, 0);
        buffer = buffer.first(static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size()))));
        if (buffer.empty())
            return std::size_t { 0 };
    }
    std::size_t const n = TRY(read_some(buffer));
    m_read += static_cast<std::int64_t>(n);
    return n;
}

Status File::read_at(std::int64_t offset, std::span<char> buffer)
{
    if (m_size_at_open != k_unbounded && is_open() && (offset < 0 || static_cast<std::int64_t>(buffer.size()) > m_size_at_open - offset))
        return fail(format("read %s: the file ends before byte %d", m_path, offset + static_cast<std::int64_t>(buffer.size())));
    return read_exactly_at(offset, buffer);
}

Status write_file(std::string const& path, std::string_view data)
{
    auto file = TRY(create(path));
    TRY(file.write(data));
    return file.close();
}

}
