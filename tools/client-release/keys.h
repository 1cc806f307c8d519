#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <string>

// The publisher's release signing key on disk: an Ed25519 private key as PEM (PKCS#8), readable by its
// owner only.
namespace cm::release {

// Creates `path` with a new key (permission bits 0600). An existing file, or a link in its place, is
// never overwritten. Returns the new key's 32-byte public half.
Expected<crypto::Bytes> gera_chave(std::string const& path);

// The 32-byte seed of the Ed25519 private key stored in `path`. A key of another type, or one protected
// by a passphrase, is refused.
Expected<crypto::Bytes> le_chave_privada(std::string const& path);

// The form in which the launcher's build takes the public key: 44 base64 characters, CR and LF.
std::string chave_publica_embutida(crypto::ByteView public_key);

}
