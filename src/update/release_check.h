#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/delta_doc.h"
#include "update/update.h"

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The rule for the names of a release's files, beyond caminhoSeguro of each path, the same for every
// segment so that one tree publishes alike everywhere. It refuses, naming the path:
// - bytes that are not well-formed UTF-8;
// - in any name, the characters < > : " | ? * and control characters (U+0000 to U+001F, U+007F), and a
//   name that ends in a dot or a space: Windows refuses the first and silently drops the second, so the
//   file would land under another name;
// - a name that is one of the folder's own files: "versao.txt" or "atualizacao.*" at the top, and, at any
//   depth, a name ending like a temporary of the updater (".baixando", ".baixando.validador",
//   ".baixando.origem", ".novo"), which a run would create, resume or remove beside a listed file;
// - a path listed twice, and two paths, or the folders above them, that differ only in letter case
//   (Unicode simple case folding): on a case-insensitive system they are one file or one folder;
// - a path that is a file and also a folder above another path.
// Paths are added one at a time, in the manifest's order; the check of each is one hashed look-up per
// folder above it, so a whole manifest takes time in proportion to its size.
class ReleasePaths {
public:
    Status add(std::string_view caminho);

private:
    struct Seen {
        std::string name; // the file or folder as its first path spelled it
        std::string path; // that first path
        bool is_file = false;
    };
    // By the folded spelling of each file and folder seen so far.
    std::unordered_map<std::string, Seen> m_seen;
};

// "delta.json" and "delta.sig" judged by the manifest's signature rules (the same key, the same
// decoding of the signature): a bad signature fails with the bare ErrAssinaturaInvalida, a document that
// does not decode with its own error.
Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key);

}
