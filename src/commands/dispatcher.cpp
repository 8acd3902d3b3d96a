/*
 * Admits, validates and runs the page's commands. admit looks the name up in the command table and
 * the registered bodies, then checks the caller's window bit and whether its page is on the web
 * origin. dispatch parses the argument text first; dispatch_parsed takes arguments that are
 * already parsed. run checks the arguments against the table spec. Main-thread commands then run
 * at once, either returning their answer or settling a once-only reply later. Worker commands are
 * posted to shell.tasks with copies of their inputs. Bodies must be registered by add or
 * add_deferred, at most one per table name.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "app/web_urls.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace vt {
namespace {

using config::ArgType;
using nlohmann::json;

// Any label other than main maps to the heads bit.
std::uint8_t window_bit(WindowLabel label) {
    return label == WindowLabel::main ? config::window_main : config::window_heads;
}

std::string not_allowed_message(std::string_view name) {
    return "command " + std::string(name) + " is not allowed from this page";
}

std::string unknown_command_message(std::string_view name) {
    return "unknown command " + std::string(name);
}

Status check_unsigned(const json& value, std::string_view key, std::uint64_t max) {
    // Only a JSON integer in range: 5.0, 1e3, -1 and 2^64 are all refused.
    if (value.is_number_unsigned()) {
        // Example for u32: 4294967295 passes, while 4294967296 fails with "at most 4294967295".
        if (value.get<std::uint64_t>() > max) {
            return fail(
                key_error(key, "integer out of range (at most " + std::to_string(max) + ")"));
        }
        return ok();
    }
    if (value.is_number_integer()) {
        // nlohmann keeps non-negative integers as unsigned, so this is a negative one,
        // or "-0", which is 0.
        if (value.get<std::int64_t>() == 0) return ok();
        return fail(key_error(key, "expected a non-negative integer"));
    }
    return fail(key_error(key, "expected an integer"));
}

Status check_arg(const config::ArgSpec& arg, const json& value) {
    switch (arg.type) {
        case ArgType::boolean:
            if (value.is_boolean()) return ok();
            return fail(key_error(arg.key, "expected a boolean"));
        case ArgType::string:
            if (value.is_string()) return ok();
            return fail(key_error(arg.key, "expected a string"));
        case ArgType::u32:
            return check_unsigned(value, arg.key, std::numeric_limits<std::uint32_t>::max());
        // With the full 64-bit maximum the range test never fails, but negative and non-integer
        // values are still refused.
        case ArgType::u64:
            return check_unsigned(value, arg.key, std::numeric_limits<std::uint64_t>::max());
        case ArgType::array:
            if (value.is_array()) return ok();
            return fail(key_error(arg.key, "expected an array"));
        case ArgType::array_of_strings:
            // An empty array passes; the first non-string item fails the whole argument.
            if (value.is_array()) {
                for (const auto& item : value) {
                    if (!item.is_string()) {
                        return fail(key_error(arg.key, "expected an array of strings"));
                    }
                }
                return ok();
            }
            return fail(key_error(arg.key, "expected an array of strings"));
        case ArgType::object:
            if (value.is_object()) return ok();
            return fail(key_error(arg.key, "expected an object"));
        case ArgType::object_or_array:
            if (value.is_object() || value.is_array()) return ok();
            return fail(key_error(arg.key, "expected an object or an array"));
    }
    // Reached only for a type value that no case of the switch names.
    return fail(key_error(arg.key, "expected a value of another type"));
}

// One static null, so value() can return a reference that stays valid for an absent key.
const json& null_json() {
    static const json null_value;
    return null_value;
}

}  // namespace

// ---- CommandArgs ----

const json* CommandArgs::find(std::string_view key) const {
    // Arguments that are not an object behave as if every key were absent.
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

bool CommandArgs::boolean(std::string_view key) const {
    const json* value = find(key);
    // Absent, null and non-boolean values all read as false.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

const std::string& CommandArgs::string(std::string_view key) const {
    static const std::string empty;
    const json* value = find(key);
    // The static empty string keeps the returned reference valid when the value is missing or is
    // not a string.
    if (value == nullptr || !value->is_string()) return empty;
    return value->get_ref<const std::string&>();
}

std::uint32_t CommandArgs::u32(std::string_view key) const {
    const std::uint64_t wide = u64(key);
    // Values above the u32 range read as 0 instead of being truncated: 4294967297 gives 0, not 1.
    return wide <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(wide) : 0;
}

std::uint64_t CommandArgs::u64(std::string_view key) const {
    const json* value = find(key);
    // Absent, negative and fractional values all read as 0.
    if (value == nullptr || !value->is_number_unsigned()) return 0;
    return value->get<std::uint64_t>();
}

const json& CommandArgs::value(std::string_view key) const {
    const json* value = find(key);
    return value == nullptr ? null_json() : *value;
}

bool CommandArgs::has(std::string_view key) const {
    const json* value = find(key);
    // An explicit null counts as absent, matching decode_args, where null on an optional argument
    // means none.
    return value != nullptr && !value->is_null();
}

// ---- decoding ----

std::string invalid_args_message(std::string_view command, std::string_view problem) {
    return "invalid args for command " + std::string(command) + ": " + std::string(problem);
}

// Only keys the spec names are checked; extra keys in args are neither refused nor read.
Status decode_args(const config::CommandSpec& spec, const json& args) {
    if (!args.is_object()) {
        return fail(invalid_args_message(spec.name, "the arguments must be a JSON object"));
    }
    for (const auto& arg : spec.args) {
        auto it = args.find(arg.key);
        if (it == args.end()) {
            if (arg.optional) continue;
            return fail(invalid_args_message(spec.name, key_error(arg.key, "missing")));
        }
        // Null stands for "none" only where the argument may be left out.
        if (it->is_null() && arg.optional) continue;
        // A required argument sent as null reaches this check and fails it, because no argument
        // type accepts null.
        if (auto checked = check_arg(arg, *it); !checked) {
            return fail(invalid_args_message(spec.name, checked.error()));
        }
    }
    return ok();
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(ShellContext& shell) : shell_(shell) {}

Status Dispatcher::add(std::string_view name, CommandBody body) {
    // An empty function is refused at registration, so run never calls an empty body.
    if (!body) return fail("command " + std::string(name) + " has an empty body");
    return add_body(name, Body{.answers = std::move(body), .defers = {}});
}

Status Dispatcher::add_deferred(std::string_view name, DeferredBody body) {
    if (!body) return fail("command " + std::string(name) + " has an empty body");
    const config::CommandSpec* spec = config::find_command(name);
    // A name missing from the table passes this test and is refused later by add_body. Deferred
    // bodies are limited to main-thread commands because the worker path runs only answers bodies.
    if (spec != nullptr && spec->thread != config::CommandThread::main)
        return fail("command " + std::string(name) + " runs on a worker, not the main thread");
    return add_body(name, Body{.answers = {}, .defers = std::move(body)});
}

Status Dispatcher::add_body(std::string_view name, Body body) {
    const config::CommandSpec* spec = config::find_command(name);
    if (spec == nullptr) return fail("no command " + std::string(name) + " in the command table");
    // The key views the table's name, which lives as long as the program.
    auto [it, inserted] = bodies_.try_emplace(spec->name, std::move(body));
    // A second registration of the same name fails and keeps the first body.
    if (!inserted) return fail("command " + std::string(name) + " already has a body");
    return ok();
}

bool Dispatcher::page_on_web_origin(WindowLabel label, std::string_view page_url) {
    // The cached checks are shared by every caller, so they are read and updated only under this
    // mutex.
    std::lock_guard<std::mutex> held(page_checks_mutex_);
    // One cached result per window: slot 0 for main and slot 1 for any other label. The URL is
    // parsed again only when it differs from the last one seen in that slot.
    PageCheck& last = page_checks_[label == WindowLabel::main ? 0 : 1];
    if (!last.valid || last.url != page_url) {
        auto url = parse_url(page_url);
        last.url.assign(page_url);
        last.on_web_origin = url && is_web_origin(*url);
        last.valid = true;
    }
    return last.on_web_origin;
}

Result<Dispatcher::Admitted> Dispatcher::admit(std::string_view name, const Caller& caller) {
    const config::CommandSpec* spec = config::find_command(name);
    if (spec == nullptr) return fail(unknown_command_message(name));
    auto body = bodies_.find(spec->name);
    if (body == bodies_.end()) return fail(unknown_command_message(name));
    // An unknown name and a name with no body give the same message. A command must pass both the
    // window bit and the page-origin test.
    if ((spec->windows & window_bit(caller.label)) == 0 ||
        !page_on_web_origin(caller.label, caller.page_url)) {
        return fail(not_allowed_message(name));
    }
    return Admitted{spec, &body->second};
}

void Dispatcher::dispatch(std::string_view name, std::optional<std::string_view> args_json,
                          const Caller& caller, const Reply& reply) {
    auto admitted = admit(name, caller);
    if (!admitted) return reply(fail(std::move(admitted.error())));
    // Missing argument text is refused only after admission, so a caller that is not allowed gets
    // that answer first.
    if (!args_json) return reply(fail(invalid_args_message(name, unwritable_args_problem)));
    // Duplicate keys are refused only for commands whose spec asks for it.
    auto parsed =
        parse_json(*args_json, admitted->spec->refuse_duplicate_keys ? DuplicateKeys::refuse
                                                                     : DuplicateKeys::allow);
    if (!parsed) return reply(fail(invalid_args_message(name, parsed.error())));
    run(*admitted, std::move(*parsed), caller, reply);
}

void Dispatcher::dispatch_parsed(std::string_view name, json args, const Caller& caller,
                                 const Reply& reply) {
    auto admitted = admit(name, caller);
    if (!admitted) return reply(fail(std::move(admitted.error())));
    run(*admitted, std::move(args), caller, reply);
}

namespace {

// A body reports failures as values; an exception escaping one anyway (an allocation
// failure, a bug) must not unwind through the webview's event loop or a worker thread.
CommandOutcome run_body(const CommandBody& body, CommandCall& call) {
    try {
        return body(call);
    } catch (...) {
    }
    return fail("command " + std::string(call.spec.name) + " failed unexpectedly");
}

// Settles the page's promise once, whoever calls it and however often.
Reply once(const Reply& reply) {
    // Every copy of the returned Reply shares this flag, so copies kept by a body still settle
    // once; exchange lets exactly one caller win, even across threads.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    return [settled, reply](CommandOutcome outcome) {
        if (!settled->exchange(true)) reply(std::move(outcome));
    };
}

void run_deferred(const DeferredBody& body, CommandCall& call, const Reply& reply) {
    Reply settle = once(reply);
    try {
        // A body that settles and then throws has the later failure dropped by the once flag.
        body(call, settle);
        return;
    } catch (...) {
    }
    settle(fail("command " + std::string(call.spec.name) + " failed unexpectedly"));
}

}  // namespace

void Dispatcher::run(const Admitted& admitted, json args, const Caller& caller,
                     const Reply& reply) {
    const config::CommandSpec& spec = *admitted.spec;
    // Arguments are validated before either path, so bodies can rely on the spec's types.
    if (auto decoded = decode_args(spec, args); !decoded) return reply(fail(decoded.error()));

    if (spec.thread == config::CommandThread::main) {
        CommandCall call{shell_, spec, caller, CommandArgs(std::move(args))};
        // A deferred body settles through the once-wrapper; an answering body replies with its
        // return value.
        if (admitted.body->defers) return run_deferred(admitted.body->defers, call, reply);
        reply(run_body(admitted.body->answers, call));
        return;
    }

    // The task owns copies of everything it reads: the call returns before it runs.
    auto task = [&shell = shell_, &spec, body = admitted.body->answers, caller, reply,
                 args = std::move(args)]() mutable {
        CommandCall call{shell, spec, std::move(caller), CommandArgs(std::move(args))};
        reply(run_body(body, call));
    };
    // If the task queue refuses the task, the failure reply is sent from here and the task never
    // runs.
    if (!shell_.tasks.post(std::move(task))) {
        reply(
            fail("command " + std::string(spec.name) + " could not start: the shell is stopping"));
    }
}

}  // namespace vt
