#pragma once

#include <string>
#include <vector>

namespace cm::launcher {

// The two names that differ between the Windows and the Linux build of the launcher: where the
// platform's release lives under the origin, and the game folder's own copy of the game.
#ifdef _WIN32
inline std::vector<std::string> const k_segmentos_release { "client", "windows-amd64" };
inline constexpr char k_copia_propria[] = "Cindermark.exe";
#else
inline std::vector<std::string> const k_segmentos_release { "client", "linux-amd64" };
inline constexpr char k_copia_propria[] = "Cindermark";
#endif

}
