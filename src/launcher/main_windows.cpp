#include "launcher/startup.h"

#include <windows.h>

namespace {

std::string utf8(wchar_t const* w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}

// The arguments arrive as UTF-16 and are UTF-8 everywhere inside the program.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(utf8(argv[i]));
    return cm::launcher::inicia_launcher(argc > 0 ? utf8(argv[0]) : "CindermarkLauncher.exe", args);
}
