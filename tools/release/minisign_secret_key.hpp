// The release tool's signing side of Minisign: an unencrypted secret key file as
// "minisign -G -W" writes it, and pre-hashed signatures with a trusted comment. The shell
// itself never signs; it only verifies (src/updates/minisign.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updates/installer_digest.hpp"
#include "updates/minisign.hpp"

namespace vt::release {

struct SecretKey {
    KeyId key_id{};
    std::array<std::uint8_t, 64> secret{};  // Ed25519 seed followed by the public key
    ~SecretKey();

    std::array<std::uint8_t, 32> public_key() const;
    // The Minisign public key file ("untrusted comment: ..." and the key line).
    std::string public_key_file() const;
    // As minisign prints key ids: the eight bytes read as a little-endian number, in hex.
    std::string key_id_text() const;
};

// The key in a secret key file's text. Refuses an encrypted key (it would need the
// password, which the tool never asks for), a damaged one, and anything that is not a
// Minisign Ed25519 secret key.
Result<SecretKey> parse_secret_key_file(std::string_view file_text);

// A whole signature file for the digest: untrusted comment, the pre-hashed ("ED")
// signature line, the trusted comment and the global signature over signature and comment.
std::string sign_prehashed(const SecretKey& key, const InstallerDigest& digest,
                           std::string_view trusted_comment);

}  // namespace vt::release
