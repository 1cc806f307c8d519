#pragma once

#include <string>
#include <vector>

// One run of the headless updater with the arguments after the program's name; returns the exit status.
int cindermark_update(std::string const& programa, std::vector<std::string> const& args);
