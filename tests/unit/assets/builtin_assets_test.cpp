/*
 * Checks the asset table compiled into the program: each path decodes from its stored Brotli
 * stream to exactly the bytes of its source file under VT_ASSETS_DIR, lookup matches only exact
 * paths, and damaged streams or wrong recorded sizes give an error instead of bytes. Each asset
 * carries a content security policy; the index page's hash is recomputed here with OpenSSL,
 * independently of the build's generator. Later tests read the decoded offline page and stylesheet
 * to check that nothing inline would be blocked, that fixed texts appear in order and that colour
 * tokens switch with the system scheme.
 */
#include "assets/builtin_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vt {
namespace {

// Reads the whole file in binary mode so the comparison is byte for byte; an open failure is
// recorded as a non-fatal failure and yields an empty string, which callers then stop on with
// ASSERT_FALSE(source.empty()).
std::string read_source(std::string_view file) {
    std::ifstream in(std::string(VT_ASSETS_DIR) + "/" + std::string(file), std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << file;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Decoded bytes of the asset at path; a missing asset or a decoding error adds a failure and
// returns an empty string, so the calling test continues and fails on its own checks.
std::string served(std::string_view path) {
    const BuiltinAsset* asset = find_builtin_asset(path);
    if (!asset) {
        ADD_FAILURE() << "no asset at " << path;
        return {};
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return {};
    }
    return *bytes;
}

// Base64 of the SHA-256 digest, by OpenSSL rather than by the build's generator.
std::string sha256_base64(std::string_view bytes) {
    // Sized for the largest digest OpenSSL can produce; EVP_Digest writes the actual length, 32
    // for SHA-256, into digest_size.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EXPECT_EQ(
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr),
        1);
    // Base64 needs 4 characters per 3 input bytes, rounded up, plus the terminating NUL that
    // EVP_EncodeBlock writes: for the 64-byte maximum that is 4 * 22 + 1 = 89, and a 32-byte
    // digest uses 44 of them.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    // The return value excludes the NUL, so the string is built from exactly that many characters.
    int size = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest_size));
    return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(size)};
}

// Exact policy for assets without an inline hash: scripts, styles and images only from the same
// origin (images also from data: URLs), and no connections, objects, frames, embedding, base URL
// or form targets.
constexpr std::string_view base_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// One expected asset: the path it is served under, its file name in the assets directory and its
// MIME type.
struct Served {
    std::string_view path, file, mime;
};
// TableHoldsExactlyThePagesFiles requires the built-in table to hold these three paths and no
// others.
constexpr std::array<Served, 3> pages{{
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/offline.js", "offline.js", "text/javascript; charset=utf-8"},
    {"/offline.css", "offline.css", "text/css; charset=utf-8"},
}};

TEST(BuiltinAssets, EachServesItsSourceFileByteForByte) {
    for (const auto& [path, file, mime] : pages) {
        SCOPED_TRACE(path);
        const BuiltinAsset* asset = find_builtin_asset(path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, path);
        EXPECT_EQ(asset->mime, mime);
        std::string source = read_source(file);
        ASSERT_FALSE(source.empty());
        // The recorded size is checked against the source before decoding;
        // DamagedDataIsReportedNotServed shows that decoding also enforces it.
        EXPECT_EQ(asset->size, source.size());
        auto bytes = decompress_asset(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, source);
    }
}

TEST(BuiltinAssets, TableHoldsExactlyThePagesFiles) {
    std::set<std::string_view> paths;
    // insert(...).second is false for a path already seen, so a duplicate entry fails here.
    for (const auto& asset : builtin_assets()) EXPECT_TRUE(paths.insert(asset.path).second);
    std::set<std::string_view> expected;
    for (const auto& page : pages) expected.insert(page.path);
    EXPECT_EQ(paths, expected);
}

