/*
 * Answers a webview request for a built-in URL. The URL is parsed and must have the built-in
 * scheme and origin. Its path is then looked up among the embedded assets, and the asset is
 * decompressed into a 200 response that carries the asset's own MIME type and content security
 * policy. An unknown path gets a plain-text 404 under the general built-in policy.
 */
#include "app/builtin_pages.hpp"

#include <string>
#include <utility>

#include "app/web_urls.hpp"
#include "assets/builtin_assets.hpp"
#include "core/url.hpp"

namespace vt {
namespace {

BuiltinResponse not_found() {
    return BuiltinResponse{404, "Not Found", "text/plain; charset=utf-8",
                           std::string(builtin_csp()), "Not Found"};
}

}  // namespace

Result<BuiltinResponse> serve_builtin(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("not a URL: " + std::string(url));
    if (parsed->scheme() != builtin_scheme || !is_builtin_origin(*parsed))
        return fail("not a built-in page: " + std::string(url));
    const BuiltinAsset* asset = find_builtin_asset(parsed->pathname());
    if (asset == nullptr) return not_found();
    auto body = decompress_asset(*asset);
    // A failed decompression fails the whole load with its error, so no response is served.
    if (!body) return fail(body.error());
    return BuiltinResponse{200, "OK", std::string(asset->mime), std::string(asset->csp),
                           std::move(*body)};
}

BuiltinPages builtin_pages() {
    return BuiltinPages{std::string(builtin_scheme), serve_builtin};
}

}  // namespace vt
