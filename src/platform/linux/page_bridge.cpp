#include "platform/linux/page_bridge.hpp"

#include <jsc/jsc.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/url.hpp"
#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

// The page's promise, kept until the call is settled. Whoever settles it may be a worker
// thread; WebKit is only touched on the main thread. A call that is dropped without an
// answer still settles, so no page promise waits forever.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, MainThread& main)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(gobj::retain(context).release()),
          main_(main) {}
    ~PendingReply() { settle(fail("the call ended without an answer")); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void settle(const Result<std::string>& outcome) {
        if (settled_.exchange(true)) return;
        std::string envelope = reply_envelope(outcome);
        auto* reply = std::exchange(reply_, nullptr);
        auto* context = std::exchange(context_, nullptr);
        if (main_.is_current()) {
            deliver(reply, context, envelope);
        } else {
            main_.post([reply, context, envelope = std::move(envelope)] {
                deliver(reply, context, envelope);
            });
        }
    }

private:
    // The answer goes as one string, the envelope's JSON text, which the bridge script
    // parses: a string crosses to the page unchanged, an object would lose its key order.
    static void deliver(WebKitScriptMessageReply* reply, JSCContext* context,
                        const std::string& envelope) {
        auto value = gobj::adopt(jsc_value_new_string(context, envelope.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    MainThread& main_;
    std::atomic<bool> settled_ = false;
};

// The whole text of a string value; jsc_value_to_string would stop at the first U+0000.
std::string string_bytes(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

// A call is one string: the key, a line feed, the name as a JSON string, a line feed and
// the arguments as JSON text (nothing when the page's arguments are not JSON). JSON text
// holds no raw line feed, so the parts cannot run into each other. Anything that does not
// start with the webview's key is refused before it is looked at.
Result<PageBridge::Call> read_call(JSCValue* message, std::string_view key) {
    if (!jsc_value_is_string(message)) return fail("not allowed");
    std::string text = string_bytes(message);
    std::string_view rest = text;
    if (rest.size() <= key.size() || !same_key(rest.substr(0, key.size()), key) ||
        rest[key.size()] != '\n')
        return fail("not allowed");
    rest.remove_prefix(key.size() + 1);
    auto end_of_name = rest.find('\n');
    if (end_of_name == std::string_view::npos) return fail("malformed call");
    auto name =
        nlohmann::json::parse(replace_lone_surrogates(rest.substr(0, end_of_name)), nullptr, false);
    if (!name.is_string()) return fail("malformed call");
    rest.remove_prefix(end_of_name + 1);
    PageBridge::Call call{name.get<std::string>(), std::nullopt};
    if (!rest.empty()) call.args_json = replace_lone_surrogates(rest);
    return call;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 code unit of the \uXXXX escape at `at`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        char c = text[i];
        if (!is_hex_digit(c)) return std::nullopt;
        unsigned digit = c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                    : static_cast<unsigned>(c - 'a' + 10);
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

}  // namespace

std::string new_bridge_key() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without randomness any key could be guessed; a webview the bridge cannot
            // protect must not exist.
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (auto byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 0x0f];
    }
    return key;
}

std::string bridge_script(std::string_view key, std::string_view origin) {
    // Everything the call path needs is captured before any page script runs, so a page
    // that later replaces postMessage, JSON, Function.prototype.bind or Promise cannot see
    // the key go by. Only the top frame gets this script, and only on the web origin's host;
    // the origin check covers the port, which the engine's allow-list cannot name.
    std::string script = R"JS((() => {
  if (window.location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qx;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const reject = Promise.reject.bind(Promise);
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const head = 'KEY\n';
  const text = (e) => toText(e && e.message !== undefined ? e.message : e);
  // Arguments the page cannot write as JSON (a cycle, a BigInt, a function) go as nothing;
  // the shell refuses them as invalid arguments once it has admitted the call.
  const write = (args) => {
    if (args === undefined) return '{}';
    try {
      const json = stringify(args);
      return typeof json === 'string' ? json : '';
    } catch (e) {
      return '';
    }
  };
  const settle = (answer) => {
    let outcome;
    try {
      outcome = parse(answer);
    } catch (e) {
      outcome = null;
    }
    if (outcome === null || typeof outcome !== 'object') return reject('unreadable answer');
    return outcome.ok ? outcome.value : reject(outcome.error);
  };
  const invoke = (name, args) => {
    let sent;
    try {
      sent = post(head + stringify(toText(name)) + '\n' + write(args));
    } catch (e) {
      return reject(text(e));
    }
    return then(sent, settle, (e) => reject(text(e)));
  };
  Object.defineProperty(window, 'qx', {value: Object.freeze({invoke})});
})();
)JS";
    script.replace(script.find("ORIGIN"), 6, nlohmann::json(std::string(origin)).dump());
    script.replace(script.find("KEY"), 3, key);
    return script;
}

