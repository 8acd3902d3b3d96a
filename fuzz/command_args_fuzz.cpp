// A page's command call: the argument text goes through the dispatcher exactly as the bridge
// hands it over (Dispatcher::dispatch), to a body registered for every command of the table.
// Whatever a body is handed must be what the text said: read back by the table's types
// through CommandArgs, the arguments give the same JSON as the text's own members, so no
// wrong type, out-of-range number or non-string array item ever reaches a body. A refused
// call never runs its body and says why in the page's words. An argument set built to the
// table (from the input's bytes) is always accepted and reaches the body unchanged.
//
// Input: the first byte picks the command (low 7 bits) and, with its high bit set, asks for
// an argument set built from the remaining bytes; otherwise the remaining bytes are the
// argument text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "config/commands.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"
#include "state/shell_context.hpp"

namespace {

using nlohmann::json;
using vt::config::ArgType;
using vt::config::CommandSpec;

void check(bool condition) {
    if (!condition) std::abort();
}

// The arguments as a body reads them: each argument the table lists, through the reader
// for its type, and only when the body would see it as given.
json read_back(const CommandSpec& spec, const vt::CommandArgs& args) {
    json out = json::object();
    for (const auto& arg : spec.args) {
        const std::string key(arg.key);
        if (!args.has(arg.key)) continue;
        const json& value = args.value(arg.key);
        switch (arg.type) {
            case ArgType::boolean:
                out[key] = args.boolean(arg.key);
                break;
            case ArgType::string:
                out[key] = args.string(arg.key);
                break;
            case ArgType::u32:
                out[key] = args.u32(arg.key);
                break;
            case ArgType::u64:
                out[key] = args.u64(arg.key);
                break;
            case ArgType::array:
                out[key] = value.is_array() ? value : json();
                break;
            case ArgType::array_of_strings: {
                json items = json::array();
                if (value.is_array())
                    for (const auto& item : value)
                        items.push_back(item.is_string() ? item : json());
                out[key] = std::move(items);
                break;
            }
            case ArgType::object:
                out[key] = value.is_object() ? value : json();
                break;
            case ArgType::object_or_array:
                out[key] = value.is_object() || value.is_array() ? value : json();
                break;
        }
    }
    return out;
}

// The members of a call's arguments that the table lists, nulls of optional ones left out:
// what read_back must give for an accepted call.
json listed_members(const CommandSpec& spec, const json& args) {
    json out = json::object();
    for (const auto& arg : spec.args) {
        auto it = args.find(arg.key);
        if (it == args.end() || (arg.optional && it->is_null())) continue;
        out[std::string(arg.key)] = *it;
    }
    return out;
}

struct BodyRun {
    json object;     // CommandArgs::object()
    json read_back;  // read_back() of the args
};

struct Shell {
    vt::sim::SimPlatform sim;
    std::unique_ptr<vt::WorkerPool> pool = std::make_unique<vt::WorkerPool>(1);
    vt::ShellContext context{sim.platform(), {}, {}, *pool, false, {}};
    vt::Dispatcher dispatcher{context};
    // Written by the body (on the pool for task commands) before it replies.
    std::optional<BodyRun> last_run;

