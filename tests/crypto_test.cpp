/*
 * Checks the crypto layer against fixed inputs: strict Base64 decoding and encoding, hex in both
 * directions, SHA-256 in one call or streamed, and Ed25519 key derivation, signing and
 * verification. Each table-driven test loops over labelled cases under SCOPED_TRACE, so a failure
 * names its case. The Ed25519 tests share k_vectors. The first checks every vector. The alteration
 * test builds each bad input from the third vector, so that only one thing differs from a
 * signature known to verify.
 */
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cm::crypto::Bytes;
using cm::crypto::bytes_of;

// Calls value() with no check, so it is only for literals the test knows are valid hex.
Bytes unhex(std::string_view text) { return cm::crypto::hex_decode(text).value(); }

// Copies the bytes into a std::string so EXPECT_EQ can compare against string literals and print
// readable values.
std::string text_of(Bytes const& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, DecodesOnlyStrictPaddedText)
{
    // One decode case: the input, whether decoding must succeed, and the bytes expected when it
    // does; out is unused when ok is false.
    struct Case {
        char const* label;
        std::string in;
        bool ok;
        std::string out;
    };
    // The accepted cases show the rules. Every group of four characters is complete, and padding
    // only ends the last group. CR and LF are skipped between groups and after the padding. The
    // low bits left over by padding are not checked, so TR== gives M just as TQ== does. Spaces,
    // tabs, the URL-safe alphabet, data or padding after padding and bytes above 0x7f are all
    // refused.
    Case const cases[] = {
        { "empty", "", true, "" },
        { "whole group", "TWFu", true, "Man" },
        { "two padding", "TQ==", true, "M" },
        { "one padding", "TWE=", true, "Ma" },
        { "several groups", "TWFuTWE=", true, "ManMa" },
        { "CR LF between groups", "TW\r\nFu\nTQ\r==", true, "ManM" },
        { "LF after padding", "TQ==\n", true, "M" },
        { "CR LF after padding", "TQ==\r\n\r\n", true, "M" },
        { "plus and slash", "+/+/", true, "\xfb\xff\xbf" },
        { "unused low bits not tested", "TR==", true, "M" },
        { "missing padding", "TQ", false, "" },
        { "missing one padding", "TWE", false, "" },
        { "half padding", "TQ=", false, "" },
        { "space inside", "TW Fu", false, "" },
        { "tab inside", "TW\tFu", false, "" },
        { "space after padding", "TQ== ", false, "" },
        { "url-safe minus", "-w==", false, "" },
        { "url-safe underscore", "_w==", false, "" },
        { "data after padding", "TQ==TWFu", false, "" },
        { "padding after padding", "TQ===", false, "" },
        { "padding in first place", "=QQQ", false, "" },
        { "padding in second place", "T===", false, "" },
        { "data inside padding", "TQ=A", false, "" },
        { "lone group of one", "TWFuT", false, "" },
        { "non-ASCII byte", "TW\xc3\xa9u", false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = cm::crypto::base64_decode(c.in);
        // ASSERT stops a wrong outcome before r is dereferenced; when decoding failed, the
        // streamed message shows the decoder's error text.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().text());
        if (c.ok) {
            EXPECT_EQ(text_of(*r), c.out);
        }
    }
}

TEST(Base64, EncodeRoundTripsEveryLength)
{
    // One fixed point for each padding case: three input bytes give no padding, two give one '=',
    // one gives two.
    EXPECT_EQ(cm::crypto::base64_encode(bytes_of("Man")), "TWFu");
    EXPECT_EQ(cm::crypto::base64_encode(bytes_of("Ma")), "TWE=");
    EXPECT_EQ(cm::crypto::base64_encode(bytes_of("M")), "TQ==");
    Bytes data;
    // Lengths 0 to 69 cover every remainder mod 3 many times. The cast keeps the low eight bits,
    // so i = 7 gives 270 and stores 14.
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        auto text = cm::crypto::base64_encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(cm::crypto::base64_decode(text).value(), data);
        data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    // Encoding writes lower case; decoding takes either case, as the mixed-case literal shows.
    EXPECT_EQ(cm::crypto::hex_encode(Bytes { 0x00, 0x0f, 0xa5, 0xff }), "000fa5ff");
    EXPECT_EQ(unhex("00Ab0fFF"), (Bytes { 0x00, 0xab, 0x0f, 0xff }));
    struct Case {
        char const* label;
        char const* in;
    };
    // Decoding refuses an odd count of digits, a non-hex letter, a sign and blanks.
    for (auto const& c : { Case { "odd length", "abc" }, Case { "letter beyond f", "0g" },
             Case { "sign", "+1" }, Case { "blank", "a b " } }) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(cm::crypto::hex_decode(c.in).has_value());
    }
}

TEST(Sha256, KnownDigestsInOneOrManyPieces)
{
    struct Case {
        char const* label;
        std::string in;
        char const* digest;
    };
    // Digests are lower-case hex as hex_encode writes them. The 56-byte input leaves no room for
    // the length in its first block, so padding spills into a second one. The million-byte input
    // runs through many blocks.
    Case const cases[] = {
        { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::crypto::hex_encode(cm::crypto::sha256(c.in).value()), c.digest);
        // Uneven pieces, as a transfer delivers them.
        cm::crypto::Sha256 h;
        // Piece sizes go 1, 4, 13, 40, 121 and onward, so pieces end at varied offsets within
        // blocks. substr clamps the last piece to what is left, and empty input makes no update
        // call at all.
        for (std::size_t at = 0, step = 1; at < c.in.size(); at += step, step = step * 3 + 1)
            h.update(std::string_view(c.in).substr(at, step));
        // value() fails the test if finish refuses, so the streamed digest must both succeed and
        // match.
        EXPECT_EQ(cm::crypto::hex_encode(h.finish().value()), c.digest);
    }
}

