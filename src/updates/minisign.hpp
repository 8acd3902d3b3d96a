// Updates: the Minisign file formats and the signature check. A public key or signature
// travels as the standard base64 of the whole Minisign file; inside, each binary line is
// base64 again. Only what the updater needs is here: key ids, the two file structures, and
// the verification of a pre-hashed signature against an installer's BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updates/installer_digest.hpp"

namespace vt {

using KeyId = std::array<std::uint8_t, 8>;

// Standard base64 (RFC 4648 alphabet, "=" padding), strictly: no blanks, no missing or
// extra padding, no stray bits. None when the text is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// The key id of an encoded key or signature text: the bytes 2 to 9 of the first line
// that is neither blank nor an untrusted comment. None when the text is not base64 of
// UTF-8, or that line is not base64 of more than 9 bytes.
std::optional<KeyId> key_id_of(std::string_view encoded);

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};  // Ed25519
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"; a legacy "Ed" signature signs the raw file instead
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The files themselves (already decoded from the outer base64). Lines end at a line feed;
// a carriage return just before one is dropped. A public key file is an untrusted comment
// and the key line; a signature file is an untrusted comment, the signature line, the
// trusted comment line and the global signature line, and anything after is not read.
// Any departure from the structure (too few lines, bad base64, wrong lengths, unknown
// algorithm bytes, a missing "trusted comment: " prefix) is none.
std::optional<MinisignPublicKey> parse_public_key_file(std::string_view file_text);
std::optional<MinisignSignature> parse_signature_file(std::string_view file_text);

// Minisign's check of a pre-hashed signature: the key ids agree, the signature is
// pre-hashed, Ed25519 verifies over the digest, and the global signature verifies over the
// signature bytes followed by the trusted comment.
bool verify_prehashed(const MinisignSignature& signature, const MinisignPublicKey& key,
                      const InstallerDigest& digest);

}  // namespace vt