    Shell() {
        for (const auto& spec : vt::config::commands) {
            auto added = dispatcher.add(spec.name, [this](vt::CommandCall& call) {
                last_run = BodyRun{call.args.object(), read_back(call.spec, call.args)};
                return vt::CommandOutcome(nlohmann::ordered_json());
            });
            check(added.has_value());
        }
    }
    ~Shell() { pool.reset(); }  // the queued bodies still see the shell
};

Shell& shell() {
    static Shell instance;
    return instance;
}

struct Outcome {
    vt::CommandOutcome reply;
    std::optional<BodyRun> run;
};

// One call as the page makes it; waits for task commands to settle.
Outcome call(const CommandSpec& spec, std::string_view args_text, const json* parsed = nullptr) {
    Shell& s = shell();
    s.last_run.reset();
    const vt::WindowLabel label = (spec.windows & vt::config::window_main) != 0
                                      ? vt::WindowLabel::main
                                      : vt::WindowLabel::heads;
    const vt::Caller caller{label, std::string(vt::config::web_origin) + "/app"};
    // Shared with the reply, which a task command's worker may still hold while this
    // call has already returned.
    auto settled = std::make_shared<std::promise<vt::CommandOutcome>>();
    auto answer = settled->get_future();
    auto replies = std::make_shared<int>(0);
    auto reply = [settled, replies](vt::CommandOutcome outcome) {
        check(++*replies == 1);
        settled->set_value(std::move(outcome));
    };
    if (parsed != nullptr)
        s.dispatcher.dispatch_parsed(spec.name, *parsed, caller, reply);
    else
        s.dispatcher.dispatch(spec.name, args_text, caller, reply);
    Outcome out{answer.get(), std::nullopt};
    out.run = std::move(s.last_run);
    return out;
}

void check_accepted(const CommandSpec& spec, const Outcome& outcome, const json& args) {
    check(outcome.reply.has_value() && outcome.run.has_value());
    check(outcome.run->object == args);
    check(outcome.run->read_back == listed_members(spec, args));
}

// Reads bytes off the input; zeros once it runs out.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t next() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::uint64_t wide(std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) value = value << 8 | next();
        return value;
    }
    // Any bytes, valid UTF-8 or not: the writer turns what is not into U+FFFD.
    std::string text() {
        std::string out;
        for (std::size_t n = next() % 12; n > 0; --n) out.push_back(static_cast<char>(next()));
        return out;
    }
    // A member name. ASCII, so that two names never become one when the writer replaces
    // bytes that are not UTF-8 (object keys in the shell are its own or a page's, always
    // valid UTF-8).
    std::string name() {
        std::string out;
        for (std::size_t n = next() % 6; n > 0; --n)
            out.push_back(static_cast<char>('a' + next() % 26));
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// An unsigned integer no larger than `max`, often one at the edges.
std::uint64_t unsigned_up_to(Bytes& bytes, std::uint64_t max, std::size_t width) {
    switch (bytes.next() % 4) {
        case 0:
            return 0;
        case 1:
            return max;
        default: {
            const std::uint64_t value = bytes.wide(width);
            return value <= max ? value : max - (value % 1000);
        }
    }
}

json any_value(Bytes& bytes, int depth) {
    switch (bytes.next() % (depth > 2 ? 5 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return (bytes.next() & 1) != 0;
        case 2:
            return static_cast<std::int64_t>(bytes.wide(8));
        case 3:
            return static_cast<double>(bytes.wide(2)) / 8.0;
        case 4:
            return bytes.text();
        case 5: {
            json items = json::array();
            for (std::size_t n = bytes.next() % 4; n > 0; --n)
                items.push_back(any_value(bytes, depth + 1));
            return items;
        }
        default: {
            json object = json::object();
            for (std::size_t n = bytes.next() % 4; n > 0; --n)
                object[bytes.name()] = any_value(bytes, depth + 1);
            return object;
        }
    }
}

json value_of_type(ArgType type, Bytes& bytes) {
    switch (type) {
        case ArgType::boolean:
            return (bytes.next() & 1) != 0;
        case ArgType::string:
            return bytes.text();
        case ArgType::u32:
            return unsigned_up_to(bytes, std::numeric_limits<std::uint32_t>::max(), 4);
        case ArgType::u64:
            return unsigned_up_to(bytes, std::numeric_limits<std::uint64_t>::max(), 8);
        case ArgType::array_of_strings: {
            json items = json::array();
            for (std::size_t n = bytes.next() % 4; n > 0; --n) items.push_back(bytes.text());
            return items;
        }
        case ArgType::array:
            return json::array({any_value(bytes, 1)});
        case ArgType::object:
            return json{{bytes.name(), any_value(bytes, 1)}};
        case ArgType::object_or_array:
            return (bytes.next() & 1) != 0 ? json::array({any_value(bytes, 1)})
                                           : json{{bytes.name(), any_value(bytes, 1)}};
    }
    return nullptr;
}

// A valid argument set: every required argument with a value of its type, optional ones
// given, null or left out, and perhaps a member the table does not list.
json valid_args(const CommandSpec& spec, Bytes& bytes) {
    json args = json::object();
    for (const auto& arg : spec.args) {
        const std::uint8_t form = arg.optional ? bytes.next() % 3 : 0;
        if (form == 1) continue;
        args[std::string(arg.key)] = form == 2 ? json() : value_of_type(arg.type, bytes);
    }
    if ((bytes.next() & 1) != 0) {
        std::string extra = bytes.name();
        if (!args.contains(extra)) args[extra] = any_value(bytes, 1);
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& commands = vt::config::commands;
    const CommandSpec& spec = commands[(data[0] & 0x7F) % commands.size()];
    const bool built = (data[0] & 0x80) != 0;

    if (built) {
        Bytes bytes(std::span(data + 1, size - 1));
        const json args = valid_args(spec, bytes);
        // The writer turns invalid UTF-8 in the built strings into U+FFFD; the page's
        // text is that writing.
        const std::string text = vt::to_compact_json(args);
        auto as_sent = vt::parse_json(text, vt::DuplicateKeys::refuse);
        check(as_sent.has_value());
        check_accepted(spec, call(spec, text), *as_sent);
        return 0;
    }

    // A copy of exactly the argument bytes, so that any read past the end is an ASan report.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome outcome = call(spec, text);
    const std::string refused_prefix = "invalid args for command " + std::string(spec.name) + ": ";
    if (!outcome.reply) {
        check(!outcome.run.has_value());
        check(outcome.reply.error().starts_with(refused_prefix));
        return 0;
    }

    // Accepted: the text is JSON under the command's duplicate-key policy.
    auto parsed = vt::parse_json(
        text, spec.refuse_duplicate_keys ? vt::DuplicateKeys::refuse : vt::DuplicateKeys::allow);
    check(parsed.has_value());
    check_accepted(spec, outcome, *parsed);

    // The same arguments written out again, or already parsed by the bridge, or with only
    // the members the table lists, are accepted alike.
    const std::string rewritten = vt::to_compact_json(*parsed);
    check_accepted(spec, call(spec, rewritten), *parsed);
    check_accepted(spec, call(spec, {}, &*parsed), *parsed);
    const json listed = listed_members(spec, *parsed);
    check_accepted(spec, call(spec, vt::to_compact_json(listed)), listed);
    return 0;
}
