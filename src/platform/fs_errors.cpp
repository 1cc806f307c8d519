/*
 * Names the kinds of file-system failure as shared Error objects and maps Windows error codes onto
 * them. Each accessor builds its Error on its first call and returns that same object on every
 * later call. Because of this, the addresses that win32_error_kind returns stay valid for the rest
 * of the program.
 */
#include "platform/fs.h"

namespace cm::platform::fs {

Error const& err_disk_full()
{
    static Error const e("no space left on the disk");
    return e;
}

Error const& err_locked()
{
    static Error const e("locked by another process");
    return e;
}

Error const& err_not_found()
{
    static Error const e("no such file or directory");
    return e;
}

Error const& err_no_permission()
{
    static Error const e("no permission to write");
    return e;
}

Error const& err_in_the_way()
{
    static Error const e("something else is in the way");
    return e;
}

Error const& err_not_regular()
{
    static Error const e("not a regular file");
    return e;
}

Error const& err_in_use()
{
    static Error const e("in use by another program");
    return e;
}

Error const* win32_error_kind(std::uint32_t code, bool renaming)
{
    // The codes of winerror.h, spelled out so that this compiles on every host.
    switch (code) {
    case 2: // ERROR_FILE_NOT_FOUND
    case 3: // ERROR_PATH_NOT_FOUND
        return &err_not_found();
    case 5: // ERROR_ACCESS_DENIED
        // With `renaming` set, access denied counts as the file being in use rather than as
        // missing permission.
        return renaming ? &err_in_use() : &err_no_permission();
    case 19: // ERROR_WRITE_PROTECT
        return &err_no_permission();
    case 32: // ERROR_SHARING_VIOLATION
    case 33: // ERROR_LOCK_VIOLATION
        return &err_in_use();
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
    case 1295: // ERROR_DISK_QUOTA_EXCEEDED
        return &err_disk_full();
    case 145: // ERROR_DIR_NOT_EMPTY
    case 183: // ERROR_ALREADY_EXISTS
    case 267: // ERROR_DIRECTORY
        return &err_in_the_way();
    }
    // Any code not listed above has no kind, so the caller gets nullptr.
    return nullptr;
}

}
