/*
 * Passes the program's name and remaining arguments to the launcher's start-up.
 */
#include "launcher/startup.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return cm::launcher::inicia_launcher(argc > 0 ? argv[0] : "CindermarkLauncher", args);
}
