/*
 * Implements the decisions behind finding and using a WebView2 runtime: parsing and comparing
 * versions, which registry keys to read and in what order, which candidate wins, and how DLL and
 * profile paths are built. Nothing here reads the registry or the file system. Callers pass in the
 * strings they read and act on the strings and choices returned. Paths are joined with one
 * backslash after trailing separators are trimmed.
 */
#include "shell/windows/runtime_rules.h"

#include "core/text.h"

#include <algorithm>
#include <tuple>

namespace cm::shell::win {

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text)
{
    RuntimeVersion version;
    // Text with fewer than four numbers is rejected by the size check, so "1.2.3" gives nothing.
    auto const parts = parse_dotted_numbers(text, version.parts.size());
    if (!parts || parts->size() != version.parts.size())
        return std::nullopt;
    std::ranges::copy(*parts, version.parts.begin());
    return version;
}

std::string to_string(RuntimeVersion const& version)
{
    std::string out;
    for (std::size_t i = 0; i < version.parts.size(); ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string(version.parts[i]);
    }
    return out;
}

bool runtime_version_usable(std::string_view pv)
{
    auto version = parse_runtime_version(pv);
    return version && *version != RuntimeVersion {} && *version >= k_minimum_runtime;
}

std::span<RegistryLocation const> runtime_registry_locations()
{
    static constexpr RegistryLocation locations[] = {
        { RegistryRoot::LocalMachine,
            "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" },
        { RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" },
        { RegistryRoot::CurrentUser, "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" },
    };
    return locations;
}

std::optional<RuntimeCandidate> choose_runtime(std::vector<RuntimeCandidate> const& candidates)
{
    std::optional<RuntimeCandidate> best;
    std::optional<RuntimeVersion> best_version;
    for (auto const& candidate : candidates) {
        // Candidates with no folder or an unusable version are skipped, so the parse on the next
        // line always succeeds.
        if (candidate.folder.empty() || !runtime_version_usable(candidate.pv))
            continue;
        auto version = parse_runtime_version(candidate.pv);
        // Strictly greater, so among equal versions the one listed first is kept.
        if (!best_version || *version > *best_version) {
            best = candidate;
            best_version = version;
        }
    }
    return best;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string join(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    while (!out.empty() && is_separator(out.back()))
        out.pop_back();
    out += '\\';
    out += name;
    return out;
}

}

std::string runtime_dll_path(std::string_view folder, std::string_view version)
{
    return join(join(folder, version), "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

std::vector<RuntimeCandidate> registration_candidates(std::string_view pv, std::string_view location,
    std::span<std::string const> default_folders)
{
    std::vector<RuntimeCandidate> out;
    if (!location.empty())
        out.push_back({ std::string(location), std::string(pv) });
    for (auto const& folder : default_folders) {
        // Duplicates are found by exact, case-sensitive string comparison, so "C:\\X" and "c:\\x"
        // are both kept. The registered location always stays first.
        bool const listed = std::any_of(out.begin(), out.end(), [&](RuntimeCandidate const& c) { return c.folder == folder; });
        if (!folder.empty() && !listed)
            out.push_back({ folder, std::string(pv) });
    }
    return out;
}

std::optional<RuntimeCandidate> client_state_candidate(std::string_view ebwebview)
{
    std::string_view folder = ebwebview;
    auto last_part = [](std::string_view path) {
        while (!path.empty() && is_separator(path.back()))
            path.remove_suffix(1);
        auto const slash = std::find_if(path.rbegin(), path.rend(), is_separator);
        std::size_t const start = static_cast<std::size_t>(path.rend() - slash);
        return std::pair { path.substr(0, start), path.substr(start) };
    };
    auto [parent, name] = last_part(folder);
    if (equals_ignoring_ascii_case(name, "ebwebview"))
        std::tie(parent, name) = last_part(parent);
    if (!parse_runtime_version(name))
        return std::nullopt;
    while (!parent.empty() && is_separator(parent.back()))
        parent.remove_suffix(1);
    // A bare version with no folder before it names no installation.
    if (parent.empty())
        return std::nullopt;
    return RuntimeCandidate { std::string(parent), std::string(name) };
}

std::vector<std::string_view> runtime_channel_guids(std::string_view release_channel_preference)
{
    // The runtime, then the browser's Beta, Dev and Canary channels.
    std::vector<std::string_view> guids { k_runtime_client_guid, "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
        "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}" };
    // Only the exact text "1" reverses the order; an empty or any other value keeps the default.
    if (release_channel_preference == "1")
        std::reverse(guids.begin(), guids.end());
    return guids;
}

namespace {

std::string edge_update_key(RegistryRoot root, bool wow6432, std::string_view kind, std::string_view guid)
{
    // The case of the first component follows the root, as in runtime_registry_locations; registry
    // lookups ignore case either way.
    std::string key = root == RegistryRoot::LocalMachine ? "SOFTWARE\\" : "Software\\";
    if (wow6432)
        key += "WOW6432Node\\";
    key += "Microsoft\\EdgeUpdate\\";
    key += kind;
    key += '\\';
    key += guid;
    return key;
}

}

std::string clients_key(RegistryRoot root, bool wow6432, std::string_view guid)
{
    return edge_update_key(root, wow6432, "Clients", guid);
}

std::string client_state_key(RegistryRoot root, bool wow6432, std::string_view guid)
{
    return edge_update_key(root, wow6432, "ClientState", guid);
}

std::string browser_folder_dll_path(std::string_view folder, std::string_view executable_folder)
{
    // Only a drive letter followed by a separator, or a leading double backslash, counts as
    // absolute. "C:rt" and a single leading backslash are joined onto the executable's folder.
    bool const absolute = (folder.size() >= 3 && folder[1] == ':' && is_separator(folder[2])) || folder.starts_with("\\\\");
    std::string const base = absolute ? std::string(folder) : join(executable_folder, folder);
    return join(base, "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

Expected<std::string> profile_folder(std::string_view app_data, std::string_view executable_path)
{
    if (app_data.empty())
        return fail("the AppData folder is not set");
    // The file name is everything after the last separator, or the whole path when there is none.
    auto const slash = std::find_if(executable_path.rbegin(), executable_path.rend(), is_separator);
    std::string_view name = executable_path.substr(static_cast<std::size_t>(executable_path.rend() - slash));
    // The suffix is stripped only when something precedes it: "app.exe.new" becomes "app.exe",
    // while a name of just ".new" stays as it is.
    if (constexpr std::string_view trial = ".new"; name.size() > trial.size() && name.ends_with(trial))
        name.remove_suffix(trial.size());
    if (name.empty())
        return fail("the executable's file name is empty");
    return join(app_data, name);
}

bool is_runtime_publisher(SignerName const& signer)
{
    // Both fields must match exactly, with case and spacing counted.
    return signer.common_name == "Microsoft Corporation" && signer.organization == "Microsoft Corporation";
}

Error const& err_runtime_not_installed()
{
    // Built once on first call; every call returns the same object.
    static Error const error("WebView2 runtime not installed");
    return error;
}

}