TEST(BuiltinAssets, LooksUpExactPathsOnly) {
    using namespace std::string_view_literals;
    // Near misses of real paths: empty, root, no leading slash, other case, query, fragment,
    // trailing slash, doubled slash, dot segment, a prefix and a trailing NUL, which the sv
    // literal keeps in the view's length.
    for (std::string_view path : {""sv, "/"sv, "index.html"sv, "/INDEX.html"sv, "/index.html?x=1"sv,
                                  "/index.html#h"sv, "/offline.js/"sv, "//offline.css"sv,
                                  "/../index.html"sv, "/index.htm"sv, "/index.html\0"sv}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_builtin_asset(path), nullptr);
    }
}

TEST(BuiltinAssets, DamagedDataIsReportedNotServed) {
    const BuiltinAsset* index = find_builtin_asset("/index.html");
    ASSERT_NE(index, nullptr);
    const std::vector<std::uint8_t> garbage(64, 0xA5);
    struct Case {
        const char* name;
        std::span<const std::uint8_t> brotli;
        std::size_t size;
    };
    // Each case spoils either the stream or the recorded size; a stream that decodes cleanly but
    // to one byte more or fewer than recorded, or to a recorded size of zero, must be refused like
    // a broken stream.
    for (const auto& [name, brotli, size] : std::initializer_list<Case>{
             {"truncated stream", index->brotli.first(index->brotli.size() / 2), index->size},
             {"last byte missing", index->brotli.first(index->brotli.size() - 1), index->size},
             {"not brotli", garbage, index->size},
             {"empty", {}, index->size},
             {"decodes to more than recorded", index->brotli, index->size - 1},
             {"decodes to less than recorded", index->brotli, index->size + 1},
             {"recorded size zero", index->brotli, 0},
         }) {
        SCOPED_TRACE(name);
        // Copying the real entry keeps its path, which the error text names.
        BuiltinAsset damaged = *index;
        damaged.brotli = brotli;
        damaged.size = size;
        auto bytes = decompress_asset(damaged);
        ASSERT_FALSE(bytes);
        // Every kind of damage gives the same message, naming only the asset's path.
        EXPECT_EQ(bytes.error(), "built-in asset /index.html is damaged");
    }
}

TEST(BuiltinAssetsPolicy, BasePolicyIsExact) {
    EXPECT_EQ(builtin_csp(), base_policy);
    for (std::string_view path : {"/offline.js", "/offline.css"}) {
        SCOPED_TRACE(path);
        const BuiltinAsset* asset = find_builtin_asset(path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->csp, base_policy);
    }
}

// The index policy is the base policy with 'sha256-<hash>' added to script-src; 44 characters is
// base64 of a 32-byte digest, 40 for the first 30 bytes and 4, with one padding sign, for the last
// 2.
TEST(BuiltinAssetsPolicy, PageScriptSourceCarriesTheHashOfTheServedPage) {
    const BuiltinAsset* index = find_builtin_asset("/index.html");
    ASSERT_NE(index, nullptr);
    std::string hash = sha256_base64(served("/index.html"));
    ASSERT_EQ(hash.size(), 44u);
    std::string expected =
        "default-src 'self'; script-src 'self' 'sha256-" + hash +
        "'; style-src 'self'; img-src 'self' data:; connect-src 'none'; object-src 'none'; "
        "frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    EXPECT_EQ(index->csp, expected);
}

// The policy allows no inline script or style (only the page's own hash, which no inline
// script can match), so anything inline would be silently dropped by the webview.
TEST(OfflinePage, HasNothingInlineThatThePolicyWouldBlock) {
    std::string html = served("/index.html");
    ASSERT_FALSE(html.empty());
    // Matches every opening script tag, with or without attributes; there must be exactly one and
    // it must load its code from a src attribute.
    std::regex script_tag(R"(<script\b[^>]*>)", std::regex::icase);
    int scripts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
         it != std::sregex_iterator(); ++it) {
        ++scripts;
        EXPECT_NE(it->str().find(" src=\""), std::string::npos) << it->str();
    }
    EXPECT_EQ(scripts, 1);
    // A style element, a style attribute, an event-handler attribute or a javascript: URL would
    // each be inline content; the search ignores case.
    for (const char* pattern :
         {R"(<style\b)", R"(\sstyle\s*=)", R"(\son[a-z]+\s*=)", R"(javascript:)"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(std::regex_search(html, std::regex(pattern, std::regex::icase)));
    }
}

