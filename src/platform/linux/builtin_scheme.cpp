/*
 * Serves the shell's built-in pages through a WebKit custom URI scheme: registration binds
 * finish_request to the scheme with the BuiltinPages as its data, and each request asks
 * pages.serve for its URI, then answers with the body, status, content type and security headers,
 * or with an error carrying the failure text.
 */
#include "platform/linux/builtin_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

void finish_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& pages = *static_cast<const BuiltinPages*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A missing URI becomes an empty string and a missing serve function a failure, so every
    // request is still finished.
    auto served = pages.serve ? pages.serve(uri != nullptr ? uri : "")
                              : Result<BuiltinResponse>(fail("no built-in pages"));
    if (!served) {
        gobj::OwnedError error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, served.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // g_bytes_new copies the body, and the stream takes its own reference, so dropping ours below
    // keeps the bytes alive until WebKit has read them.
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
    // Stops the page from being read as any type other than the one declared.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_builtin_scheme(WebKitWebContext* context, const BuiltinPages& pages) {
    // The callback only reads the pages through this pointer, and with no destroy function the
    // context never frees them.
    webkit_web_context_register_uri_scheme(context, pages.scheme.c_str(), finish_request,
                                           const_cast<BuiltinPages*>(&pages), nullptr);
    // Secure: the offline page counts as a secure context. Not CORS-enabled: its policy
    // allows no connection, so nothing would use it.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), pages.scheme.c_str());
}

}  // namespace vt
