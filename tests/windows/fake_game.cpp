// Stands in for the game in the tests of the process start and of the launcher's Play: appends its
// raw command line, each argument as the C run time splits it, and its working directory, as UTF-8
// lines, to the file that CINDERMARK_FAKE_GAME_OUT names, then waits CINDERMARK_FAKE_GAME_HOLD
// milliseconds (default 0) with its own executable open, so that a test can see a running game.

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
    std::fclose(f);
    if (wchar_t const* hold = _wgetenv(L"CINDERMARK_FAKE_GAME_HOLD"))
        ::Sleep(static_cast<DWORD>(std::wcstoul(hold, nullptr, 10)));
    return 0;
}
