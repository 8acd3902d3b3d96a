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
    static void deliver(WebKitScriptMessageReply* reply, JSCContext* context,
                        const std::string& envelope) {
        auto value = gobj::adopt(jsc_value_new_from_json(context, envelope.c_str()));
        if (value) {
            webkit_script_message_reply_return_value(reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, "unreadable answer");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    MainThread& main_;
    std::atomic<bool> settled_ = false;
};

gobj::Ref<JSCValue> property(JSCValue* object, const char* name) {
    return gobj::adopt(jsc_value_object_get_property(object, name));
}

std::string to_string(JSCValue* value) {
    gobj::OwnedString text(jsc_value_to_string(value));
    return text ? std::string(text.get()) : std::string();
}

// Reads {name, args, key}; refuses anything that does not carry the webview's key.
Result<PageBridge::Call> read_call(JSCValue* message, std::string_view key) {
    if (!jsc_value_is_object(message)) return fail("malformed call");
    auto sent_key = property(message, "key");
    if (!sent_key || !jsc_value_is_string(sent_key.get()) ||
        !same_key(to_string(sent_key.get()), key))
        return fail("not allowed");
    auto name = property(message, "name");
    if (!name || !jsc_value_is_string(name.get())) return fail("malformed call");
    auto args = property(message, "args");
    gobj::OwnedString args_json(args ? jsc_value_to_json(args.get(), 0) : nullptr);
    return PageBridge::Call{to_string(name.get()), args_json ? args_json.get() : "{}"};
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

std::string bridge_script(std::string_view key) {
    // Everything the call path needs is captured before any page script runs, so a page
    // that later replaces postMessage, Function.prototype.bind or Promise cannot see the
    // key go by. Only the top frame gets this script.
    std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qx;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const reject = Promise.reject.bind(Promise);
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const key = 'KEY';
  const text = (e) => String(e && e.message !== undefined ? e.message : e);
  const invoke = (name, args) => {
    let sent;
    try {
      sent = post({name: String(name), args: args === undefined ? {} : args, key});
    } catch (e) {
      return reject(text(e));
    }
    return then(sent, (r) => (r.ok ? r.value : reject(r.error)), (e) => reject(text(e)));
  };
  Object.defineProperty(window, 'qx', {value: Object.freeze({invoke})});
})();
)JS";
    script.replace(script.find("KEY"), 3, key);
    return script;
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

PageBridge::PageBridge(WebKitUserContentManager* manager, WindowLabel label, MainThread& main,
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
    auto source = bridge_script(key_);
    auto* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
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
