/*
 * Checks the installer digest: digest_of over a whole buffer must match a known BLAKE2b-512 vector
 * and record the byte count. The incremental InstallerHasher must reach the same digest and size
 * however the input is split.
 */
#include "updates/installer_digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {
namespace {

// Two lowercase hex digits per digest byte, high nibble first, so 0xba becomes "ba".
std::string hex(const InstallerDigest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest.blake2b512) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The BLAKE2b-512 test vector of RFC 7693, appendix A.
TEST(InstallerDigest, MatchesTheStandardVector) {
    auto digest = digest_of(bytes_of("abc"));
    EXPECT_EQ(hex(digest),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(digest.size, 3u);
}

// However the download's chunks fall, the digest is that of the whole file.
TEST(InstallerDigest, ChunksDoNotChangeTheDigest) {
    std::vector<std::uint8_t> file(300000);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto whole = digest_of(file);
    // BLAKE2b works in 128-byte blocks. Sizes 127, 128 and 129 straddle that boundary, and 299999
    // leaves a one-byte final chunk.
    for (std::size_t chunk : {1u, 127u, 128u, 129u, 16384u, 299999u}) {
        SCOPED_TRACE(chunk);
        InstallerHasher hasher;
        for (std::size_t at = 0; at < file.size(); at += chunk)
            hasher.update(std::span(file).subspan(at, std::min(chunk, file.size() - at)));
        EXPECT_EQ(hasher.size(), file.size());
        EXPECT_EQ(hasher.finish(), whole);
    }
}

}  // namespace
}  // namespace vt
