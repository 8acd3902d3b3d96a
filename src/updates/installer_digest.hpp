// Updates: the BLAKE2b-512 digest of an installer, taken while its bytes stream past, so
// that a 200 MiB installer is verified without ever being held whole in memory (Minisign's
// pre-hashed signatures sign exactly this digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vt {

inline constexpr std::size_t installer_digest_bytes = 64;
// Installers are at most 200 MiB, as downloaded and as verified.
inline constexpr std::uint64_t installer_size_cap = 209'715'200;

struct InstallerDigest {
    std::array<std::uint8_t, installer_digest_bytes> blake2b512{};
    std::uint64_t size = 0;  // bytes hashed

    friend bool operator==(const InstallerDigest&, const InstallerDigest&) = default;
};

// Feed it the bytes in order, then take the digest once.
class InstallerHasher {
public:
    InstallerHasher();
    ~InstallerHasher();
    InstallerHasher(const InstallerHasher&) = delete;
    InstallerHasher& operator=(const InstallerHasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    InstallerDigest finish();

private:
    // libsodium's generichash state, kept opaque so that callers need not see sodium.h.
    alignas(64) std::array<std::uint8_t, 384> state_{};
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

// The digest of bytes already in memory (tests, the release tool's small inputs).
InstallerDigest digest_of(std::span<const std::uint8_t> bytes);

}  // namespace vt
