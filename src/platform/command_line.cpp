#include "platform/command_line.h"

namespace cm::platform {

std::string quote_windows_argument(std::string_view item)
{
    if (item.empty())
        return "\"\"";
    bool const has_space = item.find_first_of(" \t") != std::string_view::npos;
    bool const has_special = item.find_first_of("\"\\") != std::string_view::npos;
    if (!has_space && !has_special)
        return std::string(item);
    if (!has_special) {
        std::string quoted;
        quoted.reserve(item.size() + 2);
        quoted += '"';
        quoted += item;
        quoted += '"';
        return quoted;
    }

    std::string out;
    if (has_space)
        out += '"';
    std::size_t backslashes = 0;
    for (char c : item) {
        if (c == '\\') {
            ++backslashes;
            out += c;
            continue;
        }
        if (c == '"') {
            // The run of backslashes in front of a quote is doubled, then the quote itself escaped.
            out.append(backslashes, '\\');
            out += "\\\"";
        } else {
            out += c;
        }
        backslashes = 0;
    }
    if (has_space) {
        // A closing quote would turn a trailing run of backslashes into escapes: double it.
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string windows_command_line(std::vector<std::string> const& items)
{
    std::string out;
    for (auto const& item : items) {
        if (!out.empty())
            out += ' ';
        out += quote_windows_argument(item);
    }
    return out;
}

}
