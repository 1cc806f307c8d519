#pragma once

#include <string>
#include <vector>

namespace cm::launcher {

// The launcher's whole start-up; returns the process's exit status.
int inicia_launcher(std::string const& programa, std::vector<std::string> const& args);

}
