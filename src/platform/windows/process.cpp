/*
 * Starts a child process on Windows with no window and with its standard input, output and error
 * on the NUL device. It first checks the working directory, then resolves the program against it,
 * builds a quoted command line, and launches with inheritance limited to the two NUL handles by a
 * HandleList. The list and the handle array it points into must stay alive until CreateProcessW
 * returns. The thread handle is closed at once, and the process handle is kept in the returned
 * Process through a WindowsHandle.
 */
#include "platform/process.h"

#include "core/format.h"
#include "platform/command_line.h"
#include "platform/windows/win32.h"

#include <memory>

namespace cm::platform {

namespace {

// Keeps the child's process handle open for as long as the Process holds it; UniqueHandle closes
// it when the handle object is destroyed.
class WindowsHandle final : public Process::Handle {
public:
    explicit WindowsHandle(win32::UniqueHandle process)
        : m_process(std::move(process))
    {
    }

private:
    win32::UniqueHandle m_process;
};

// An attribute list that limits the handles a child inherits to the ones named; without it, every
// inheritable handle of the launcher (sockets, files of other tasks) would leak into the game.
class HandleList {
public:
    // The first InitializeProcThreadAttributeList call fails on purpose and only reports the byte
    // count needed for one attribute; the list is then built in storage of that size. m_attributes
    // is set only after a successful initialize, so on an early return the destructor deletes only
    // a list that was initialized.
    static Expected<std::unique_ptr<HandleList>> make(HANDLE const* handles, std::size_t count)
    {
        auto list = std::unique_ptr<HandleList>(new HandleList);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list->m_storage = std::make_unique<unsigned char[]>(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list->m_storage.get());
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            return fail(Error(win32::error_text(::GetLastError())));
        list->m_attributes = attributes;
        // The cast only fits the API's non-const parameter; the attribute refers to the caller's
        // array, which must outlive the list's use in CreateProcessW.
        if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(handles),
                count * sizeof(HANDLE), nullptr, nullptr))
            return fail(Error(win32::error_text(::GetLastError())));
        return list;
    }
    ~HandleList()
    {
        if (m_attributes)
            ::DeleteProcThreadAttributeList(m_attributes);
    }
    HandleList(HandleList const&) = delete;
    HandleList& operator=(HandleList const&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_attributes; }

private:
    // Private, so that a list exists only through make and is always initialized or being torn
    // down.
    HandleList() = default;
    std::unique_ptr<unsigned char[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_attributes = nullptr;
};

// The handle must be inheritable as well as listed for the child to receive it; a failed open
// gives INVALID_HANDLE_VALUE, which valid() rejects.
win32::UniqueHandle open_null(DWORD access)
{
    SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    return win32::UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool is_absolute(std::wstring const& path)
{
    // Accepts UNC or device paths and drive paths such as "C:\x" or "C:/x"; "C:game.exe", relative
    // to a drive's current folder, counts as relative.
    return path.starts_with(LR"(\\)") || (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'));
}

}

Expected<Process> start_process(std::string const& program, std::vector<std::string> const& args, std::string const& workdir)
{
    // The working directory is checked first, so that a missing game folder is reported as such
    // rather than as whatever CreateProcessW makes of it.
    auto const dir_ext = win32::extended_path(workdir);
    if (!dir_ext)
        return fail(errorf("chdir %s: %s", workdir, dir_ext.error().text()));
    DWORD const attributes = ::GetFileAttributesW(dir_ext->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(errorf("chdir %s: %s", workdir, win32::error_text(::GetLastError())));
    // An existing file rather than a folder is reported with the system's text for
    // ERROR_DIRECTORY.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(errorf("chdir %s: %s", workdir, win32::error_text(ERROR_DIRECTORY)));
    auto const dir = TRY(win32::full_path(workdir));
    auto const wide_dir = TRY(win32::widen(dir));

    // A relative program is taken relative to the working directory, as it would be after a change of
    // directory on other systems; no search path is consulted.
    auto wide_program = TRY(win32::widen(program));
    if (!is_absolute(wide_program))
        wide_program = wide_dir + (wide_dir.ends_with(L'\\') ? L"" : L"\\") + wide_program;
    auto const program_path = win32::narrow(wide_program);
    // full_path folds "." and ".." parts, so "C:\Games\..\x.exe" becomes "C:\x.exe".
    auto const full_program = win32::full_path(program_path);
    if (!full_program)
        return fail(errorf("fork/exec %s: %s", program, full_program.error().text()));
    auto const application = TRY(win32::widen(*full_program));

    std::vector<std::string> items;
    items.reserve(args.size() + 1);
    // The first argument is the program as the caller gave it, not the resolved path.
    items.push_back(program);
    items.insert(items.end(), args.begin(), args.end());
    // CreateProcessW may write into the command line, so it gets its own buffer.
    auto command_line = TRY(win32::widen(windows_command_line(items)));
    command_line.push_back(L'\0');

    auto null_in = open_null(GENERIC_READ);
    auto null_out = open_null(GENERIC_WRITE);
    if (!null_in.valid() || !null_out.valid())
        return fail(errorf("open NUL: %s", win32::error_text(::GetLastError())));
    HANDLE const inherited[] = { null_in.get(), null_out.get() };
    // CreateProcessW is called with inheritance on (TRUE), but this list restricts the inherited
    // handles to these two.
    auto list = TRY(HandleList::make(inherited, 2));

    STARTUPINFOEXW startup {};
    // cb must be the size of the extended structure for the system to read lpAttributeList.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = null_out.get();
    startup.StartupInfo.hStdError = null_out.get();
    startup.lpAttributeList = list->get();

    PROCESS_INFORMATION info {};
    // EXTENDED_STARTUPINFO_PRESENT makes the call read the attribute list; CREATE_NO_WINDOW keeps
    // a console program from opening a console window.
    DWORD const flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // A null environment gives the child a copy of this process's environment; wide_dir becomes
    // its current directory.
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
            wide_dir.c_str(), &startup.StartupInfo, &info))
        return fail(errorf("fork/exec %s: %s", program, win32::error_text(::GetLastError())));
    ::CloseHandle(info.hThread);
    return Process(std::make_unique<WindowsHandle>(win32::UniqueHandle(info.hProcess)));
}

}
