#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The few file operations the updater needs, on native paths. Errors carry the operation, the path and
// the system's own message. On Windows the paths are UTF-8 and may be longer than 260 characters.
namespace cm::platform::fs {

struct Info {
    bool is_directory = false;
    std::int64_t size = 0;
};

// Information about `path`, following symbolic links.
Expected<Info> stat(std::string const& path);

// Creates `path` and every missing directory above it (permission bits 0755). An existing directory is
// no error.
Status create_directories(std::string const& path);

// An open file, closed when destroyed. `close` reports what the system says about closing it (a write
// that could not be completed shows up here).
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;

    // Reads up to buffer.size() bytes; 0 only at the end of the file.
    Expected<std::size_t> read(std::span<char> buffer);

    // Writes all of `data`.
    Status write(std::span<char const> data);
    Status write(std::string_view data) { return write(std::span<char const>(data.data(), data.size())); }

    Status close();
    bool is_open() const { return m_handle != k_closed; }

private:
    static constexpr std::intptr_t k_closed = -1;
    File(std::intptr_t handle, std::string path)
        : m_handle(handle)
        , m_path(std::move(path))
    {
    }
    friend Expected<File> open_read(std::string const& path);
    friend Expected<File> create(std::string const& path);
    friend Expected<File> open_append(std::string const& path);

    std::intptr_t m_handle = k_closed; // a file descriptor or a system handle
    std::string m_path;
};

// Opens an existing file for reading.
Expected<File> open_read(std::string const& path);

// Opens for writing only, creating the file (permission bits 0644) or truncating it.
Expected<File> create(std::string const& path);

// Opens for writing at the end, creating the file (0644) when it is missing. Every write lands at the
// end even when another process appends too, and the file may be renamed or removed while it is open.
Expected<File> open_append(std::string const& path);

// Renames `from` to `to`, replacing a file that exists at `to`.
Status rename(std::string const& from, std::string const& to);

// Removes a file.
Status remove(std::string const& path);

// Creates or truncates `path` (0644), writes `data` and closes it.
Status write_file(std::string const& path, std::string_view data);

}
