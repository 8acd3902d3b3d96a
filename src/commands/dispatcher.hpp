// Commands: the single entry point for the page's command calls. The dispatcher admits a
// call (page on the web application origin, caller's window listed for the command),
// decodes its arguments by the command table in config/commands.json, runs the registered
// body on the main thread or on the worker pool, and settles the call with one JSON value
// or one error string.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/commands.hpp"
#include "core/result.hpp"
#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

// Who sent a call: the label of the sending webview and the URL of the page it showed.
struct Caller {
    WindowLabel label = WindowLabel::main;
    std::string page_url;
};

// Success: one JSON value (null for commands that return nothing); ordered_json keeps the
// key order a body builds. Failure: the message the page's promise rejects with.
using CommandOutcome = Result<nlohmann::ordered_json>;

// Settles the page's promise. Called exactly once per dispatch: on the calling thread for
// refused calls and main-thread bodies, on a worker thread for task bodies.
using Reply = std::function<void(CommandOutcome)>;

// The decoded arguments of an admitted call. Every key the command table lists has been
// checked to hold its JSON type (or, when optional, to be missing or null), so the readers
// below do not fail; asking for a key the table does not list for the command, or with
// another type, is a programming error and reads as empty, false or 0.
class CommandArgs {
public:
    explicit CommandArgs(nlohmann::json object) : object_(std::move(object)) {}

    bool boolean(std::string_view key) const;
    const std::string& string(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    // Arrays, objects and records; null when missing.
    const nlohmann::json& value(std::string_view key) const;
    // Present and not null: how a body tells whether an optional argument was given.
    bool has(std::string_view key) const;

    // The whole argument object, extra keys included.
    const nlohmann::json& object() const { return object_; }

private:
    const nlohmann::json* find(std::string_view key) const;

    nlohmann::json object_;
};

// What a body is handed: the shell, the caller (for the bodies' own caller checks) and
// the decoded arguments.
struct CommandCall {
    ShellContext& shell;
    const config::CommandSpec& spec;
    Caller caller;
    CommandArgs args;
};

// A body returns its outcome; its error message reaches the page unchanged. Task bodies
// may block (they run on the worker pool); main-thread bodies must not.
using CommandBody = std::function<CommandOutcome(CommandCall&)>;

// A main-thread body that needs another process's answer (a desktop service on the bus)
// asks for it and returns at once; it settles the reply itself when the answer comes, on
// the main thread, or at once when it needs none. The main thread never waits for it.
// The reply settles the page's promise once: later calls are ignored.
using DeferredBody = std::function<void(CommandCall&, Reply)>;

// The decoding error the page sees for a bad argument. Bodies that decode nested records
// further (shapes, frames, hotkey requests) use it so that the page sees every argument
// error alike, e.g. invalid_args_message("heads_region", "key shapes: expected ...").
std::string invalid_args_message(std::string_view command, std::string_view problem);

// The problem named when the page's arguments could not be written as JSON.
inline constexpr std::string_view unwritable_args_problem =
    "the arguments cannot be written as JSON";

class Dispatcher {
public:
    explicit Dispatcher(ShellContext& shell);

    // Registers the body of a command the table lists. Fails for a name the table does not
    // list and for a name that already has a body.
    [[nodiscard]] Status add(std::string_view name, CommandBody body);
    // The same for a body that settles its reply later; only for a command the table runs
    // on the main thread.
    [[nodiscard]] Status add_deferred(std::string_view name, DeferredBody body);

    // Handles one call from the page. `args_json` is the argument object as JSON text;
    // its repeated keys are refused where the table asks for it, otherwise the last wins.
    // None stands for arguments the page could not write as JSON (a cycle, a BigInt): an
    // admitted call is then refused like any other argument error. Call on the main thread.
    void dispatch(std::string_view name, std::optional<std::string_view> args_json,
                  const Caller& caller, const Reply& reply);
    // The same with arguments the bridge has already parsed (its repeated keys, if any,
    // are gone by now).
    void dispatch_parsed(std::string_view name, nlohmann::json args, const Caller& caller,
                         const Reply& reply);

private:
    // One of the two is set.
    struct Body {
        CommandBody answers;
        DeferredBody defers;
    };
    struct Admitted {
        const config::CommandSpec* spec;
        const Body* body;
    };

    [[nodiscard]] Status add_body(std::string_view name, Body body);

    [[nodiscard]] Result<Admitted> admit(std::string_view name, const Caller& caller);
    bool page_on_web_origin(WindowLabel label, std::string_view page_url);
    void run(const Admitted& admitted, nlohmann::json args, const Caller& caller,
             const Reply& reply);

    // The last page URL seen from each window and whether it is on the web origin. A page
    // calls many commands from one URL, and the answer depends on the URL text alone, so
    // this spares parsing the same URL on every call.
    struct PageCheck {
        std::string url;
        bool on_web_origin = false;
        bool valid = false;
    };

    ShellContext& shell_;
    std::unordered_map<std::string_view, Body> bodies_;  // keys view the table
    std::mutex page_checks_mutex_;
    std::array<PageCheck, 2> page_checks_;  // by WindowLabel
};

// Step 2 on its own: checks `args` against the command's argument list. The error is the
// page's message ("invalid args for command set_autostart: key enabled: expected a boolean").
[[nodiscard]] Status decode_args(const config::CommandSpec& spec, const nlohmann::json& args);

}  // namespace vt
