#pragma once

#include "core/error.h"
#include "update/launcher_doc.h"

#include <string>

// Publishing a launcher executable beside a release: the file under "launcher/<version>/", then the
// signed "launcher.json" that names it.
namespace cm::release {

struct PublicacaoLauncher {
    std::string chave_privada; // PEM file of the release signing key
    std::string executavel;    // the launcher to publish
    std::string versao;        // its version, as the launcher itself reports it
    std::string saida;         // an existing release tree (the folder of manifest.json)
    std::string segmento;      // the platform the executable is for, signed into launcher.json
};

// Copies the executable, then writes "launcher.json" and, last, "launcher.sig". Every refusal (key,
// version, segment, missing file or tree) comes before anything is written.
Expected<update::DocumentoLauncher> publica_launcher(PublicacaoLauncher const& p);

}
