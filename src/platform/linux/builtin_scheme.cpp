#include "platform/linux/builtin_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/web_urls.hpp"
#include "assets/builtin_assets.hpp"
#include "core/url.hpp"
#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

BuiltinResponse not_found() {
    return BuiltinResponse{404, "Not Found", "text/plain; charset=utf-8",
                           std::string(builtin_csp()), "Not Found"};
}

void finish_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = serve_builtin(uri != nullptr ? uri : "");
    if (!served) {
        gobj::OwnedError error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, served.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto bytes = g_bytes_new(served->body.data(), served->body.size());
    auto stream = gobj::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = gobj::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->body.size())));
    webkit_uri_scheme_response_set_status(response.get(), served->status, served->reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response.get());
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
    if (!body) return fail(body.error());
    return BuiltinResponse{200, "OK", std::string(asset->mime), std::string(asset->csp),
                           std::move(*body)};
}

void register_builtin_scheme(WebKitWebContext* context) {
    std::string scheme(builtin_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), finish_request, nullptr,
                                           nullptr);
    // Secure: the offline page counts as a secure context. Not CORS-enabled: its policy
    // allows no connection, so nothing would use it.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace vt
