// Linux adapter: the page bridge. A script injected into the top frame of the web
// application origin's pages (and no other page) defines window.qx.invoke(name, args),
// which posts the call to the "qx" message handler together with a secret that only that
// script knows. Sub-frames never get the script, so a frame of another origin cannot make
// a call the shell accepts even though WebKit shows it the message handler. The shell
// learns the caller's window label and the URL of the page the window shows, and settles
// the page's promise with a JSON value or a string.
//
// Calls and answers cross as JSON text written and read by the bridge script: the engine's
// own conversion of script values cuts strings at U+0000, refuses a lone surrogate, turns
// what it cannot convert into nothing and hands objects over as dictionaries without their
// key order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/webview.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace vt {

// Settles one call: the value as compact JSON text, or the message the promise rejects
// with. Callable once, from any thread.
using BridgeReply = std::function<void(Result<std::string> value_json)>;

// Receives every accepted call on the main thread: the command name exactly as the page
// wrote it, and the argument object as JSON text, or none when the page's arguments cannot
// be written as JSON (a cycle, a BigInt, a function).
using BridgeHandler =
    std::function<void(std::string_view name, std::optional<std::string_view> args_json,
                       WindowLabel label, std::string page_url, BridgeReply reply)>;

inline constexpr std::string_view bridge_handler_name = "qx";

// 128 random bits from the kernel as 32 lower-case hexadecimal digits.
std::string new_bridge_key();

// The top-frame script for a webview whose calls carry `key`; it defines window.qx only in
// a document of `origin` (an ASCII origin serialisation, "https://host[:port]").
std::string bridge_script(std::string_view key, std::string_view origin);

// The engine's allow-list entry for the pages of `origin`. Its patterns name a scheme and a
// host but cannot name a port, so the entry admits the host on every port; the script
// itself checks the whole origin. None for an origin that is not http(s)://host[:port].
std::optional<std::string> bridge_url_pattern(std::string_view origin);

// JSON text with every escaped lone surrogate (a \uD800-\uDFFF escape that is not half of
// a pair) written as \uFFFD instead, as String.prototype.toWellFormed would give it:
// text a page cut in the middle of a character is still ordinary page data.
std::string replace_lone_surrogates(std::string_view json_text);

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b);

// The text the script receives, and parses, for an outcome: {"ok":true,"value":V} or
// {"ok":false,"error":S}.
std::string reply_envelope(const Result<std::string>& outcome);

// The bridge of one webview: installs the script and the handler on its content manager
// (before the view loads anything) and forwards accepted calls to the handler. With an
// empty `origin` no page gets the script.
class PageBridge {
public:
    PageBridge(WebKitUserContentManager* manager, std::string_view origin, WindowLabel label,
               MainThread& main, std::shared_ptr<const BridgeHandler> handler);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Where the caller's page URL comes from: the document the window shows, set once the
    // view exists.
    void set_page_url(std::function<std::string()> page_url) { page_url_ = std::move(page_url); }

    struct Call {
        std::string name;
        std::optional<std::string> args_json;
    };

private:
    static int on_message(WebKitUserContentManager* manager, void* message, void* reply,
                          void* self);

    WebKitUserContentManager* manager_;
    std::function<std::string()> page_url_;
    WindowLabel label_;
    MainThread& main_;
    std::shared_ptr<const BridgeHandler> handler_;
    std::string key_;
    unsigned long signal_ = 0;
};

}  // namespace vt
