// Assets: the built-in offline page (index.html, offline.js, offline.css) embedded in the
// executable brotli-compressed, with the MIME type and content security policy each is
// served with. The table itself is generated at build time by assets/embed_assets.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vt {

struct BuiltinAsset {
    std::string_view path;  // as served: "/index.html"
    std::string_view mime;  // Content-Type value
    std::string_view csp;   // Content-Security-Policy value
    std::span<const std::uint8_t> brotli;
    std::size_t size;  // uncompressed bytes
};

// Every embedded asset, in a fixed order.
std::span<const BuiltinAsset> builtin_assets();

// The asset served at exactly this path, or nullptr.
const BuiltinAsset* find_builtin_asset(std::string_view path);

// The served bytes; fails only when the embedded data is damaged.
[[nodiscard]] Result<std::string> decompress_asset(const BuiltinAsset& asset);

// The policy of built-in pages that carry no hash of their own.
std::string_view builtin_csp();

}  // namespace vt
