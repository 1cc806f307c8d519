// The signature document ("manifest.sig") as it comes from the server: white space trimmed, base64
// decoded, then verified with a fixed key over a fixed manifest.

#include "fuzz_check.h"

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "core/text.h"
#include "update/release_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The seed of the key and the message signed by the seed corpus's signature documents; the corpus was
// written from exactly these values (see fuzz/corpus/fuzz_signature/README).
constexpr std::string_view k_manifest
    = R"({"versao":"1.0.0","principal":"Cindermark.exe","arquivos":[{"caminho":"Cindermark.exe","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","tamanho":0}]})";

struct Fixture {
    cm::crypto::Bytes public_key;
    cm::crypto::Bytes signature;
};

Fixture const& fixture()
{
    static Fixture const f = [] {
        cm::crypto::Bytes seed(cm::crypto::k_ed25519_seed_size);
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(i + 1);
        auto public_key = cm::crypto::ed25519_public_key(seed);
        auto signature = cm::crypto::ed25519_sign(seed, cm::crypto::bytes_of(k_manifest));
        FUZZ_CHECK(public_key && signature, "the fixed key signs");
        return Fixture { *public_key, *signature };
    }();
    return f;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const& f = fixture();
    std::string_view const document(reinterpret_cast<char const*>(data), size);

    std::string_view const trimmed = cm::trim_unicode_space(document);
    FUZZ_CHECK(trimmed.data() >= document.data() && trimmed.data() + trimmed.size() <= document.data() + document.size(),
        "trimming stays inside the text");
    FUZZ_CHECK(cm::trim_unicode_space(trimmed) == trimmed, "trimming twice changes nothing");

    auto signature = cm::update::decode_signature(document);
    auto const judged = cm::update::check_signed(k_manifest, document, f.public_key, { std::nullopt, cm::update::Unbound::Accepted });
    if (!signature) {
        FUZZ_CHECK(!judged, "a signature that does not decode is refused");
        return 0;
    }

    // Whatever decodes survives a round trip through the encoder.
    auto again = cm::crypto::base64_decode(cm::crypto::base64_encode(*signature));
    FUZZ_CHECK(again && *again == *signature, "base64 of the decoded bytes decodes to the same bytes");

    // Only the signer's own signature verifies: anything else that passes would be a forgery or a
    // malleable encoding accepted.
    bool const verified = cm::crypto::ed25519_verify(f.public_key, cm::crypto::bytes_of(k_manifest), *signature);
    FUZZ_CHECK(verified == (*signature == f.signature), "exactly the genuine signature verifies");
    FUZZ_CHECK(judged.has_value() == verified, "the release check's verdict is the signature's");

    // The signature covers the exact bytes: the same signature over the manifest with a trailing line
    // feed does not verify.
    std::string altered(k_manifest);
    altered += '\n';
    FUZZ_CHECK(!cm::crypto::ed25519_verify(f.public_key, cm::crypto::bytes_of(altered), *signature),
        "a changed manifest does not verify");
    return 0;
}
