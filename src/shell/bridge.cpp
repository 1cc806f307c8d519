/*
 * Serves the page's origin from an in-memory asset map and builds the script text the shell runs
 * in the page. A request path is first compared with the two bridge script paths. Otherwise it is
 * percent-decoded into an asset name, and a name that is empty or ends in '/' falls back to
 * index.html. Index documents pass through inject_bridge, which uses after_tag to find where the
 * two script elements go. content_type picks a MIME type from the name's last extension.
 * runtime_script reads the runtime script once from the bridge assets and caches it.
 */
#include "shell/bridge.h"

#include "core/json_text.h"
#include "core/text.h"

#include <array>
#include <cstdlib>
#include <cstdint>

namespace cm::shell {

// Read only by the first call of runtime_script, which keeps the result.
Assets bridge_scripts();

namespace {

// The position just after the opening tag `<name ...>` (case-insensitive), or npos. "<header" does not
// count as "<head".
std::size_t after_tag(std::string_view html, std::string_view name)
{
    // Each '<' is a candidate; on a name mismatch the search resumes just past that '<', so later
    // tags are still tried.
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        std::size_t end = at + 1 + name.size();
        if (end > html.size() || !equals_ignoring_ascii_case(html.substr(at + 1, name.size()), name))
            continue;
        // The name must be followed by '>' or whitespace, so "<header" fails for "head"; a name
        // ending the input passes here but then finds no '>'.
        if (end < html.size() && html[end] != '>' && !is_ascii_space(html[end]))
            continue;
        std::size_t close = html.find('>', end);
        // No '>' after a matching name ends the search with npos, without trying any later '<'.
        return close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    return std::string_view::npos;
}

// Percent-decodes a URL path; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Two characters must follow '%': for "a%4" (size 3), i is 1 and i + 2 is 3, so the input
        // is rejected.
        if (i + 2 >= in.size())
            return false;
        int hi = hex_digit_value(in[i + 1]);
        int lo = hex_digit_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        // For "%2F", hi 2 and lo 15 give 47, which is '/'. A decoded slash therefore reaches the
        // asset lookup as a separator.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string script_element(std::string_view src) { return "<script src=\"" + std::string(src) + "\"></script>"; }

}

std::string_view content_type(std::string_view name)
{
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Type, 14> types { {
        { "html", "text/html; charset=utf-8" },
        { "htm", "text/html; charset=utf-8" },
        { "css", "text/css; charset=utf-8" },
        { "js", "text/javascript; charset=utf-8" },
        { "mjs", "text/javascript; charset=utf-8" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/x-icon" },
        { "mp3", "audio/mpeg" },
        { "woff2", "font/woff2" },
        { "txt", "text/plain; charset=utf-8" },
    } };
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    // Only a dot in the last path segment counts. In "a.b/c" the dot (1) precedes the slash (3),
    // so the result is octet-stream. "X.JS" matches "js", and a trailing dot yields an empty
    // extension that matches nothing.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view extension = name.substr(dot + 1);
        for (auto const& t : types) {
            if (equals_ignoring_ascii_case(t.extension, extension))
                return t.type;
        }
    }
    return "application/octet-stream";
}

std::string asset_text(Assets const& assets, std::string_view name)
{
    auto it = assets.find(name);
    return it == assets.end() ? std::string() : it->second;
}

bool developer_tools_wanted()
{
#ifdef NDEBUG
    return false;
#else
    // Only the exact value "1" enables the tools; "true" or "01" do not.
    char const* value = std::getenv("CINDERMARK_DEVTOOLS");
    return value && std::string_view(value) == "1";
#endif
}

std::string inject_bridge(std::string_view html)
{
    std::string scripts = script_element(k_ipc_script_path) + script_element(k_runtime_script_path);
    // Without a head tag the scripts still must not precede the doctype, or the document would fall
    // into quirks mode; the parser puts scripts found before the body into an implied head.
    std::size_t at = after_tag(html, "head");
    // Fallbacks in order: after the head tag, after the html tag, after the doctype, else at
    // position 0.
    if (at == std::string_view::npos)
        at = after_tag(html, "html");
    if (at == std::string_view::npos)
        at = after_tag(html, "!doctype");
    if (at == std::string_view::npos)
        at = 0;
    std::string out;
    out.reserve(html.size() + scripts.size());
    out.append(html.substr(0, at)).append(scripts).append(html.substr(at));
    return out;
}

Response serve(Assets const& assets, std::string_view ipc_js, std::string_view runtime_js, std::string_view path)
{
    // These compare against the still-encoded path, before any decoding.
    if (path == k_ipc_script_path)
        return { 200, std::string(content_type("ipc.js")), std::string(ipc_js) };
    if (path == k_runtime_script_path)
        return { 200, std::string(content_type("runtime.js")), std::string(runtime_js) };

    std::string name;
    if (!path.starts_with('/') || !percent_decode(path.substr(1), name))
        return { 404, "text/plain; charset=utf-8", "404 page not found\n" };
    // "/" decodes to the empty name and "/docs/" to "docs/"; both then name their index.html.
    if (name.empty() || name.ends_with('/'))
        name += "index.html";
    auto it = assets.find(name);
    if (it == assets.end())
        return { 404, "text/plain; charset=utf-8", "404 page not found\n" };

    // Only index documents get the bridge; other HTML assets are served as stored.
    if (name == "index.html" || name.ends_with("/index.html"))
        return { 200, std::string(content_type(name)), inject_bridge(it->second) };
    return { 200, std::string(content_type(name)), it->second };
}

std::string delivery_script(std::string_view name, std::vector<std::string> const& values)
{
    // The guard makes the script do nothing while the page has not defined its deliver function.
    // The name and each value are quoted as JSON strings.
    std::string script = "window.__cindermarkDeliver && window.__cindermarkDeliver(" + json_quote(name) + ", [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            script += ", ";
        script += json_quote(values[i]);
    }
    script += "]);";
    return script;
}

std::string const& runtime_script()
{
    // The static is built on the first call and is then shared. It is empty when the bridge assets
    // have no runtime.js.
    static std::string const script = [] {
        Assets scripts = bridge_scripts();
        auto it = scripts.find("runtime.js");
        return it == scripts.end() ? std::string() : it->second;
    }();
    return script;
}

std::string runtime_script(std::string_view language)
{
    // Both runs of the runtime script read the language from the window, so both objects name it.
    return "window.__cindermarkLanguage = " + json_quote(language) + ";\n" + runtime_script();
}

}
