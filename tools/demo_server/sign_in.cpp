/*
 * Validates sign-in names and issues and checks session cookies whose value is the name in hex, a
 * dot, then the hex of an HMAC-SHA256 of the name. from_key_file derives the MAC key once from the
 * key file's bytes. sign_in_cookie and signed_in both build the value through session_value, so a
 * presented cookie checks out only when recomputing it from its own name gives the same text.
 * html_escape is for putting such names into pages.
 */
#include "sign_in.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "core/text.hpp"

namespace vt::demo {

namespace {

// Prefixed to the secret before hashing, so the derived key differs from a plain SHA-256 of the
// file.
constexpr std::string_view key_purpose = "vellumtide demo sign-in v1\n";

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// Accepts only lowercase digits, as to_hex writes them; an odd length or any other character gives
// nothing.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// EVP_Q_mac computes the whole MAC in one call; on failure the result is an empty string.
std::string hmac_sha256(const std::vector<unsigned char>& key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                  &length) == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace

Result<std::string> account_name(std::string_view typed) {
    if (!is_valid_utf8(typed)) return fail("the name is not UTF-8 text");
    // UTF-8 validity is checked on the raw text before trimming, and the length limit applies to
    // the trimmed bytes, not to characters.
    std::string name(trim_unicode_whitespace(typed));
    if (name.empty()) return fail("type a name to sign in");
    if (name.size() > longest_account_name) return fail("the name is too long");
    // A name holds control characters exactly when removing them changes it.
    if (remove_controls(name) != name) return fail("the name holds control characters");
    return name;
}

Result<SessionKeys> SessionKeys::from_key_file(const std::filesystem::path& key_file) {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) return fail("cannot read " + key_file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string secret = std::move(bytes).str();
    if (secret.empty()) return fail(key_file.string() + " is empty");
    // The key is SHA-256 of key_purpose followed by the whole file, 32 bytes once resized to the
    // digest length.
    std::string material(key_purpose);
    material += secret;
    SessionKeys keys;
    keys.key_.resize(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(material.data(), material.size(), keys.key_.data(), &length, EVP_sha256(),
                   nullptr) != 1)
        return fail("cannot derive the sign-in key");
    keys.key_.resize(length);
    // The concatenation and the file's copy both hold the secret, so both are wiped before they
    // are released.
    OPENSSL_cleanse(material.data(), material.size());
    OPENSSL_cleanse(secret.data(), secret.size());
    return keys;
}

std::string SessionKeys::session_value(std::string_view name) const {
    // For "Ann" this is "416e6e." followed by the 64 hex digits of the MAC.
    return to_hex(name) + "." + to_hex(hmac_sha256(key_, name));
}

std::string SessionKeys::sign_in_cookie(std::string_view name) const {
    return std::string(session_cookie_name) + "=" + session_value(name) +
           "; Path=/; Max-Age=" + std::to_string(session_cookie_seconds) +
           "; Secure; HttpOnly; SameSite=Lax";
}

// An empty value with Max-Age=0 makes the browser drop the cookie; it carries the same Path as
// sign_in_cookie, so it replaces that cookie.
std::string SessionKeys::sign_out_cookie() {
    return std::string(session_cookie_name) +
           "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax";
}

std::optional<std::string> SessionKeys::signed_in(std::string_view cookie_header) const {
    // Walks the header's "name=value" pairs, which are separated by ';', dropping leading spaces.
    // The first pair of ours that verifies wins, and malformed or forged pairs are skipped.
    while (!cookie_header.empty()) {
        auto end = cookie_header.find(';');
        std::string_view pair = cookie_header.substr(0, end);
        cookie_header =
            end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != session_cookie_name)
            continue;
        std::string_view value = pair.substr(equals + 1);
        auto dot = value.find('.');
        if (dot == std::string_view::npos) continue;
        auto name = from_hex(value.substr(0, dot));
        // Only a name that account_name accepts unchanged can be signed in, so a cookie carrying
        // an untrimmed or invalid name is refused even with a valid MAC.
        if (!name || !account_name(*name) || *account_name(*name) != *name) continue;
        const std::string expected = session_value(*name);
        // The whole value is compared in constant time, so the time taken does not reveal how much
        // of a guessed MAC matched.
        if (expected.size() == value.size() &&
            CRYPTO_memcmp(expected.data(), value.data(), value.size()) == 0)
            return name;
    }
    return std::nullopt;
}

// Replaces the five characters that are special in HTML text and attributes with entities; every
// other byte is copied as is.
std::string html_escape(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace vt::demo
