#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "update/update.h"

#include <string_view>

// How a release is judged. The launcher's updater and the publisher's tool both call these, so the two
// can never disagree about a release.
namespace cm::update {

// A release public key as the build and the publisher's tool take it: ASCII white space trimmed at
// both ends, strict base64, 32 bytes. The error is for logs; callers show their own text.
Expected<crypto::Bytes> decode_public_key(std::string_view text);

// The text of "manifest.sig": Unicode white space trimmed at both ends, then strict base64.
Expected<crypto::Bytes> decode_signature(std::string_view text);

// The release's two documents judged as the launcher judges them: the signature over the exact bytes
// of the manifest with `key`, then the manifest's decoding and its structural checks. A signature that
// does not decode or verify, or a key that is not 32 bytes, fails with the bare ErrAssinaturaInvalida;
// a manifest fault wraps ErrManifestoInvalido.
Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key);

}
