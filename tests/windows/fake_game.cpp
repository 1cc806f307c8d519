// Stands in for the game in the tests of the process start and of the launcher's Play: appends its
// raw command line, each argument as the C run time splits it, and its working directory, as UTF-8
// lines, to the file that CINDERMARK_FAKE_GAME_OUT names, then waits CINDERMARK_FAKE_GAME_HOLD
// milliseconds (default 0) with its own executable open, so that a test can see a running game. With
// CINDERMARK_FAKE_GAME_LOCK it also holds that file open meanwhile, the way a running game holds its
// data: others may read it, but not delete or replace it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(wchar_t const* text)
{
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}

int wmain(int argc, wchar_t** argv)
{
    wchar_t const* out_path = _wgetenv(L"CINDERMARK_FAKE_GAME_OUT");
    if (!out_path)
        return 3;
    std::string report = "cmdline=" + utf8(::GetCommandLineW()) + "\n";
    for (int i = 0; i < argc; ++i)
        report += "arg=" + utf8(argv[i]) + "\n";
    wchar_t dir[MAX_PATH];
    if (::GetCurrentDirectoryW(MAX_PATH, dir))
        report += "cwd=" + utf8(dir) + "\n";
    // The standard handles are the null device when the launcher starts us: writing succeeds.
    DWORD written = 0;
    report += std::string("stdout=") + (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr) ? "ok" : "fail") + "\n";
    FILE* f = _wfopen(out_path, L"ab");
    if (!f)
        return 4;
    std::fwrite(report.data(), 1, report.size(), f);
    HANDLE locked = INVALID_HANDLE_VALUE;
    if (wchar_t const* lock = _wgetenv(L"CINDERMARK_FAKE_GAME_LOCK"))
        locked = ::CreateFileW(lock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::fwrite(locked == INVALID_HANDLE_VALUE ? "" : "locked\n", 1, locked == INVALID_HANDLE_VALUE ? 0 : 7, f);
    std::fclose(f);
    if (wchar_t const* hold = _wgetenv(L"CINDERMARK_FAKE_GAME_HOLD"))
        ::Sleep(static_cast<DWORD>(std::wcstoul(hold, nullptr, 10)));
    if (locked != INVALID_HANDLE_VALUE)
        ::CloseHandle(locked);
    return 0;
}
