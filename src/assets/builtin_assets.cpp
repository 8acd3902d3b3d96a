#include "assets/builtin_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vt {

const BuiltinAsset* find_builtin_asset(std::string_view path) {
    auto assets = builtin_assets();
    auto found = std::ranges::find(assets, path, &BuiltinAsset::path);
    return found == assets.end() ? nullptr : &*found;
}

Result<std::string> decompress_asset(const BuiltinAsset& asset) {
    // One byte more than expected, so that a stream decoding to more than the recorded
    // size is caught instead of being cut to fit.
    std::string out(asset.size + 1, '\0');
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("built-in asset " + std::string(asset.path) + " is damaged");
    out.resize(decoded);
    return out;
}

}  // namespace vt
