#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cm::platform {

// One argument written so that the Windows C run time's command-line splitting gives it back
// unchanged: "" for an empty item, unchanged when it holds no blank, tab, quote or backslash, quoted
// when it holds a blank or tab; quotes are escaped with a backslash and backslashes in front of a quote
// (or of the closing quote) are doubled.
std::string quote_windows_argument(std::string_view item);

// The items joined with one blank, each written by `quote_windows_argument`.
std::string windows_command_line(std::vector<std::string> const& items);

}
