#pragma once

#include "core/error.h"
#include "crypto/bytes.h"

#include <cstddef>

namespace cm::crypto {

inline constexpr std::size_t k_ed25519_public_key_size = 32;
inline constexpr std::size_t k_ed25519_seed_size = 32;
inline constexpr std::size_t k_ed25519_signature_size = 64;

// Pure Ed25519 (RFC 8032: no pre-hashing, no context). True only when the key is 32 bytes that decode to
// a curve point, the signature is 64 bytes with its scalar below the group order, and the point
// recomputed from key, message and scalar encodes to the signature's first half.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// The 64-byte signature of `message` with the private key given as its 32-byte seed.
Expected<Bytes> ed25519_sign(ByteView seed, ByteView message);

// The 32-byte public key of a 32-byte seed.
Expected<Bytes> ed25519_public_key(ByteView seed);

struct Ed25519Keys {
    Bytes seed;
    Bytes public_key;
};

// A fresh key pair from the system's random source.
Expected<Ed25519Keys> ed25519_generate();

}
