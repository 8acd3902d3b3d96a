/*
 * Tests find_appended_signature, which splits a file into signed content and a signature block. It
 * reads a fixed tail: the file must end with magic exactly, and just before magic are eight header
 * bytes and a big-endian 32-bit block length. The block sits right before that header, and the
 * results are spans into the caller's buffer. Also tests appended_signature_bytes, which builds
 * the block, trailer and magic that the finder reads back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updates/publisher_signature.hpp"

namespace vt {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const std::string magic = "~Module signature appended~\n";

// algo, hash, id_type, signer_len, key_id_len, pad[3], then the length big-endian.
std::string trailer(std::string eight_bytes, std::uint32_t length) {
    // Appends the length most significant byte first, so 258 becomes the bytes 00 00 01 02.
    for (int shift : {24, 16, 8, 0}) eight_bytes += static_cast<char>((length >> shift) & 0xff);
    return eight_bytes;
}
// The explicit size of 8 keeps the embedded zero bytes; built from the literal alone, the string
// would stop at its first zero and be empty.
const std::string pkcs7{"\0\0\2\0\0\0\0\0", 8};

// Where each file splits into signed content and block, or that it carries none.
TEST(AppendedSignature, SplitsAtTheTrailersLength) {
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::pair<std::string, std::string>> split;  // content, block
    };
    // A split is found only when the length is non-zero and fits between the file start and the
    // header. In "length past the file", 6 exceeds the 5 bytes before it. Every header byte except
    // id_type must be zero, and id_type must match the pkcs7 header. "block only" shows that empty
    // content is accepted.
    const std::vector<Case> cases{
        {"content and block", "#!/bin/sh\nBLOCK" + trailer(pkcs7, 5) + magic,
         std::pair{"#!/bin/sh\n", "BLOCK"}},
        {"block only", "BLOCK" + trailer(pkcs7, 5) + magic, std::pair{"", "BLOCK"}},
        {"length over one byte",
         std::string(300, 'c') + std::string(258, 'b') + trailer(pkcs7, 258) + magic,
         std::pair{std::string(300, 'c'), std::string(258, 'b')}},
        {"no magic", "#!/bin/sh\nBLOCK" + trailer(pkcs7, 5), std::nullopt},
        {"magic with another last byte",
         "#!/bin/sh\nBLOCK" + trailer(pkcs7, 5) + magic.substr(0, 27) + "\r", std::nullopt},
        {"magic not at the end", "BLOCK" + trailer(pkcs7, 5) + magic + "\n", std::nullopt},
        {"magic alone", magic, std::nullopt},
        {"trailer cut short", "BLOCK" + trailer(pkcs7, 5).substr(1) + magic, std::nullopt},
        {"empty", "", std::nullopt},
        {"length zero", "#!/bin/sh\n" + trailer(pkcs7, 0) + magic, std::nullopt},
        {"length past the file", "BLOCK" + trailer(pkcs7, 6) + magic, std::nullopt},
        {"length in the top byte", "BLOCK" + trailer(pkcs7, 0x05000000) + magic, std::nullopt},
        {"not PKCS#7", "BLOCK" + trailer({"\0\0\1\0\0\0\0\0", 8}, 5) + magic, std::nullopt},
        {"algorithm named", "BLOCK" + trailer({"\1\0\2\0\0\0\0\0", 8}, 5) + magic, std::nullopt},
        {"hash named", "BLOCK" + trailer({"\0\4\2\0\0\0\0\0", 8}, 5) + magic, std::nullopt},
        {"signer named", "BLOCK" + trailer({"\0\0\2\3\0\0\0\0", 8}, 5) + magic, std::nullopt},
        {"key id named", "BLOCK" + trailer({"\0\0\2\0\3\0\0\0", 8}, 5) + magic, std::nullopt},
        {"padding not zero", "BLOCK" + trailer({"\0\0\2\0\0\0\0\1", 8}, 5) + magic, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find_appended_signature(bytes_of(c.file));
        ASSERT_EQ(found.has_value(), c.split.has_value());
        if (!found) continue;
        EXPECT_EQ(text_of(found->content), c.split->first);
        EXPECT_EQ(text_of(found->block), c.split->second);
        // Views into the file itself, not copies.
        EXPECT_EQ(found->content.data(), bytes_of(c.file).data());
    }
}

// What the release tool appends is what the shell finds again, for a block whose length
// needs three bytes of the trailer's field.
TEST(AppendedSignature, AppendedBytesSplitBackIntoContentAndBlock) {
    // 0x010203 bytes need three bytes of the length field. Filling with i*7, cut to a char, keeps
    // the bytes varied so a misplaced split would show.
    std::string block(0x010203, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    const std::string content = "#!/bin/sh\nexit 0\n";
    const auto appended = appended_signature_bytes(bytes_of(block));
    EXPECT_EQ(text_of(appended),
              block + trailer(pkcs7, static_cast<std::uint32_t>(block.size())) + magic);
    const std::string file = content + text_of(appended);
    const auto found = find_appended_signature(bytes_of(file));
    ASSERT_TRUE(found);
    EXPECT_EQ(text_of(found->content), content);
    EXPECT_EQ(text_of(found->block), block);
    // An empty block produces no bytes at all, matching the finder's refusal of a zero length.
    EXPECT_TRUE(appended_signature_bytes({}).empty());
}

}  // namespace
}  // namespace vt
