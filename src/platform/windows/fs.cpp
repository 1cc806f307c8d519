#include "platform/fs.h"

#include "core/format.h"
#include "platform/windows/win32.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace cm::platform::fs {

namespace {

Error op_error(std::string_view op, std::string const& path, DWORD code)
{
    Error err = win32::error_from(code, op, path);
    if (Error const* kind = win32_error_kind(code, false))
        return Error::wrapping(err.text(), *kind);
    return err;
}

// The long-path form of `path`, or the error of `op` on it.
Expected<std::wstring> native(std::string_view op, std::string const& path)
{
    auto wide = win32::extended_path(path);
    if (!wide)
        return fail(errorf("%s %s: %s", op, path, wide.error().text()));
    return wide;
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// An open regular file and the size it had when it was opened.
struct OpenRegular {
    win32::UniqueHandle handle;
    std::int64_t size = 0;
};

// Opens the regular file at `path` with `access`, and nothing else: a reparse point (a symbolic link, a
// junction) is opened itself rather than followed, and refused, as are a directory (which backup
// semantics lets the call open, so that it is told apart) and whatever is not a file on a disk.
Expected<OpenRegular> open_regular(std::string const& path, DWORD access)
{
    auto const wide = TRY(native("open", path));
    OpenRegular out;
    out.handle = win32::UniqueHandle(::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!out.handle.valid())
        return fail(op_error("open", path, ::GetLastError()));
    auto refuse = [&](char const* kind) { return Error::wrapping(format("open %s: %s, not a regular file", path, kind), err_not_regular()); };
    // A device has no file information to ask for.
    if (::GetFileType(out.handle.get()) != FILE_TYPE_DISK)
        return fail(refuse("a device"));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(out.handle.get(), &info))
        return fail(op_error("stat", path, ::GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(refuse("a link or junction"));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(refuse("a directory"));
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return out;
}

}

Expected<Info> stat(std::string const& path)
{
    auto const wide = TRY(native("stat", path));
    // Opening the path, rather than asking for its attributes, follows symbolic links and junctions to
    // what they name. Attribute access alone is never refused by another program's sharing mode, so a
    // file that the running game holds open can still be looked at.
    win32::UniqueHandle handle(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid())
        return fail(op_error("stat", path, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return fail(op_error("stat", path, ::GetLastError()));
    Info out;
    out.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attributes of the path itself, which the handle above, opened through any link, does not give.
    DWORD const own = ::GetFileAttributesW(wide.c_str());
    out.is_regular = own != INVALID_FILE_ATTRIBUTES && (own & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0
        && ::GetFileType(handle.get()) == FILE_TYPE_DISK;
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out.allocated = out.size;
    // FILETIME counts 100 ns steps since 1601-01-01; 11,644,473,600 s lie between that and 1970.
    auto const ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    out.mtime_ns = (ticks - 116444736000000000) * 100;
    out.id = FileId { info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow };
    return out;
}

Status create_directories(std::string const& path)
{
    auto const wide = TRY(native("mkdir", path));
    // The root of the long form: \\?\C:\ or \\?\UNC\server\share\; below it every element is created
    // in turn when missing.
    std::size_t start = 0;
    if (wide.starts_with(LR"(\\?\UNC\)")) {
        start = wide.find(L'\\', 8);
        start = start == std::wstring::npos ? wide.size() : wide.find(L'\\', start + 1);
    } else if (wide.starts_with(LR"(\\?\)")) {
        start = wide.find(L'\\', 4);
    } else {
        // A device path has nothing to create.
        return {};
    }
    if (start == std::wstring::npos)
        start = wide.size();
    // Most calls find the folder there already (one per file of a release): one look says so.
    if (DWORD const attributes = ::GetFileAttributesW(wide.c_str()); attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    for (std::size_t end = start; end < wide.size();) {
        end = wide.find(L'\\', end + 1);
        if (end == std::wstring::npos)
            end = wide.size();
        std::wstring const part = wide.substr(0, end);
        if (::CreateDirectoryW(part.c_str(), nullptr))
            continue;
        DWORD const code = ::GetLastError();
        DWORD const attributes = ::GetFileAttributesW(part.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        auto const shown = win32::narrow(win32::without_extended_prefix(part));
        return fail(op_error("mkdir", shown, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code));
    }
    return {};
}

void File::close_handle(std::intptr_t handle) noexcept { ::CloseHandle(as_handle(handle)); }

namespace {

// A synchronous handle's ReadFile or WriteFile with an offset in its OVERLAPPED still moves the file
// position to the end of what it read or wrote. read_at and write_at put it back, so that `read` and
// `write` carry on where they were, as pread and pwrite leave them.
class KeepPosition {
public:
    explicit KeepPosition(HANDLE handle)
        : m_handle(handle)
    {
        m_kept = ::SetFilePointerEx(handle, LARGE_INTEGER {}, &m_position, FILE_CURRENT) != 0;
    }
    ~KeepPosition()
    {
        if (m_kept)
            (void)::SetFilePointerEx(m_handle, m_position, nullptr, FILE_BEGIN);
    }
    KeepPosition(KeepPosition const&) = delete;
    KeepPosition& operator=(KeepPosition const&) = delete;

private:
    HANDLE m_handle;
    LARGE_INTEGER m_position {};
    bool m_kept = false;
};

}

Expected<std::size_t> File::read_some(std::span<char> buffer)
{
    if (m_handle == k_closed)
        return fail(op_error("read", m_path, ERROR_INVALID_HANDLE));
    DWORD const want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(as_handle(m_handle), buffer.data(), want, &got, nullptr)) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
            return std::size_t { 0 };
        return fail(op_error("read", m_path, code));
    }
    return static_cast<std::size_t>(got);
}

Status File::read_exactly_at(std::int64_t offset, std::span<char> buffer)
{
    if (m_handle == k_closed)
        return fail(op_error("read", m_path, ERROR_INVALID_HANDLE));
    KeepPosition const keep(as_handle(m_handle));
    while (!buffer.empty()) {
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD const want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(as_handle(m_handle), buffer.data(), want, &got, &at)) {
            DWORD const code = ::GetLastError();
            if (code != ERROR_HANDLE_EOF)
                return fail(op_error("read", m_path, code));
            got = 0;
        }
        if (got == 0)
            return fail(format("read %s: the file ends before byte %d", m_path, offset + static_cast<std::int64_t>(buffer.size())));
        buffer = buffer.subspan(got);
        offset += got;
    }
    return {};
}

Status File::write(std::span<char const> data)
{
    if (m_handle == k_closed)
        return fail(op_error("write", m_path, ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        DWORD const want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(as_handle(m_handle), data.data(), want, &done, nullptr))
            return fail(op_error("write", m_path, ::GetLastError()));
        if (done == 0)
            return fail(op_error("write", m_path, ERROR_WRITE_FAULT));
        data = data.subspan(done);
    }
    return {};
}

Status File::write_at(std::int64_t offset, std::span<char const> data)
{
    if (m_handle == k_closed)
        return fail(op_error("write", m_path, ERROR_INVALID_HANDLE));
    KeepPosition const keep(as_handle(m_handle));
    while (!data.empty()) {
        DWORD const want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        // On a handle opened without FILE_FLAG_OVERLAPPED the offset in the OVERLAPPED only says where
        // to write; the call still completes before it returns.
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD done = 0;
        if (!::WriteFile(as_handle(m_handle), data.data(), want, &done, &at))
            return fail(op_error("write", m_path, ::GetLastError()));
        if (done == 0)
            return fail(op_error("write", m_path, ERROR_WRITE_FAULT));
        data = data.subspan(done);
        offset += static_cast<std::int64_t>(done);
    }
    return {};
}

Status File::truncate(std::int64_t size)
{
    if (m_handle == k_closed)
        return fail(op_error("truncate", m_path, ERROR_INVALID_HANDLE));
    FILE_END_OF_FILE_INFO end {};
    end.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(as_handle(m_handle), FileEndOfFileInfo, &end, sizeof end))
        return fail(op_error("truncate", m_path, ::GetLastError()));
    return {};
}

Status File::sync()
{
    if (m_handle == k_closed)
        return fail(op_error("flush", m_path, ERROR_INVALID_HANDLE));
    if (!::FlushFileBuffers(as_handle(m_handle)))
        return fail(op_error("flush", m_path, ::GetLastError()));
    return {};
}

Status File::close()
{
    if (m_handle == k_closed)
        return fail(op_error("close", m_path, ERROR_INVALID_HANDLE));
    // The handle is gone whatever CloseHandle answers, so it is never closed twice.
    HANDLE const handle = as_handle(std::exchange(m_handle, k_closed));
    if (!::CloseHandle(handle))
        return fail(op_error("close", m_path, ::GetLastError()));
    return {};
}

Expected<File> open_read(std::string const& path)
{
    auto opened = TRY(open_regular(path, GENERIC_READ));
    return File(reinterpret_cast<std::intptr_t>(opened.handle.release()), path, opened.size);
}

Expected<File> create(std::string const& path)
{
    auto const wide = TRY(native("open", path));
    // DeleteFileW removes a symbolic link itself, and refuses a directory. A missing folder above is
    // the create's error to report.
    if (!::DeleteFileW(wide.c_str())) {
        DWORD const code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return fail(op_error("remove", path, code));
    }
    // CREATE_NEW fails on anything that stands there, a link included, so nothing is followed. An
    // ordinary file, neither read-only nor hidden: what permission bits 0644 stand for here. No write
    // sharing: while this handle lives, no other program can open the file to write to it.
    HANDLE const handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(op_error("open", path, ::GetLastError()));
    return File(reinterpret_cast<std::intptr_t>(handle), path);
}

Expected<File> open_append(std::string const& path)
{
    auto const wide = TRY(native("open", path));
    // Append-only access makes every write go to the end. FILE_SHARE_DELETE lets another launcher
    // rotate the log while this one still holds it open.
    HANDLE const handle = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(op_error("open", path, ::GetLastError()));
    return File(reinterpret_cast<std::intptr_t>(handle), path);
}

Expected<File> open_resume(std::string const& path)
{
    auto opened = TRY(open_regular(path, GENERIC_READ | GENERIC_WRITE));
    return File(reinterpret_cast<std::intptr_t>(opened.handle.release()), path, opened.size);
}

Expected<File> lock_exclusive(std::string const& path)
{
    auto const wide = TRY(native("open", path));
    // Other programs may open the file (to look at it, or to delete it once nobody holds it); only the
    // byte-range lock below excludes a second updater.
    HANDLE const handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(op_error("open", path, ::GetLastError()));
    File file(reinterpret_cast<std::intptr_t>(handle), path);
    // The whole possible range of the file, so that the lock does not depend on its length. Windows
    // releases it when the handle closes or the process ends.
    OVERLAPPED whole {};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return fail(Error::wrapping(win32::error_from(code, "lock", path).text(), err_locked()));
        return fail(op_error("lock", path, code));
    }
    return file;
}

Status rename(std::string const& from, std::string const& to)
{
    auto const wide_from = win32::extended_path(from);
    auto const wide_to = win32::extended_path(to);
    if (!wide_from || !wide_to)
        return fail(errorf("rename %s %s: %s", from, to, (!wide_from ? wide_from : wide_to).error().text()));
    // One call that replaces the destination: the file there is either the old one or the new one. It
    // fails when another program holds the destination open without allowing deletion, or when the
    // destination is a directory.
    // Write-through: the call returns once the new directory entry is on the disk.
    if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD const code = ::GetLastError();
        std::string text = format("rename %s %s: %s", from, to, win32::error_text(code));
        // Access denied on a directory in the destination's place is no open file.
        DWORD const attributes = ::GetFileAttributesW(wide_to->c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return fail(Error::wrapping(std::move(text), err_in_the_way()));
        if (Error const* kind = win32_error_kind(code, true))
            return fail(Error::wrapping(std::move(text), *kind));
        return fail(Error(std::move(text)));
    }
    return {};
}

Status sync_directory(std::string const&) { return {}; }

Expected<std::int64_t> free_space(std::string const& path)
{
    auto const wide = TRY(native("free space", path));
    // The call wants a directory; the long form with a trailing separator names one on a local volume
    // and on a share alike.
    std::wstring dir = wide;
    if (!dir.empty() && dir.back() != L'\\')
        dir += L'\\';
    ULARGE_INTEGER available {};
    if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr))
        return fail(op_error("free space", path, ::GetLastError()));
    return static_cast<std::int64_t>(available.QuadPart);
}

