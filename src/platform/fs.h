#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// The few file operations the updater needs, on native paths. Errors carry the operation, the path and
// the system's own message. On Windows the paths are UTF-8 and may be longer than 260 characters.
namespace cm::platform::fs {

// The volume is full, or the user's quota on it is used up (ENOSPC, EDQUOT; ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED). The errors of writes and flushes that fail so
// wrap it, with the system's own message as their text.
Error const& err_disk_full();

// Another open file holds the lock that `lock_exclusive` asked for.
Error const& err_locked();

// Nothing exists at the path, or a directory above it is missing (ENOENT; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND). The errors of operations that fail so wrap it, with the system's own message
// as their text.
Error const& err_not_found();

// The game's user may not write there, or the folder or its volume is read-only (EACCES, EPERM, EROFS;
// ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT).
Error const& err_no_permission();

// Something else stands where the path goes: a directory where a file goes, a file where a directory
// goes (EISDIR, ENOTDIR, EEXIST, ENOTEMPTY; ERROR_DIRECTORY, ERROR_DIR_NOT_EMPTY, ERROR_ALREADY_EXISTS).
Error const& err_in_the_way();

// What stands at the path is not a regular file of its own: a symbolic link or junction (whatever it
// names), a FIFO, a device, a socket or a directory. `open_read` and `open_resume` refuse it so.
Error const& err_not_regular();

// Another program holds the file open (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, and
// ERROR_ACCESS_DENIED when a rename replaces a file).
Error const& err_in_use();

// Which of the sentinels above a Windows system error code stands for, or nullptr. `renaming` says the
// code came from replacing a file by a rename, where Windows reports an open file as access denied.
// A plain mapping, so that every host tests it.
Error const* win32_error_kind(std::uint32_t code, bool renaming);

// Which file a path names: two paths with equal identities name one file, and a file that was replaced
// (even by one of the same size and time) has another. Device and inode number (st_dev, st_ino); on
// Windows the volume serial number and the file index (GetFileInformationByHandle).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(FileId const&) const = default;
};

struct Info {
    bool is_directory = false;
    // The path itself is a regular file: not a symbolic link or junction (even to a regular file), nor
    // a FIFO, a device, a socket or a directory. Only such a file is ever read or resumed.
    bool is_regular = false;
    std::int64_t size = 0;
    // The bytes the file takes on the disk: less than `size` where it has holes, a little more where
    // its last block is not full (st_blocks × 512; on a compressing file system, fewer than were
    // written). On Windows, where a file written past its end is filled rather than left with holes,
    // its size.
    std::int64_t allocated = 0;
    // Last modification, in nanoseconds since 1970-01-01 UTC, at the file system's own resolution
    // (st_mtim; ftLastWriteTime, in steps of 100 ns).
    std::int64_t mtime_ns = 0;
    FileId id;
};

// Information about `path`, following symbolic links; `is_regular` alone describes the path itself.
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

    // Reads up to buffer.size() bytes; 0 only at the end of the file. A file opened by `open_read` or
    // `open_resume` ends, for these reads, at the size it had when it was opened, however it grows.
    Expected<std::size_t> read(std::span<char> buffer);

    // Reads exactly buffer.size() bytes starting at byte `offset`, without moving the position that
    // `read` uses (pread; ReadFile with an offset). A file that ends before is an error, and so is a
    // read past the size the file had when it was opened.
    Status read_at(std::int64_t offset, std::span<char> buffer);

    // Writes all of `data`.
    Status write(std::span<char const> data);
    Status write(std::string_view data) { return write(std::span<char const>(data.data(), data.size())); }

    // Writes all of `data` at byte `offset`, without moving the position that `read` and `write` use.
    // Several threads may write disjoint parts of one file through the same File at once (pwrite;
    // WriteFile at an offset); while they do, `read` and `write` must wait, since on Windows each call
    // puts the position back only once it is done.
    Status write_at(std::int64_t offset, std::span<char const> data);

    // Cuts the file to `size` bytes (ftruncate; SetFileInformationByHandle with the end of file).
    Status truncate(std::int64_t size);

    // Hands everything written so far to the disk (fsync; FlushFileBuffers), so that it survives a
    // power cut once this returns.
    Status sync();

    Status close();
    bool is_open() const { return m_handle != k_closed; }

