// Updates: the publisher's code signature on the installer, checked just before it runs.
// The signature is a detached CMS SignedData over the installer's bytes, appended to the
// file the way signed kernel modules carry theirs (content, DER block, a 12-byte trailer,
// then a fixed magic line), so a signed self-extracting script still runs. The check
// verifies the block, the chain to a trust store with every certificate's revocation list
// fetched over the Http port, then the signer's names and its code-signing usage. Its
// reasons name the mechanism the Windows build uses for the same decision.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace vt {

enum class PublisherRefusal : std::uint8_t {
    unsigned_file = 0,
    bad_digest = 1,
    revoked = 2,
    revocation_unknown = 3,
    untrusted = 4,
    wrong_publisher = 5,
    wrong_issuer = 6,
    no_code_signing = 7,
    unavailable = 8,
};

inline constexpr std::array<std::string_view, 9> publisher_refusal_names{
    "authenticode-unsigned",     "authenticode-bad-digest",
    "authenticode-revoked",      "authenticode-revocation-unknown",
    "authenticode-untrusted",    "authenticode-wrong-publisher",
    "authenticode-wrong-issuer", "authenticode-no-code-signing",
    "authenticode-unavailable",
};

constexpr std::string_view to_string(PublisherRefusal refusal) {
    return publisher_refusal_names[static_cast<std::size_t>(refusal)];
}

// Who must have signed: the signer certificate's subject common name and organisation
// both equal `publisher`; its issuer's common name and organisation equal the other two.
struct PublisherExpectation {
    std::string publisher;
    std::string issuer_common_name;
    std::string issuer_organisation;
};

// The names this build was made with (the build settings).
PublisherExpectation build_publisher_expectation();

// The roots a signer's chain may end in.
struct PublisherTrust {
    // The system's certificate store (production).
    bool system_store = true;
    // More trust anchors, PEM certificates one after another (tests, a private root).
    std::string anchors_pem;
};

inline constexpr std::chrono::milliseconds revocation_list_timeout = std::chrono::seconds(10);
inline constexpr std::uint64_t revocation_list_cap = 1 << 20;

// "~Module signature appended~\n": the last bytes of a file that carries a signature.
inline constexpr std::string_view appended_signature_magic = "~Module signature appended~\n";
inline constexpr std::size_t appended_signature_trailer_size = 12;
// The trailer's id_type for a PKCS#7 / CMS block, the only kind accepted.
inline constexpr std::uint8_t appended_signature_pkcs7 = 2;

// A file split at its signature: the signed content is every byte before the block.
struct AppendedSignature {
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> block;
};

// The content and the DER block of a file that ends in the magic line, after a trailer
// that names a PKCS#7 block (every other field zero) of a length the file can hold and
// greater than zero. Nothing when the file carries no such signature.
std::optional<AppendedSignature> find_appended_signature(std::span<const std::uint8_t> file);

// What to append to the installer after its bytes to carry `der`: the block, the trailer
// and the magic line.
std::vector<std::uint8_t> appended_signature_bytes(std::span<const std::uint8_t> der);

// Success, or the first reason the installer may not run. Reads `file` only; CRLs are
// fetched with `http` (plain http allowed, revocation_list_timeout each, at most
// revocation_list_cap bytes); `stop` abandons the check ("authenticode-unavailable").
// Never throws. Blocks for the fetches: never call it on the main thread.
std::expected<void, PublisherRefusal> check_publisher_signature(
    std::span<const std::uint8_t> file, const PublisherExpectation& expected,
    const PublisherTrust& trust, Http& http, std::stop_token stop = {});

}  // namespace vt