std::optional<std::string> bridge_url_pattern(std::string_view origin) {
    auto url = parse_url(origin);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->hostname().empty())
        return std::nullopt;
    return url->scheme() + "://" + url->hostname() + "/*";
}

std::string replace_lone_surrogates(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    std::size_t at = 0;
    while (at < json_text.size()) {
        char c = json_text[at];
        if (c != '\\') {
            out += c;
            ++at;
            continue;
        }
        auto unit = escaped_unit(json_text, at);
        if (!unit) {
            // Another escape ("\\", "\n", ...): its second character is never the start of
            // one, so both go out as they are.
            out.append(json_text.substr(at, 2));
            at += 2;
            continue;
        }
        if (is_high_surrogate(*unit)) {
            if (auto next = escaped_unit(json_text, at + 6); next && is_low_surrogate(*next)) {
                out.append(json_text.substr(at, 12));
                at += 12;
                continue;
            }
            out += "\\ufffd";
        } else if (is_low_surrogate(*unit)) {
            out += "\\ufffd";
        } else {
            out.append(json_text.substr(at, 6));
        }
        at += 6;
    }
    return out;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string reply_envelope(const Result<std::string>& outcome) {
    if (outcome) return R"({"ok":true,"value":)" + *outcome + "}";
    nlohmann::json message = outcome.error();
    return R"({"ok":false,"error":)" +
           message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

PageBridge::PageBridge(WebKitUserContentManager* manager, std::string_view origin,
                       WindowLabel label, MainThread& main,
                       std::shared_ptr<const BridgeHandler> handler)
    : manager_(gobj::retain(manager).release()),
      label_(label),
      main_(main),
      handler_(std::move(handler)),
      key_(new_bridge_key()) {
    std::string name(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(),
                                                                           nullptr);
    signal_ = gobj::connect(manager_, ("script-message-with-reply-received::" + name).c_str(),
                            &PageBridge::on_message, this);
    // The engine gives the script only to pages its allow-list names; the sign-in pages,
    // about:blank and the built-in pages never see it, nor the key inside it.
    auto pattern = bridge_url_pattern(origin);
    if (!pattern) return;
    const char* allow_list[] = {pattern->c_str(), nullptr};
    auto source = bridge_script(key_, origin);
    auto* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
}

PageBridge::~PageBridge() {
    g_signal_handler_disconnect(manager_, signal_);
    webkit_user_content_manager_unregister_script_message_handler(
        manager_, std::string(bridge_handler_name).c_str());
    g_object_unref(manager_);
}

int PageBridge::on_message(WebKitUserContentManager*, void* message_ptr, void* reply_ptr,
                           void* self_ptr) {
    auto* self = static_cast<PageBridge*>(self_ptr);
    auto* message = static_cast<JSCValue*>(message_ptr);
    auto pending = std::make_shared<PendingReply>(static_cast<WebKitScriptMessageReply*>(reply_ptr),
                                                  jsc_value_get_context(message), self->main_);
    auto call = read_call(message, self->key_);
    if (!call) {
        pending->settle(fail(call.error()));
        return TRUE;
    }
    const BridgeHandler& handler = *self->handler_;
    if (!handler) {
        pending->settle(fail("the shell is not ready"));
        return TRUE;
    }
    handler(call->name, call->args_json, self->label_,
            self->page_url_ ? self->page_url_() : std::string(),
            [pending](Result<std::string> outcome) { pending->settle(outcome); });
    return TRUE;
}

}  // namespace vt
