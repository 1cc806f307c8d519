#pragma once

// Finding the installed WebView2 runtime, and installing it with the user's consent when it is
// missing or too old.

#include "core/error.h"
#include "texts/catalog.h"
#include "shell/windows/runtime_rules.h"

#include <memory>
#include <optional>
#include <string>

namespace cm::net {
class Client;
}

namespace cm::shell::win {

struct InstalledRuntime {
    std::wstring dll; // the runtime's EmbeddedBrowserWebView.dll
    std::string version;
};

// The documented environment overrides, read now.
RuntimeOverrides runtime_overrides();

// The runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER when that folder holds it; otherwise, channel by
// channel, the newest usable runtime whose DLL exists, from the "Clients" registrations (their
// "location", then the default folders) and the "ClientState" "EBWebView" values.
std::optional<InstalledRuntime> find_runtime();

// A usable runtime; when there is none, the user is asked in a dialog of our own whether to install
// it, in the player's language, and its installer is downloaded through `client` (a client of its own
// when none is given). Declining (or a failed installation) gives err_runtime_not_installed().
Expected<InstalledRuntime> ensure_runtime(Catalog const& texts, std::shared_ptr<net::Client> client);

}
