// Manifest paths and the path rules they meet: `caminhoSeguro` decides, then the join under the game
// folder. Input: the folder, a NUL byte, the manifest path (without a NUL the whole input is the path
// and the folder is empty).

#include "fuzz_check.h"

#include "platform/paths.h"
#include "update/update.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether `joined` names `base` itself or something below it, for a cleaned `base` and separator `sep`.
bool inside(std::string_view base, std::string_view joined, char sep)
{
    if (joined == base)
        return true;
    if (base == ".")
        return joined != ".." && !joined.starts_with(std::string("..") + sep) && !joined.starts_with(sep);
    std::string prefix(base);
    if (!prefix.ends_with(sep))
        prefix += sep;
    return joined.starts_with(prefix);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::string_view pasta;
    std::string_view caminho = input;
    if (auto nul = input.find('\0'); nul != std::string_view::npos) {
        pasta = input.substr(0, nul);
        caminho = input.substr(nul + 1);
    }

    // Cleaning is total and settles in one step.
    for (std::string_view text : { pasta, caminho }) {
        std::string const posix = cm::platform::clean_posix(text);
        FUZZ_CHECK(!posix.empty(), "a cleaned path is never empty");
        FUZZ_CHECK(cm::platform::clean_posix(posix) == posix, "clean_posix is idempotent");
        (void)cm::platform::clean_windows(text);
    }
    (void)cm::platform::join_posix(pasta, caminho);
    (void)cm::platform::join_windows(pasta, caminho);
    (void)cm::platform::local_path_windows(pasta, caminho);

    if (!cm::update::caminhoSeguro(caminho))
        return 0;

    // A path the rule accepts never leaves the game folder, whatever the folder is.
    FUZZ_CHECK(inside(cm::platform::clean_posix(pasta), cm::platform::local_path_posix(pasta, caminho), '/'),
        "an accepted path joined under the folder stays inside it (POSIX)");

    // The same on Windows, for the kinds of folder the launcher meets there: a drive path, a share, a
    // drive's root and a relative folder.
    static constexpr std::array<std::string_view, 4> k_windows_folders {
        "C:\\Jogos\\Cindermark", "\\\\servidor\\jogos\\Cindermark", "D:\\", "jogo"
    };
    for (std::string_view folder : k_windows_folders) {
        std::string const joined = cm::platform::local_path_windows(folder, caminho);
        FUZZ_CHECK(inside(cm::platform::clean_windows(folder), joined, '\\'),
            "an accepted path joined under the folder stays inside it (Windows)");
        FUZZ_CHECK(joined.find(':') == std::string::npos || joined.starts_with("C:\\") || joined.starts_with("D:\\"),
            "an accepted path brings no drive or stream of its own");
    }
    return 0;
}
