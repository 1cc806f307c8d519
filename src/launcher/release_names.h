#pragma once

#include <string>
#include <vector>

namespace cm::launcher {

// The names that differ between the Windows and the Linux build of the launcher: the platform's
// release segment, which is both where its release lives under the origin and the `segmento` its
// signed documents must name, and the game folder's own copy of the game.
#ifdef _WIN32
inline constexpr char k_segmento[] = "windows-amd64";
inline constexpr char k_copia_propria[] = "Cindermark.exe";
#else
inline constexpr char k_segmento[] = "linux-amd64";
inline constexpr char k_copia_propria[] = "Cindermark";
#endif
inline std::vector<std::string> const k_segmentos_release { "client", k_segmento };

}
