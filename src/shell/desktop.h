#pragma once

#include "core/error.h"

#include <memory>
#include <optional>
#include <string>

namespace cm::shell {

// What the launcher asks of the desktop beyond its window: the system's own folder chooser and
// whether the connection costs the player by the byte. One implementation per system
// (linux/desktop_gtk.cpp, windows/desktop_windows.cpp); tests put a fake of their own in its place.
// Every method may be called from any thread but the window's, while the window shell runs.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Shows the system's folder chooser over the launcher's window, titled `title` and opened at
    // `start`, and waits for the player: the chosen folder, or nothing when the player cancelled. Fails
    // when no chooser can be shown (no display, no window, the system refused it).
    virtual Expected<std::optional<std::string>> pick_folder(std::string const& title, std::string const& start) = 0;

    // Whether the system marks the connection now in use as metered (GNetworkMonitor's
    // "network-metered"; the network list manager's connection cost). False when it cannot tell.
    virtual bool connection_metered() = 0;
};

// This system's desktop.
std::shared_ptr<Desktop> system_desktop();

}
