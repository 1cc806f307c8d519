#pragma once

// Where the WebView2 runtime is installed and whether it will do, as plain rules that every host can
// test. The Windows shell reads the registry and the file system and asks these functions.

#include "core/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cm::shell::win {

// A runtime version: four dot-separated decimal numbers, e.g. 120.0.2210.144.
struct RuntimeVersion {
    std::array<std::uint32_t, 4> parts {};
    auto operator<=>(RuntimeVersion const&) const = default;
};

// The oldest runtime whose interfaces the shell relies on (swipe navigation's setting came with it).
inline constexpr RuntimeVersion k_minimum_runtime { { 94, 0, 992, 31 } };

// Parses exactly four numbers of at most nine digits, separated by single dots; nothing else.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);

std::string to_string(RuntimeVersion const& version);

// The registry's "pv" value names a runtime that we can use: a valid version, not the 0.0.0.0 that an
// uninstalled runtime leaves behind, and not older than the minimum.
bool runtime_version_usable(std::string_view pv);

// The registry keys under which the runtime's installer records an installation, in the order that we
// read them: machine-wide (the 32-bit view that a 64-bit Windows keeps under WOW6432Node, then the
// plain key of a 32-bit Windows) and per-user. Each key holds "pv" (the version) and, usually,
// "location" (the folder that holds one sub-folder per version).
enum class RegistryRoot { LocalMachine,
    CurrentUser };
struct RegistryLocation {
    RegistryRoot root;
    std::string_view key;
};
std::span<RegistryLocation const> runtime_registry_locations();

// The runtime's client GUID, the last part of every key above.
inline constexpr std::string_view k_runtime_client_guid = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// One installation found in the registry.
struct RuntimeCandidate {
    std::string folder; // the "location" folder (holding the version folders)
    std::string pv;
};

// The usable candidate with the highest version; the first one listed among equals.
std::optional<RuntimeCandidate> choose_runtime(std::vector<RuntimeCandidate> const& candidates);

// Every installation that one "Clients" registration may stand for, in the order to try them: its
// "location" when it names one, then the folders where installers put the runtime by default. A
// location without the runtime's DLL must not hide a working installation in a default folder.
std::vector<RuntimeCandidate> registration_candidates(std::string_view pv, std::string_view location,
    std::span<std::string const> default_folders);

// The value of a channel's "ClientState" key in which the installer records the folder of the
// installed version.
inline constexpr std::string_view k_client_state_value = "EBWebView";

// The installation that an "EBWebView" value names: the version folder (with or without a trailing
// "\EBWebView"), whose last part is the version. Nothing when that part is no version.
std::optional<RuntimeCandidate> client_state_candidate(std::string_view ebwebview);

// The channels whose registrations the shell reads, in its default order: the runtime itself, then
// the Beta, Dev and Canary channels of the browser, which carry the same runtime. Reversed when the
// documented preference WEBVIEW2_RELEASE_CHANNEL_PREFERENCE (or its policy) is "1".
std::vector<std::string_view> runtime_channel_guids(std::string_view release_channel_preference);

// The registry keys of one channel: under "Clients" and under "ClientState".
std::string clients_key(RegistryRoot root, bool wow6432, std::string_view guid);
std::string client_state_key(RegistryRoot root, bool wow6432, std::string_view guid);

// The documented environment overrides of the runtime's loader.
struct RuntimeOverrides {
    std::string browser_executable_folder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: a runtime's version folder
    std::string user_data_folder;           // WEBVIEW2_USER_DATA_FOLDER: the web view's profile
    std::string release_channel_preference; // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE: "1" reverses the channels
};

// The runtime's DLL inside a browser-executable folder; a relative folder is taken relative to the
// executable's own folder, as the loader takes it.
std::string browser_folder_dll_path(std::string_view folder, std::string_view executable_folder);

// The runtime's own DLL for a 64-bit process: <folder>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll.
std::string runtime_dll_path(std::string_view folder, std::string_view version);

// The web view's profile folder: the executable's file name, extension included, inside the folder
// that %AppData% names. A new launcher on trial runs as "<name>.new" until its page has loaded and it
// takes the name: it shares the profile of the launcher it replaces, so a trial leaves no folder of its
// own behind. Fails when either part is missing.
Expected<std::string> profile_folder(std::string_view app_data, std::string_view executable_path);

// The subject of the certificate that signed a downloaded installer.
struct SignerName {
    std::string common_name;
    std::string organization;
};

// Whether the signer is the runtime's publisher: both names exactly "Microsoft Corporation".
bool is_runtime_publisher(SignerName const& signer);

// The runtime's Evergreen bootstrapper, as Microsoft's distribution page links it.
inline constexpr std::string_view k_bootstrapper_url = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The error of `run` when the runtime is missing and the user declined (or failed) to install it.
Error const& err_runtime_not_installed(); // "WebView2 runtime not installed"

}
