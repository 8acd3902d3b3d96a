/*
 * Checks a downloaded installer's signature with the trusted keys, then reads the signed fields.
 * verify_installer bounds the size and the signature text, picks the key through
 * find_verifying_key, decodes the base64 key and signature files, and checks the Minisign
 * signature over the installer digest. Only after that does it read the trusted comment's version,
 * file name and timestamp. Each failing step returns its refusal code, and success yields the
 * version, key label, timestamp and whether the file name carried the security flag.
 */
#include "updates/verify_installer.hpp"

#include <array>
#include <optional>

#include "config/settings.hpp"
#include "core/text.hpp"
#include "updates/minisign.hpp"
#include "updates/release_ring.hpp"
#include "updates/signed_fields.hpp"

namespace vt {

namespace {

// Built at compile time from config::update_keys in its order. The array has static storage, so
// the span built_in_update_keys returns stays valid.
constexpr auto built_in_keys = [] {
    std::array<UpdateKey, config::update_keys.size()> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = UpdateKey{config::update_keys[i].label, config::update_keys[i].key};
    return keys;
}();

std::unexpected<RefusalCode> refuse(RefusalCode code) {
    return std::unexpected(code);
}

// The signed version ("version:" value, "v"s removed, or the file name's version part)
// must be the expected one exactly, build metadata included.
bool names_version(std::string_view text, const Version& expected) {
    const auto version = parse_version(text);
    return version && *version == expected;
}

}  // namespace

std::span<const UpdateKey> built_in_update_keys() {
    return built_in_keys;
}

std::expected<const UpdateKey*, RefusalCode> find_verifying_key(std::string_view signature_text,
                                                                std::span<const UpdateKey> keys) {
    // Matching by key id means a signature is verified against a single key, never tried against
    // each key in turn.
    const auto signature_id = key_id_of(signature_text);
    if (!signature_id) return refuse(RefusalCode::bad_signature_encoding);
    for (const UpdateKey& key : keys) {
        const auto id = key_id_of(key.encoded);
        // A key whose text yields no id is skipped, and when two keys share an id the first one
        // wins.
        if (id && *id == *signature_id) return &key;
    }
    return refuse(RefusalCode::unknown_key);
}

std::expected<VerifiedUpdate, RefusalCode> verify_installer(const InstallerDigest& installer,
                                                            std::string_view signature_text,
                                                            const Version& expected,
                                                            UpdateTarget target, ReleaseRing ring,
                                                            std::span<const UpdateKey> keys) {
    if (installer.size > installer_size_cap) return refuse(RefusalCode::too_large);
    // Emptiness is judged after trimming, while the 4096-byte cap applies to the text as given,
    // whitespace included.
    const auto trimmed = trim_unicode_whitespace(signature_text);
    if (trimmed.empty()) return refuse(RefusalCode::missing_signature);
    // The manifest check already refuses a longer text; a staged signature file read back
    // at install time gets the same limit here.
    if (signature_text.size() > signature_text_cap)
        return refuse(RefusalCode::bad_signature_encoding);

    const auto key = find_verifying_key(trimmed, keys);
    if (!key) return refuse(key.error());

    // The key text is trimmed before decoding, as the signature text was.
    const auto key_file = decode_base64(trim_unicode_whitespace((*key)->encoded));
    const auto signature_file = decode_base64(trimmed);
    if (!key_file || !signature_file) return refuse(RefusalCode::bad_signature_encoding);
    const auto public_key = parse_public_key_file(*key_file);
    const auto signature = parse_signature_file(*signature_file);
    if (!public_key || !signature) return refuse(RefusalCode::bad_signature_encoding);

    if (!verify_prehashed(*signature, *public_key, installer))
        return refuse(RefusalCode::bad_signature);

    // Only now is the trusted comment known to be the publisher's.
    const std::string_view comment = signature->trusted_comment;
    const auto signed_version = trusted_comment_field(comment, "version");
    if (!signed_version) return refuse(RefusalCode::missing_signed_version);
    // A signed "v1.2.3" compares as 1.2.3, and equality is exact, so 1.2.3+build.5 does not match
    // an expected 1.2.3.
    if (!names_version(strip_leading_v(*signed_version), expected))
        return refuse(RefusalCode::signed_version_mismatch);

    const auto file = trusted_comment_field(comment, "file");
    // A missing file name, or one that does not split, is refused as wrong-target rather than as a
    // missing field.
    if (!file) return refuse(RefusalCode::wrong_target);
    const auto name = split_signed_file_name(*file);
    if (!name) return refuse(RefusalCode::wrong_target);
    if (!names_version(name->version, expected))
        return refuse(RefusalCode::signed_version_mismatch);
    // A name with no target part means production. An unknown target name gives nullopt, which
    // never equals target and is refused.
    const auto named_target =
        name->target ? target_from_name(*name->target) : std::optional(UpdateTarget::production);
    if (named_target != target) return refuse(RefusalCode::wrong_target);
    // Unlike the target, the ring part must be present.
    if (!name->ring) return refuse(RefusalCode::missing_signed_ring);
    if (ring_from_name(*name->ring) != ring) return refuse(RefusalCode::wrong_ring);
    // security_flag is the only flag accepted, and its presence makes this a security update.
    if (name->flag && *name->flag != security_flag) return refuse(RefusalCode::unknown_signed_flag);

    const auto timestamp_field = trusted_comment_field(comment, "timestamp");
    // A missing timestamp field and an unparsable one both end in missing-signed-timestamp.
    const auto timestamp =
        timestamp_field ? parse_signed_timestamp(*timestamp_field) : std::nullopt;
    if (!timestamp) return refuse(RefusalCode::missing_signed_timestamp);

    return VerifiedUpdate{expected, std::string((*key)->label), *timestamp, name->flag.has_value()};
}

}  // namespace vt