TEST(OfflinePage, CarriesTheFixedTextsAndStructureInOrder) {
    std::string html = served("/index.html");
    ASSERT_FALSE(html.empty());
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
    // In document order: each must come after the one before it.
    std::size_t from = 0;
    // Each search starts where the previous piece ended, so other markup may lie between pieces
    // but their order is fixed.
    for (std::string_view piece : {
             R"(<html lang="en-AU">)",
             R"(<meta charset="utf-8">)",
             R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
             R"(<meta name="color-scheme" content="light dark">)",
             "<title>Connecting \u00b7 Vellumtide Talk</title>",
             R"(<link rel="stylesheet" href="offline.css">)",
             "<body>",
             R"(<main class="card" aria-labelledby="h">)",
             R"(<p class="brand">Vellumtide Talk</p>)",
             "<h1 id=\"h\">Connecting to Vellumtide Talk\u2026</h1>",
             R"(<div id="offline" hidden>)",
             "<p>Live is off. You won't hear the team until the app reconnects.</p>",
             "<p>Direct messages and tags will show up when you're back.</p>",
             R"(<button id="retry" type="button">Try again</button>)",
             R"(<span id="next" aria-live="off"></span>)",
             R"(<p class="subtle" id="last"></p>)",
             "</div>",
             R"(<p id="said" class="visually-hidden" aria-live="polite"></p>)",
             "</main>",
             R"(<script src="offline.js"></script>)",
             "</body>",
         }) {
        SCOPED_TRACE(piece);
        std::size_t at = html.find(piece, from);
        ASSERT_NE(at, std::string::npos);
        from = at + piece.size();
    }
}

// Light values must come before the dark-scheme media query and dark values after it.
TEST(OfflinePage, StylesheetFollowsTheSystemScheme) {
    std::string css = served("/offline.css");
    std::size_t dark = css.find("@media (prefers-color-scheme: dark)");
    ASSERT_NE(dark, std::string::npos);
    struct Token {
        std::string_view name, light, dark;
    };
    for (const auto& [name, light, dark_value] : std::initializer_list<Token>{
             {"--background", "#f0f2f5", "#16181d"},
             {"--card", "#ffffff", "#1e2028"},
             {"--text", "#1a1f2e", "#e4e6eb"},
             {"--muted", "#4a5468", "#a8b0bf"},
             {"--border", "#dce0e6", "#2e3040"},
             {"--focus", "#2a6db0", "#5b9bd5"},
         }) {
        SCOPED_TRACE(name);
        std::string light_rule = std::string(name) + ": " + std::string(light) + ";";
        std::string dark_rule = std::string(name) + ": " + std::string(dark_value) + ";";
        std::size_t light_at = css.find(light_rule);
        // A missing light rule gives npos, which is larger than any position, so this check fails
        // for it too.
        EXPECT_LT(light_at, dark);
        // The search starts at the media query so a dark value is only found inside or after it.
        std::size_t dark_at = css.find(dark_rule, dark);
        EXPECT_NE(dark_at, std::string::npos);
    }
    // The brand colour and its white text stay the same in both schemes.
    EXPECT_NE(css.find("--brand: #2a6db0;"), std::string::npos);
    EXPECT_NE(css.find("--on-brand: #ffffff;"), std::string::npos);
    // Neither brand token is redefined after the media query, so both schemes share them.
    EXPECT_EQ(css.find("--brand:", dark), std::string::npos);
    EXPECT_EQ(css.find("--on-brand:", dark), std::string::npos);
}

}  // namespace
}  // namespace vt