namespace {

using Visit = std::function<void(std::string const&)>;

// "/" between the parts, as the callers of the walks take them.
std::string relative_name(std::wstring const& relative)
{
    std::string path = win32::narrow(relative);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Gives every regular file to `visit` and every directory to `visit_directory` (after its content).
Status walk(std::wstring const& root, std::wstring const& relative, std::string const& shown_root, Visit const& visit, Visit const& visit_directory)
{
    std::wstring const dir = relative.empty() ? root : root + L"\\" + relative;
    WIN32_FIND_DATAW found {};
    HANDLE const search = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return {};
        std::string const shown = relative.empty() ? shown_root : shown_root + "\\" + win32::narrow(relative);
        return fail(op_error("opendir", shown, code));
    }
    std::vector<std::wstring> subdirectories;
    do {
        std::wstring_view const name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring const child = relative.empty() ? std::wstring(name) : relative + L"\\" + std::wstring(name);
        // Reparse points (links, junctions) are not followed, whatever they name.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            subdirectories.push_back(child);
        } else if (visit) {
            visit(relative_name(child));
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    for (auto const& sub : subdirectories) {
        TRY(walk(root, sub, shown_root, visit, visit_directory));
        if (visit_directory)
            visit_directory(relative_name(sub));
    }
    return {};
}

Status walk_tree(std::string const& root, Visit const& visit, Visit const& visit_directory)
{
    auto wide = TRY(native("opendir", root));
    while (wide.size() > 1 && wide.back() == L'\\')
        wide.pop_back();
    return walk(wide, L"", root, visit, visit_directory);
}

}

Status for_each_file(std::string const& root, std::function<void(std::string const&)> const& visit)
{
    return walk_tree(root, visit, nullptr);
}

Status for_each_directory(std::string const& root, std::function<void(std::string const&)> const& visit)
{
    return walk_tree(root, nullptr, visit);
}

namespace {

// `call` (DeleteFileW, RemoveDirectoryW) on `path`, its failure named `op`.
Status remove_entry(std::string_view op, std::string const& path, BOOL(WINAPI* call)(LPCWSTR))
{
    auto const wide = TRY(native(op, path));
    if (!call(wide.c_str()))
        return fail(op_error(op, path, ::GetLastError()));
    return {};
}

}

Status remove(std::string const& path) { return remove_entry("remove", path, ::DeleteFileW); }

Status remove_directory(std::string const& path) { return remove_entry("rmdir", path, ::RemoveDirectoryW); }

}
