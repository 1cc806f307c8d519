/*
 * Passes the program name, or a default when argv is empty, and the remaining arguments to
 * cindermark_update.
 */
#include "entry.h"

int main(int argc, char** argv)
{
    return cindermark_update(argc > 0 ? argv[0] : "cindermark-update", std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
