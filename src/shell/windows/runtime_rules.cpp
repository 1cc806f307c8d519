#include "shell/windows/runtime_rules.h"

#include <algorithm>

namespace cm::shell::win {

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text)
{
    RuntimeVersion version;
    std::size_t at = 0;
    for (std::size_t part = 0; part < version.parts.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        std::size_t const start = at;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - start >= 9)
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start)
            return std::nullopt;
        version.parts[part] = value;
    }
    if (at != text.size())
        return std::nullopt;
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
        if (candidate.folder.empty() || !runtime_version_usable(candidate.pv))
            continue;
        auto version = parse_runtime_version(candidate.pv);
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

Expected<std::string> profile_folder(std::string_view app_data, std::string_view executable_path)
{
    if (app_data.empty())
        return fail("the AppData folder is not set");
    auto const slash = std::find_if(executable_path.rbegin(), executable_path.rend(), is_separator);
    std::string_view const name = executable_path.substr(static_cast<std::size_t>(executable_path.rend() - slash));
    if (name.empty())
        return fail("the executable's file name is empty");
    return join(app_data, name);
}

bool is_runtime_publisher(SignerName const& signer)
{
    return signer.common_name == "Microsoft Corporation" && signer.organization == "Microsoft Corporation";
}

Error const& err_runtime_not_installed()
{
    static Error const error("WebView2 runtime not installed");
    return error;
}

}
