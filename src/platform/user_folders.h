#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace cm::platform {

// The launcher's folder for the player's settings, by the rule of each system. Linux: "cindermark"
// under $XDG_CONFIG_HOME when that is an absolute path, else under $HOME/.config. Windows: "Cindermark"
// under %APPDATA%. Empty when the environment names no base.
std::string settings_folder_linux(std::string_view xdg_config_home, std::string_view home);
std::string settings_folder_windows(std::string_view app_data);

// The folder by the rule of the running system, read from its environment.
std::string settings_folder();

// Shows a folder in the system's file manager without waiting for it: xdg-open (or gio) on Linux,
// the shell's "open" verb on Windows. Fails when no file manager could be asked.
Status open_in_file_manager(std::string const& folder);

}
