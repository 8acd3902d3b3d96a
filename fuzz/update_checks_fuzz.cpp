// Manifests and signatures come from the network. Any bytes as latest.json: an accepted
// manifest names a newer version, an address the address rule accepts again, and a trimmed
// signature of at most 4096 bytes from a trusted key; only the key step's refusals carry the
// version. Any bytes as a signature text: never verified by the placeholder build keys and
// never a refusal verification cannot give. Any bytes as a trusted comment, signed for real:
// verified exactly when the fields name the expected version, target and ring, with the
// timestamp and security flag read back. Any bytes as a signed file name: the parts join back
// to the name.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "updates/installer_digest.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/signed_fields.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace {

using namespace vt;

void check(bool condition) {
    if (!condition) std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A fixed key pair of the target's own and its public key as the build settings hold it.
struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string key_id = "fuzzkey1";
    std::string encoded_key;

    Signer() {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        std::string line = "Ed" + key_id;
        line.append(public_key.begin(), public_key.end());
        encoded_key = encode_base64("untrusted comment: fuzz\n" + encode_base64(line) + "\n");
    }

    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, bytes_of(message).data(), message.size(),
                             secret_key.data());
        return std::string(signature.begin(), signature.end());
    }

    std::string sign(const InstallerDigest& digest, std::string_view comment) const {
        const std::string signature =
            detached(std::string(digest.blake2b512.begin(), digest.blake2b512.end()));
        return encode_base64("untrusted comment: fuzz\n" +
                             encode_base64("ED" + key_id + signature) +
                             "\ntrusted comment: " + std::string(comment) + "\n" +
                             encode_base64(detached(signature + std::string(comment))) + "\n");
    }
};

const Signer& signer() {
    static const Signer instance;
    return instance;
}

void check_manifest_of(std::string_view body) {
    const Version running = *parse_version("0.2.2");
    const std::vector<UpdateKey> keys{{"fuzz", signer().encoded_key}};
    const auto entry =
        check_manifest(body, UpdateTarget::production, ReleaseRing::stable, running, keys);
    if (entry) {
        check(entry->version > running);
        check(check_download_url(entry->url.href(), UpdateTarget::production, ReleaseRing::stable)
                  .has_value());
        check(!entry->signature.empty() && entry->signature.size() <= signature_text_cap);
        check(find_verifying_key(entry->signature, keys).has_value());
        return;
    }
    const auto code = entry.error().code;
    check(static_cast<int>(code) <= static_cast<int>(RefusalCode::unknown_key));
    if (entry.error().version)
        check(code == RefusalCode::bad_signature_encoding || code == RefusalCode::unknown_key);
    if (code == RefusalCode::unknown_key) check(entry.error().version.has_value());
}

void check_signature_text(std::string_view text, const InstallerDigest& digest) {
    const auto verified = verify_installer(digest, text, *parse_version("1.4.0"),
                                           UpdateTarget::production, ReleaseRing::stable);
    check(!verified);
    check(verified.error() != RefusalCode::not_newer &&
          verified.error() != RefusalCode::untrusted_origin &&
          verified.error() != RefusalCode::stale_signature &&
          verified.error() != RefusalCode::too_large);
}

void check_trusted_comment(std::string_view comment, const InstallerDigest& digest) {
    // A line break would end the comment line, and a signature file is UTF-8 text of at
    // most 4 KiB as published; the signer cannot make other ones.
    if (comment.find('\n') != std::string_view::npos || !is_valid_utf8(comment)) return;
    const std::string signature = signer().sign(digest, comment);
    if (signature.size() > signature_text_cap) return;
    const Version expected = *parse_version("1.4.0");
    const std::vector<UpdateKey> keys{{"fuzz", signer().encoded_key}};
    const auto verified = verify_installer(digest, signature, expected, UpdateTarget::production,
                                           ReleaseRing::stable, keys);
    const auto version = trusted_comment_field(comment, "version");
    const auto file = trusted_comment_field(comment, "file");
    const auto name = file ? split_signed_file_name(*file) : std::nullopt;
    const auto timestamp = trusted_comment_field(comment, "timestamp");
    const bool fields_fit = version && parse_version(strip_leading_v(*version)) == expected &&
                            name && parse_version(name->version) == expected &&
                            (!name->target || *name->target == "production") && name->ring &&
                            *name->ring == "stable" && (!name->flag || *name->flag == "security") &&
                            timestamp && parse_signed_timestamp(*timestamp);
    // A CR just before the end of the line is read as part of the line break.
    if (comment.ends_with('\r')) return;
    check(verified.has_value() == fields_fit);
    if (verified) {
        check(verified->key_label == "fuzz");
        check(verified->signed_timestamp == *parse_signed_timestamp(*timestamp));
        check(verified->security == name->flag.has_value());
    } else {
        check(verified.error() != RefusalCode::bad_signature &&
              verified.error() != RefusalCode::bad_signature_encoding);
    }
}

void check_signed_file_name(std::string_view name) {
    const auto split = split_signed_file_name(name);
    if (!split) return;
    std::string joined = std::string(signed_file_prefix) + std::string(split->version);
    for (const auto& part : {split->target, split->ring, split->flag}) {
        if (!part) break;
        joined += "_" + std::string(*part);
    }
    joined += config::installer_file_suffix;
    check(joined == name);
    check(split->version.find('_') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const InstallerDigest digest = digest_of(bytes_of("installer"));
    check_manifest_of(input);
    check_signature_text(input, digest);
    check_trusted_comment(input, digest);
    check_signed_file_name(input);
    if (const auto url = check_download_url(input, UpdateTarget::production, ReleaseRing::stable)) {
        check(url->pathname().starts_with("/talk/desktop/stable/"));
        check(!url->port_number() && url->scheme() == "https" && !url->query());
        check(url->hostname() == config::update_host);
    }
    return 0;
}
