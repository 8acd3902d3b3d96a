/*
 * Checks a fetched manifest body in a fixed order and returns the first refusal: the body's size,
 * a JSON object, the version text, the platform's url, that the version is newer, the download
 * address rule, signature presence and size, and then a verifying key. Only the key step's refusal
 * carries the parsed version. On success the entry holds the trimmed signature.
 */
#include "updates/manifest.hpp"

#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vt {

namespace {

std::unexpected<Refusal> refuse(RefusalCode code, std::optional<Version> version = std::nullopt) {
    return std::unexpected(Refusal{code, std::move(version)});
}

}  // namespace

std::expected<ManifestEntry, Refusal> check_manifest(std::string_view body, UpdateTarget target,
                                                     ReleaseRing ring, const Version& running,
                                                     std::span<const UpdateKey> keys,
                                                     std::string_view host) {
    // The size is checked before parsing, so an oversized body is never parsed.
    if (body.size() > manifest_size_cap) return refuse(RefusalCode::bad_manifest);
    // Repeated keys read as the last one, as JSON readers commonly do; the signature, not
    // the manifest, decides what is installed.
    const auto manifest = parse_json(body, DuplicateKeys::allow);
    if (!manifest || !manifest->is_object()) return refuse(RefusalCode::bad_manifest);

    const auto version_text = get_string(*manifest, "version");
    if (!version_text || version_text->size() > manifest_version_cap)
        return refuse(RefusalCode::bad_manifest);
    auto version = parse_version(strip_leading_v(*version_text));
    if (!version) return refuse(RefusalCode::bad_manifest);

    const auto platforms = get_object(*manifest, "platforms");
    if (!platforms) return refuse(RefusalCode::bad_manifest);
    const auto platform = get_object(*platforms, config::update_platform);
    if (!platform) return refuse(RefusalCode::bad_manifest);
    const auto url_text = get_string(*platform, "url");
    if (!url_text) return refuse(RefusalCode::bad_manifest);
    // A missing or non-string signature becomes empty text, so it is refused as missing-signature,
    // and only after the version and address checks, not as bad-manifest.
    const auto signature_member = platform->find("signature");
    const std::string signature_text =
        signature_member != platform->end() && signature_member->is_string()
            ? signature_member->get<std::string>()
            : std::string();

    // Equal versions are refused as well: running 1.2.0 against a manifest 1.2.0 gives not-newer.
    if (!(*version > running)) return refuse(RefusalCode::not_newer);

    auto url = check_download_url(*url_text, target, ring, host);
    if (!url) return refuse(url.error());

    const auto signature = trim_unicode_whitespace(signature_text);
    if (signature.empty()) return refuse(RefusalCode::missing_signature);
    // The cap is measured on the untrimmed text, so surrounding white space counts towards it.
    if (signature_text.size() > signature_text_cap)
        return refuse(RefusalCode::bad_signature_encoding);

    if (const auto key = find_verifying_key(signature, keys); !key)
        return refuse(key.error(), std::move(version));

    return ManifestEntry{std::move(*version), std::move(*url), std::string(signature)};
}

}  // namespace vt
