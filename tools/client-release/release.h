#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "update/update.h"

#include <cstdint>
#include <string>
#include <vector>

// Publishing a folder as a signed release tree, and checking such a tree offline.
namespace cm::release {

struct Publicacao {
    std::string chave_privada; // PEM file of the signing key
    std::string pasta;         // the folder to publish
    std::string versao;
    std::string principal;     // manifest path of the game's executable
    std::string saida;         // where the release tree is written; must not exist or be empty
};

// What a publication wrote.
struct Publicado {
    update::Manifesto manifesto;
    std::int64_t bytes = 0;
};

// Walks the folder (files only, sorted by the bytes of their paths), copies every file to the output at
// its manifest path while hashing it, and writes "manifest.json" and "manifest.sig". Every refusal
// (unreadable key, empty version, unsafe path, unknown principal, non-empty output) comes before
// anything is written; a failure afterwards removes what was written.
Expected<Publicado> publica(Publicacao const& p);

// The manifest's bytes: UTF-8 JSON with the members versao, principal and arquivos (caminho, sha256,
// tamanho), one file per line.
std::string texto_do_manifesto(update::Manifesto const& m);

// Decodes a release public key as the launcher does (update::decode_public_key), with the tool's text.
Expected<crypto::Bytes> decodifica_chave_publica(std::string_view texto);

struct Verificacao {
    update::Manifesto manifesto;
    std::int64_t bytes = 0;
    std::vector<std::string> problemas; // one line per file that doesn't match the manifest
};

// Checks a published tree: its two documents with update::check_release, exactly as the launcher
// judges them, then every listed file's size and digest. A tree whose documents fail is an error; files that don't
// match are listed in `problemas`.
Expected<Verificacao> verifica(std::string const& destino, crypto::ByteView chave);

}