TEST(Sha256, FinishedComputationRefusesMore)
{
    cm::crypto::Sha256 h;
    h.update("abc");
    ASSERT_TRUE(h.finish().has_value());
    // Once finish has succeeded, more input must not extend the digest; the second finish returns
    // no value.
    h.update("d");
    EXPECT_FALSE(h.finish().has_value());
}

// RFC 8032, section 7.1.
struct Vector {
    char const* label;
    char const* seed;
    char const* public_key;
    char const* message;
    char const* signature;
};
// Ed25519 signing is deterministic, so each expected signature is compared byte for byte, not only
// verified.
Vector const k_vectors[] = {
    { "TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b" },
    { "TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
        "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00" },
    { "TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
        "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
        "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a" },
    { "TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
        "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
        "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704" },
};

TEST(Ed25519, KnownVectorsSignAndVerify)
{
    for (auto const& v : k_vectors) {
        SCOPED_TRACE(v.label);
        // All four fields go through unhex; the empty message string of the first vector gives
        // empty bytes.
        Bytes const seed = unhex(v.seed), pub = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
        EXPECT_EQ(cm::crypto::ed25519_public_key(seed).value(), pub);
        EXPECT_EQ(cm::crypto::ed25519_sign(seed, msg).value(), sig);
        EXPECT_TRUE(cm::crypto::ed25519_verify(pub, msg, sig));
    }
}

TEST(Ed25519, RejectsAnyAlteration)
{
    // The third vector carries a two-byte message; each altered copy below differs from its
    // verifying triple in exactly one way.
    auto const& v = k_vectors[2];
    Bytes const pub = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);

    Bytes longer = msg;
    longer.push_back('\n');
    Bytes flipped_sig = sig;
    // Byte 5 lies in the first 32 bytes of the signature, the encoded point R.
    flipped_sig[5] ^= 0x01;
    Bytes flipped_scalar = sig;
    // Byte 40 lies in the second 32 bytes, the scalar S, so this flips one bit of S.
    flipped_scalar[40] ^= 0x80;
    // The scalar S plus the group order L verifies with a lax check; it must not.
    Bytes s_plus_order = sig;
    {
        // The group order as 32 little-endian bytes, the byte order S is stored in.
        Bytes const order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        unsigned carry = 0;
        // Adds the order to S byte by byte, least significant first, carrying into the next byte.
        for (std::size_t i = 0; i < 32; ++i) {
            unsigned sum = s_plus_order[32 + i] + order[i] + carry;
            s_plus_order[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        // A carry out of the top byte would mean the sum no longer fits 32 bytes. The case would
        // then test a wrong length instead of an S out of range.
        ASSERT_EQ(carry, 0u);
    }
    // A valid key of another vector, so the signature is well formed but does not belong to this
    // key.
    Bytes other_key = unhex(k_vectors[0].public_key);
    // y = 2 has no x on the curve, so this key does not decode to a point.
    Bytes not_a_point(32, 0);
    // Byte 0 is the low byte of the little-endian y coordinate, so the key encodes y = 2 with
    // every other bit clear.
    not_a_point[0] = 2;
    // One byte short for the key and the signature, and one byte long for the signature, so length
    // checks are tested on both sides.
    Bytes short_key(pub.begin(), pub.end() - 1);
    Bytes short_sig(sig.begin(), sig.end() - 1);
    Bytes long_sig = sig;
    long_sig.push_back(0);

    // The members are references: each Bytes they name is declared above and outlives the table.
    struct Case {
        char const* label;
        Bytes const& key;
        Bytes const& message;
        Bytes const& signature;
    };
    Case const cases[] = {
        { "message with one more byte", pub, longer, sig },
        { "flipped bit in R", pub, msg, flipped_sig },
        { "flipped bit in S", pub, msg, flipped_scalar },
        { "S plus the group order", pub, msg, s_plus_order },
        { "another key", other_key, msg, sig },
        { "key not on the curve", not_a_point, msg, sig },
        { "key of 31 bytes", short_key, msg, sig },
        { "signature of 63 bytes", pub, msg, short_sig },
        { "signature of 65 bytes", pub, msg, long_sig },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(cm::crypto::ed25519_verify(c.key, c.message, c.signature));
    }
}

TEST(Ed25519, GeneratedKeysSignWhatTheyVerify)
{
    // The generated seed must be 32 bytes and must derive the very public key returned with it.
    auto keys = cm::crypto::ed25519_generate().value();
    ASSERT_EQ(keys.seed.size(), 32u);
    EXPECT_EQ(cm::crypto::ed25519_public_key(keys.seed).value(), keys.public_key);
    auto sig = cm::crypto::ed25519_sign(keys.seed, bytes_of("manifest")).value();
    EXPECT_TRUE(cm::crypto::ed25519_verify(keys.public_key, bytes_of("manifest"), sig));
    EXPECT_FALSE(cm::crypto::ed25519_verify(keys.public_key, bytes_of("manifesto"), sig));
    // A 31-byte seed makes sign return no value.
    EXPECT_FALSE(cm::crypto::ed25519_sign(Bytes(31, 1), bytes_of("x")).has_value());
}

}
