#include "launcher/startup.h"
#include "platform/windows/win32.h"

// The arguments arrive as UTF-16 and are UTF-8 everywhere inside the program.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(cm::platform::win32::narrow(argv[i]));
    return cm::launcher::inicia_launcher(argc > 0 ? cm::platform::win32::narrow(argv[0]) : "CindermarkLauncher.exe", args);
}
