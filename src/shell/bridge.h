#pragma once

#include "shell/shell.h"

#include <string>
#include <string_view>
#include <vector>

// The parts of the window shell that every platform shares: how the page's origin answers requests and
// how events cross between the back end and the page's script.
namespace cm::shell {

// Where the shell serves its two bridge scripts; the page loads them from these absolute paths, and the
// shell also puts them at the start of the document's head.
inline constexpr std::string_view k_ipc_script_path = "/_bridge/ipc.js";
inline constexpr std::string_view k_runtime_script_path = "/_bridge/runtime.js";

// One answer of the page's origin.
struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The content type for a file name, by its extension (case-insensitive); "application/octet-stream"
// for an unknown one.
std::string_view content_type(std::string_view name);

// `html` with the two bridge script elements inserted right after the opening head tag, or, when the
// document has none, at its very start.
std::string inject_bridge(std::string_view html);

// Answers a request for `path` (the URL's path, still percent-encoded, without query or fragment):
// "/" is index.html, the bridge paths are `ipc_js` and `runtime_js`, every other path names an asset
// relative to the root; anything else is a 404. Documents named index.html get the bridge injected.
Response serve(Assets const& assets, std::string_view ipc_js, std::string_view runtime_js, std::string_view path);

// The text of one asset, empty when there is none (both shells read their bridge scripts this way).
std::string asset_text(Assets const& assets, std::string_view name);

// Whether the page's developer tools are opened: only in a debug build, with CINDERMARK_DEVTOOLS=1.
bool developer_tools_wanted();

// The script that hands the event `name` with its JSON `values` to the page's runtime. Each value
// travels as a string and is parsed in the page, so a malformed value cannot become script code.
std::string delivery_script(std::string_view name, std::vector<std::string> const& values);

// The runtime bridge script that every platform serves at `k_runtime_script_path`.
std::string const& runtime_script();

// The runtime bridge script with the player's language for `window.bridge.language`.
std::string runtime_script(std::string_view language);

}
