#pragma once

#include <string>
#include <string_view>

namespace cm::platform {

// Lexical cleaning of a "/"-separated path: runs of "/" become one, "." elements drop out, a ".." removes
// the name before it (and at the root it is dropped), a trailing "/" goes; an empty result is ".".
std::string clean_posix(std::string_view path);

// The same cleaning by the Windows rule: "/" and "\" both separate and the result uses "\"; a volume
// ("C:" or "\\server\share") in front is kept as it is.
std::string clean_windows(std::string_view path);

// `dir` and `name` with one separator between them, cleaned. An empty `dir` gives the cleaned name.
std::string join_posix(std::string_view dir, std::string_view name);
std::string join_windows(std::string_view dir, std::string_view name);

// Local path of a manifest path ("/" between parts) under the game folder, by the rule of each system:
// on Windows every "/" becomes "\" before the join.
std::string local_path_posix(std::string_view pasta, std::string_view caminho);
std::string local_path_windows(std::string_view pasta, std::string_view caminho);

// Local path by the rule of the system the launcher was built for.
std::string local_path(std::string_view pasta, std::string_view caminho);

}
