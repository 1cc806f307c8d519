#include "platform/paths.h"

#include <vector>

namespace cm::platform {

namespace {

bool is_windows_separator(char c) { return c == '/' || c == '\\'; }

// Length of the volume name at the start of a Windows path: "C:" or "\\server\share" (either
// separator), else 0.
std::size_t windows_volume_length(std::string_view path)
{
    if (path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return 2;
    if (path.size() >= 5 && is_windows_separator(path[0]) && is_windows_separator(path[1])
        && !is_windows_separator(path[2])) {
        std::size_t i = 3;
        while (i < path.size() && !is_windows_separator(path[i]))
            ++i;
        if (i + 1 < path.size() && !is_windows_separator(path[i + 1])) {
            ++i;
            while (i < path.size() && !is_windows_separator(path[i]))
                ++i;
            return i;
        }
    }
    return 0;
}

// The cleaning both rules share, on the part after any volume name.
std::string clean_elements(std::string_view path, char separator, bool (*is_separator)(char))
{
    bool const rooted = !path.empty() && is_separator(path[0]);
    std::vector<std::string_view> kept;
    std::size_t dotdot_floor = 0; // leading ".." of a relative path cannot be removed
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i]))
            ++i;
        std::size_t start = i;
        while (i < path.size() && !is_separator(path[i]))
            ++i;
        std::string_view element = path.substr(start, i - start);
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            if (kept.size() > dotdot_floor)
                kept.pop_back();
            else if (!rooted) {
                kept.push_back(element);
                ++dotdot_floor;
            }
            continue;
        }
        kept.push_back(element);
    }
    std::string out;
    if (rooted)
        out += separator;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0)
            out += separator;
        out += kept[k];
    }
    if (out.empty())
        out = ".";
    return out;
}

bool is_slash(char c) { return c == '/'; }

}

std::string clean_posix(std::string_view path) { return clean_elements(path, '/', is_slash); }

std::string clean_windows(std::string_view path)
{
    std::size_t const volume_length = windows_volume_length(path);
    std::string volume(path.substr(0, volume_length));
    for (char& c : volume) {
        if (c == '/')
            c = '\\';
    }
    std::string_view rest = path.substr(volume_length);
    // A UNC volume is always followed by the root; "C:" alone stays relative to the drive's directory.
    bool const unc = volume_length > 2;
    if (rest.empty())
        return unc ? volume + "\\" : volume + ".";
    std::string cleaned = clean_elements(rest, '\\', is_windows_separator);
    if (unc && cleaned[0] != '\\')
        cleaned.insert(cleaned.begin(), '\\');
    // Cleaning "a\..\c:\b" leaves "c:\b": an element that the input held as a plain name would now
    // read as a drive. A relative result keeps it a name by starting with ".\".
    if (volume.empty() && windows_volume_length(cleaned) > 0)
        cleaned.insert(0, ".\\");
    return volume + cleaned;
}

namespace {

// `dir` and `name` joined by `separator` and cleaned by `clean`; an empty side adds nothing.
std::string join_cleaned(std::string_view dir, std::string_view name, char separator, std::string (*clean)(std::string_view))
{
    if (dir.empty())
        return name.empty() ? std::string() : clean(name);
    if (name.empty())
        return clean(dir);
    std::string joined(dir);
    joined += separator;
    joined += name;
    return clean(joined);
}

}

std::string join_posix(std::string_view dir, std::string_view name) { return join_cleaned(dir, name, '/', clean_posix); }

std::string join_windows(std::string_view dir, std::string_view name) { return join_cleaned(dir, name, '\\', clean_windows); }

std::string local_path_posix(std::string_view pasta, std::string_view caminho) { return join_posix(pasta, caminho); }

std::string local_path_windows(std::string_view pasta, std::string_view caminho)
{
    std::string name(caminho);
    for (char& c : name) {
        if (c == '/')
            c = '\\';
    }
    return join_windows(pasta, name);
}

std::string local_path(std::string_view pasta, std::string_view caminho)
{
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    if constexpr (windows)
        return local_path_windows(pasta, caminho);
    else
        return local_path_posix(pasta, caminho);
}

}
