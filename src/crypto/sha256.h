#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

struct evp_md_ctx_st;

namespace cm::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed in pieces. OpenSSL picks the processor's SHA extensions when it has them. A failure of
// the library is kept and reported by `finish`, so the feeding loop needs no checks of its own.
class Sha256 {
public:
    Sha256();

    void update(ByteView data);
    void update(std::string_view data) { update(bytes_of(data)); }

    // The digest of everything fed so far; the computation cannot be fed afterwards.
    Expected<Sha256Digest> finish();

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> m_ctx;
    std::optional<Error> m_error;
};

// The digest of one whole piece of data.
Expected<Sha256Digest> sha256(ByteView data);
inline Expected<Sha256Digest> sha256(std::string_view data) { return sha256(bytes_of(data)); }

}
