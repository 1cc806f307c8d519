#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/delta_doc.h"
#include "update/update.h"

#include <chrono>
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
// of the manifest with `key`, then the manifest's decoding and its structural checks, then whether it
// is still current at `agora` (confere_validade). A signature that does not decode or verify, or a key
// that is not 32 bytes, fails with the bare ErrAssinaturaInvalida; a manifest fault and an expired
// manifest wrap ErrManifestoInvalido.
Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key,
    std::chrono::system_clock::time_point agora);

// The same judgement without the time: for a publisher who reads an earlier release of their own, which
// may well have expired since.
Expected<Manifesto> check_signed(std::string_view manifest, std::string_view signature, crypto::ByteView key);

// "delta.json" and "delta.sig" judged by the manifest's signature rules (the same key, the same
// decoding of the signature): a bad signature fails with the bare ErrAssinaturaInvalida, a document that
// does not decode with its own error.
Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key);

}
