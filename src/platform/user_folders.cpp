#include "platform/user_folders.h"

#include "platform/paths.h"

namespace cm::platform {

std::string settings_folder_linux(std::string_view xdg_config_home, std::string_view home)
{
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require; the home
    // folder's default takes its place.
    if (xdg_config_home.starts_with('/'))
        return join_posix(xdg_config_home, "cindermark");
    if (home.starts_with('/'))
        return join_posix(home, ".config/cindermark");
    return {};
}

std::string settings_folder_windows(std::string_view app_data)
{
    if (app_data.empty())
        return {};
    return join_windows(app_data, "Cindermark");
}

}
