// A Minisign signer for the tests, written from the published file format rather than
// from the shell's reader: key pairs from fixed seeds, pre-hashed and legacy signatures
// over any bytes with any trusted comment, and the base64 texts that manifests and the
// build settings carry. Hostile signatures are made by editing its output.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "updates/installer_digest.hpp"

namespace vt::testing {

inline std::string base64(std::string_view bytes) {
    if (sodium_init() < 0) std::abort();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class SignatureKind { prehashed, legacy };

// The pieces of a signature file, so that a test can break one and put them back together.
struct SignatureLines {
    std::string untrusted = "untrusted comment: signature from test key";
    std::string signature;  // base64 of algorithm, key id, Ed25519 signature
    std::string trusted;    // with its "trusted comment: " prefix
    std::string global;     // base64 of the global signature

    std::string file(std::string_view line_end = "\n") const {
        std::string text;
        for (const std::string* line : {&untrusted, &signature, &trusted, &global}) {
            text += *line;
            text += line_end;
        }
        return text;
    }
    std::string encoded(std::string_view line_end = "\n") const { return base64(file(line_end)); }
};

class TestKeyPair {
public:
    explicit TestKeyPair(std::uint8_t seed_byte) {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
        for (std::size_t i = 0; i < key_id_.size(); ++i)
            key_id_[i] = static_cast<unsigned char>(seed_byte + i + 1);
    }

    std::string key_id() const { return std::string(key_id_.begin(), key_id_.end()); }

    std::string public_key_file() const {
        std::string raw = "Ed" + key_id();
        raw.append(public_key_.begin(), public_key_.end());
        return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
    }
    // The form the build settings hold: base64 of the whole file.
    std::string encoded_public_key() const { return base64(public_key_file()); }

    SignatureLines sign(std::string_view installer, std::string_view trusted_comment,
                        SignatureKind kind = SignatureKind::prehashed) const {
        std::string message(installer);
        if (kind == SignatureKind::prehashed) {
            std::array<unsigned char, 64> digest{};
            crypto_generichash(digest.data(), digest.size(),
                               reinterpret_cast<const unsigned char*>(installer.data()),
                               installer.size(), nullptr, 0);
            message.assign(digest.begin(), digest.end());
        }
        const std::string signature = detached(message);
        SignatureLines lines;
        lines.signature =
            base64((kind == SignatureKind::prehashed ? "ED" : "Ed") + key_id() + signature);
        lines.trusted = "trusted comment: " + std::string(trusted_comment);
        lines.global = base64(detached(signature + std::string(trusted_comment)));
        return lines;
    }

private:
    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key_.data());
        return std::string(signature.begin(), signature.end());
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace vt::testing
