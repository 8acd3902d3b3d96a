#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/text.hpp"

namespace vt {

namespace {

constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view untrusted_comment_prefix = "untrusted comment:";
constexpr std::size_t public_key_bytes = 42;  // "Ed", key id, Ed25519 key
constexpr std::size_t signature_bytes = 74;   // "ED"/"Ed", key id, Ed25519 signature
constexpr std::size_t global_signature_bytes = 64;

void ensure_sodium() {
    // Safe to call from several threads and more than once; failing means no usable RNG
    // or CPU feature detection, which the process cannot work around.
    if (sodium_init() < 0) std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lines of a Minisign file: split at line feeds, a carriage return before a line
// feed dropped. A final line without a line feed counts; the empty piece after a final
// line feed does not.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
    std::copy_n(bytes_of(from).begin(), N, to.begin());
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Without an end pointer libsodium refuses any byte it did not decode, and it refuses
    // leftover bits that are not zero, so each byte string has exactly one accepted text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string encode_base64(std::string_view bytes) {
    return encode_base64(bytes_of(bytes));
}

std::optional<KeyId> key_id_of(std::string_view encoded) {
    const auto text = decode_base64(trim_unicode_whitespace(encoded));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    for (auto line : lines_of(*text)) {
        line = trim_unicode_whitespace(line);
        if (line.empty() || line.starts_with(untrusted_comment_prefix)) continue;
        const auto raw = decode_base64(line);
        if (!raw || raw->size() <= 9) return std::nullopt;
        KeyId id{};
        copy_into(id, std::string_view(*raw).substr(2));
        return id;
    }
    return std::nullopt;
}

std::optional<MinisignPublicKey> parse_public_key_file(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 2) return std::nullopt;
    const auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != public_key_bytes) return std::nullopt;
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return std::nullopt;
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2));
    copy_into(key.key, std::string_view(*raw).substr(10));
    return key;
}

std::optional<MinisignSignature> parse_signature_file(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4) return std::nullopt;
    const auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != signature_bytes) return std::nullopt;
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd')) return std::nullopt;
    if (!lines[2].starts_with(trusted_comment_prefix)) return std::nullopt;
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != global_signature_bytes) return std::nullopt;

    MinisignSignature signature;
    signature.prehashed = (*raw)[1] == 'D';
    copy_into(signature.key_id, std::string_view(*raw).substr(2));
    copy_into(signature.signature, std::string_view(*raw).substr(10));
    signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

bool verify_prehashed(const MinisignSignature& signature, const MinisignPublicKey& key,
                      const InstallerDigest& digest) {
    ensure_sodium();
    if (signature.key_id != key.key_id) return false;
    // A legacy signature covers the raw file, which the updater never holds whole; the
    // shell accepts only signatures over the digest.
    if (!signature.prehashed) return false;
    if (crypto_sign_verify_detached(signature.signature.data(), digest.blake2b512.data(),
                                    digest.blake2b512.size(), key.key.data()) != 0)
        return false;
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    const auto comment = bytes_of(signature.trusted_comment);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    return crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                       signed_comment.size(), key.key.data()) == 0;
}

}  // namespace vt