private:
    static constexpr std::intptr_t k_closed = -1;
    static constexpr std::int64_t k_unbounded = -1;
    // Releases an open handle without a word: for the destructor and a move over an open file.
    static void close_handle(std::intptr_t handle) noexcept;
    File(std::intptr_t handle, std::string path, std::int64_t size_at_open = k_unbounded)
        : m_handle(handle)
        , m_path(std::move(path))
        , m_size_at_open(size_at_open)
    {
    }
    // The system's reads, which `read` and `read_at` bound.
    Expected<std::size_t> read_some(std::span<char> buffer);
    Status read_exactly_at(std::int64_t offset, std::span<char> buffer);

    friend Expected<File> open_read(std::string const& path);
    friend Expected<File> create(std::string const& path);
    friend Expected<File> open_append(std::string const& path);
    friend Expected<File> open_resume(std::string const& path);
    friend Expected<File> lock_exclusive(std::string const& path);

    std::intptr_t m_handle = k_closed; // a file descriptor or a system handle
    std::string m_path;
    std::int64_t m_size_at_open = k_unbounded; // where reads end, for a file opened to be read
    std::int64_t m_read = 0;                   // bytes `read` has given
};

// Opens an existing regular file for reading. Anything else at the path is refused with an error that
// wraps err_not_regular(), without being read, and a FIFO or device without being waited for: a
// symbolic link or junction (never followed, whatever it names), a FIFO, a device, a socket, a
// directory (O_NOFOLLOW and O_NONBLOCK, then fstat of what was opened; FILE_FLAG_OPEN_REPARSE_POINT,
// then the attributes and type of what was opened).
Expected<File> open_read(std::string const& path);

// Creates `path` anew for writing only (permission bits 0644): whatever stands there that is not a
// directory is removed first (a link itself, never what it names), and the new file is created
// exclusively, without following a link that appears meanwhile (O_CREAT|O_EXCL|O_NOFOLLOW; CREATE_NEW
// without following reparse points, shared for reading only). Whatever still holds the old file open
// writes into that removed file, never into this one.
Expected<File> create(std::string const& path);

// Opens for writing at the end, creating the file (0644) when it is missing. Every write lands at the
// end even when another process appends too, and the file may be renamed or removed while it is open.
Expected<File> open_append(std::string const& path);

// Opens an existing regular file for reading and writing without truncating it; anything else is
// refused as `open_read` refuses it. Reads start at its first byte; once they have reached the end,
// writes add to it.
Expected<File> open_resume(std::string const& path);

// Opens `path` (created when missing, 0644) and takes an exclusive lock on it without waiting; fails
// with an error that wraps err_locked() when another open file holds it. The lock is the open file's:
// it ends when the File is closed or destroyed, or when the process dies in any way, so a crash never
// leaves it taken (flock; LockFileEx).
Expected<File> lock_exclusive(std::string const& path);

// Renames `from` to `to`, replacing a file that exists at `to`. On Windows the call returns only once
// the rename is on the disk (MOVEFILE_WRITE_THROUGH); elsewhere `sync_directory` of the folder does that.
Status rename(std::string const& from, std::string const& to);

// Hands the entries of the directory `path` to the disk, so that renames and creations in it survive a
// power cut (fsync of the directory). Windows has no such call for a directory and needs none after
// `rename`: there it does nothing.
Status sync_directory(std::string const& path);

// The bytes that the current user may still write on the volume that holds `path` (statvfs's f_bavail;
// GetDiskFreeSpaceExW's caller-available bytes, which count quotas).
Expected<std::int64_t> free_space(std::string const& path);

// Calls `visit` with the path of every regular file under the directory `root`, relative to it with
// "/" between the parts, in no particular order. Symbolic links and junctions are not followed. A
// directory that cannot be read ends the walk with its error.
Status for_each_file(std::string const& root, std::function<void(std::string const&)> const& visit);

// Calls `visit` with the path of every directory under the directory `root` (not `root` itself),
// relative to it as for_each_file gives files, each one after every directory inside it. Symbolic
// links and junctions are not followed, nor given.
Status for_each_directory(std::string const& root, std::function<void(std::string const&)> const& visit);

// Removes a file.
Status remove(std::string const& path);

// Removes an empty directory; one that still holds anything fails with an error that wraps
// err_in_the_way().
Status remove_directory(std::string const& path);

// Creates `path` anew as `create` does (0644), writes `data` and closes it.
Status write_file(std::string const& path, std::string_view data);

}
