#pragma once

#include "core/error.h"
#include "crypto/bytes.h"
#include "delta/delta_doc.h"
#include "update/update.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// How a release is judged. The launcher's updater and the publisher's tool both call these, so the two
// can never disagree about a release.
namespace cm::update {

// A release public key as the build and the publisher's tool take it: ASCII white space trimmed at
// both ends, strict base64, 32 bytes. The error is for logs; callers show their own text.
Expected<crypto::Bytes> decode_public_key(std::string_view text);

// The text of "manifest.sig": Unicode white space trimmed at both ends, then strict base64.
Expected<crypto::Bytes> decode_signature(std::string_view text);

// Segments. Every platform's release is signed with the same key, so a signature alone cannot tell a
// Windows release from a Linux one: each signed document ("manifest.json", "launcher.json",
// "delta.json") names its segment in `segmento`, and a judge takes only its own. Documents published
// before the member existed name none; they are still taken, except by a game folder that has
// installed a release that names one (the folder's "atualizacao.segmento"), so that a server cannot
// take such a folder back to documents that could belong to any segment.
//
// The judge learns which segment it expects from its caller, never from the document or the URL it came
// from: the launcher and cindermark-update pass their build's segment (launcher/release_names.h, kept
// in Atualizador::Segmento by launcher/settings.cpp) together with what the folder recorded
// (Atualizador::segment_rule); the publisher's tool passes the --segmento it was given.

// Whether a document that names no segment is taken.
enum class Unbound {
    Accepted, // a folder that never installed a release naming a segment, or a publisher's check
    Refused,  // a folder that installed one
};

struct SegmentRule {
    // The segment a document must name when it names one. Nothing takes any well-formed name: only the
    // publisher's tool checking a tree it was told no segment for does so. An empty name matches no
    // document (a document's `segmento` is never empty), so an updater left without its segment takes
    // unbound documents only.
    std::optional<std::string> segmento;
    Unbound unbound = Unbound::Accepted;
};

// A segment's name as publishers write it: 1 to 64 characters of lower-case ASCII letters, digits, "-",
// "_" and "." that begins with a letter or a digit ("windows-amd64", "linux-amd64").
bool segmento_valido(std::string_view segmento);

// The one judgement of a document's segment (`segmento`, nothing when the document names none) by
// `rule`: a named segment must be well formed and the rule's; an unbound document must be allowed.
// `documento` names the document in the error. A refusal wraps ErrManifestoInvalido, so that every
// caller treats it as the failed verification it is.
Status confere_segmento(std::string_view documento, std::optional<std::string> const& segmento, SegmentRule const& rule);

// Mirrors. A manifest may list in `espelhos` other origins that serve the same release tree; each must be
// an HTTPS origin and nothing more: "https://host" or "https://host:port", with no path other than "/",
// no query or fragment and no user information, so that the release's paths are the only thing a
// request adds to it. Host names compare without regard to letter case, and port 443 is the same
// origin as none. An origin listed twice is refused, and so is `origem`, the settled origin the mirrors
// stand beside, when the caller knows it (the publisher's tool does not; a launcher that finds its own
// origin listed only uses it once, see transfer/mirrors.h). The error names the first faulty origin, in
// the publisher's words; check_signed wraps it in ErrManifestoInvalido.
Status confere_espelhos(std::vector<std::string> const& espelhos, std::optional<std::string> const& origem = std::nullopt);

// An origin as confere_espelhos compares it: "https://" and the host in lower case, then ":port" unless
// it is 443. Fails as confere_espelhos does for a text that is not an HTTPS origin.
Expected<std::string> origem_https(std::string const& texto);

// The release's two documents judged as the launcher judges them: the signature over the exact bytes
// of the manifest with `key`, then the manifest's decoding and its structural checks, then its mirrors
// (confere_espelhos), then its segment by `rule`, then whether it is still current at `agora` (confere_validade). A signature that does not
// decode or verify, or a key that is not 32 bytes, fails with the bare ErrAssinaturaInvalida; a manifest
// fault, another segment and an expired manifest wrap ErrManifestoInvalido.
Expected<Manifesto> check_release(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule,
    std::chrono::system_clock::time_point agora);

// The same judgement without the time: for a publisher who reads an earlier release of their own, which
// may well have expired since.
Expected<Manifesto> check_signed(std::string_view manifest, std::string_view signature, crypto::ByteView key, SegmentRule const& rule);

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
// decoding of the signature) and its segment rule: a bad signature fails with the bare
// ErrAssinaturaInvalida, another segment wraps ErrManifestoInvalido, a document that does not decode
// fails with its own error.
Expected<delta::DeltaDoc> check_delta(std::string_view doc, std::string_view signature, crypto::ByteView key, SegmentRule const& rule);

}
