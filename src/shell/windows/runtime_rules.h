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
enum class RegistryRoot { LocalMachine, CurrentUser };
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

// The runtime's own DLL for a 64-bit process: <folder>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll.
std::string runtime_dll_path(std::string_view folder, std::string_view version);

// The web view's profile folder: the executable's file name, extension included, inside the folder
// that %AppData% names. Fails when either part is missing.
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
