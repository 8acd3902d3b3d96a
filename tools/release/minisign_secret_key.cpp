/*
 * Reads an unencrypted Minisign secret key file and signs installer digests with it.
 * parse_secret_key_file decodes the file's second line into a fixed 158-byte layout. It refuses an
 * encrypted key or unknown algorithms, copies out the key id and the 64-byte secret, and checks
 * the BLAKE2b checksum when one is present. It also checks that the stored public half is the one
 * the seed derives. SecretKey wipes its secret when destroyed. sign_prehashed signs the
 * BLAKE2b-512 digest, then signs that signature together with the trusted comment, and returns the
 * four-line signature file.
 */
#include "minisign_secret_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vt::release {

namespace {

// Layout of the decoded key line: signature algorithm, key derivation algorithm,
// checksum algorithm, key derivation salt and limits, key id, secret key, checksum.
constexpr std::size_t secret_key_bytes = 158;
// The offsets follow the layout: bytes 0–1 hold "Ed", 2–3 the derivation algorithm, 4–5 the
// checksum algorithm, 6–53 the salt and limits, 54–61 the key id, 62–125 the secret, and 126–157
// the checksum. That adds up to 126 + 32 = 158 bytes.
constexpr std::size_t kdf_offset = 2;
constexpr std::size_t checksum_algorithm_offset = 4;
constexpr std::size_t key_id_offset = 54;
constexpr std::size_t secret_offset = 62;
constexpr std::size_t checksum_offset = 126;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Only this object's copy of the secret is wiped. The decoded buffer is wiped separately in
// parse_secret_key_file.
SecretKey::~SecretKey() {
    sodium_memzero(secret.data(), secret.size());
}

// The public key is the second 32 bytes of the 64-byte secret.
std::array<std::uint8_t, 32> SecretKey::public_key() const {
    std::array<std::uint8_t, 32> key{};
    std::copy_n(secret.begin() + 32, 32, key.begin());
    return key;
}

// The raw key line is "Ed" (2 bytes), the 8-byte key id and the 32-byte key, 42 bytes in all,
// which is then base64-encoded.
std::string SecretKey::public_key_file() const {
    std::string raw = "Ed";
    raw.append(key_id.begin(), key_id.end());
    const auto key = public_key();
    raw.append(key.begin(), key.end());
    return "untrusted comment: minisign public key " + key_id_text() + "\n" + encode_base64(raw) +
           "\n";
}

std::string SecretKey::key_id_text() const {
    std::string text;
    char digits[3];
    // The bytes are walked from last to first, so the bytes 01 02 03 04 05 06 07 08 print as
    // "0807060504030201". Three chars hold two hex digits and the terminating null.
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*byte));
        text += digits;
    }
    return text;
}

Result<SecretKey> parse_secret_key_file(std::string_view file_text) {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    // The key line is the second line; a carriage return before the line feed is dropped.
    const auto first_end = file_text.find('\n');
    if (first_end == std::string_view::npos) return fail("not a Minisign secret key file");
    auto line = file_text.substr(first_end + 1);
    // With no further line feed, find gives npos and the whole rest of the text is kept.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto raw = decode_base64(line);
    if (!raw || raw->size() != secret_key_bytes || !raw->starts_with("Ed"))
        return fail("not a Minisign Ed25519 secret key file");
    const std::string_view bytes(*raw);
    // "Sc" in the derivation field marks a password-encrypted key. It is named separately so the
    // message can say how to get an unencrypted one.
    if (bytes.substr(kdf_offset, 2) == "Sc")
        return fail(
            "the secret key is encrypted with a password; give an unencrypted key "
            "(minisign -G -W writes one)");
    // Only two zero bytes (no derivation) and the "B2" checksum are accepted.
    if (bytes.substr(kdf_offset, 2) != std::string_view("\0\0", 2) ||
        bytes.substr(checksum_algorithm_offset, 2) != "B2")
        return fail("the secret key uses an algorithm this tool does not know");

    SecretKey key;
    std::copy_n(bytes_of(bytes.substr(key_id_offset, 8)).begin(), 8, key.key_id.begin());
    std::copy_n(bytes_of(bytes.substr(secret_offset, 64)).begin(), 64, key.secret.begin());
    std::array<std::uint8_t, 32> checksum{};
    std::copy_n(bytes_of(bytes.substr(checksum_offset, 32)).begin(), 32, checksum.begin());
    // The decoded copy still holds the secret, so it is wiped as soon as the fields are copied
    // out.
    sodium_memzero(raw->data(), raw->size());

    // A checksum of zeros means none was written; any other must match.
    if (std::ranges::any_of(checksum, [](std::uint8_t byte) { return byte != 0; })) {
        // The expected checksum is a 32-byte BLAKE2b hash over "Ed", the key id and the full
        // 64-byte secret, in that order.
        std::array<std::uint8_t, 32> expected{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, expected.size());
        crypto_generichash_update(&state, bytes_of("Ed").data(), 2);
        crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
        crypto_generichash_update(&state, key.secret.data(), key.secret.size());
        crypto_generichash_final(&state, expected.data(), expected.size());
        if (checksum != expected)
            return fail("the secret key's checksum does not match; the file is damaged");
    }
    // The public half must be the one the secret half makes.
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> scratch{};
    // The public key is derived again from the 32-byte seed at the start of `secret`. The scratch
    // secret key it also produces is wiped at once.
    crypto_sign_seed_keypair(derived.data(), scratch.data(), key.secret.data());
    sodium_memzero(scratch.data(), scratch.size());
    if (derived != key.public_key())
        return fail("the secret key's two halves do not belong together; the file is damaged");
    return key;
}

// The signature line is marked "ED" (pre-hashed) and holds the key id and the Ed25519 signature of
// the 64-byte BLAKE2b-512 digest. The global signature covers those 64 signature bytes followed by
// the trusted comment bytes. This ties the comment to the signature.
std::string sign_prehashed(const SecretKey& key, const InstallerDigest& digest,
                           std::string_view trusted_comment) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.blake2b512.data(),
                         digest.blake2b512.size(), key.secret.data());
    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    const auto comment = bytes_of(trusted_comment);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         key.secret.data());

    std::string line = "ED";
    line.append(key.key_id.begin(), key.key_id.end());
    line.append(signature.begin(), signature.end());
    return "untrusted comment: signature from vellumtide-release secret key\n" +
           encode_base64(line) + "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           encode_base64(global) + "\n";
}

}  // namespace vt::release
