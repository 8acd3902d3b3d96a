/*
 * Registers the five chat heads commands, most of which forward the caller's label and decoded
 * arguments to the heads functions and turn their results into JSON. set_heads does the most: on a
 * worker it saves the switch under the save mutex, records it, then posts the window work to the
 * main thread and blocks until that work reports the heads info. MainThreadOrder and DroppedUnrun
 * carry that handoff: the posted closure finishes the order with the info, and if the closure is
 * destroyed without running, the last DroppedUnrun finishes it empty so the wait still ends.
 */
#include "commands/heads_commands.hpp"

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/settings_files.hpp"
#include "heads/heads_region.hpp"
#include "heads/heads_visibility.hpp"
#include "heads/heads_window.hpp"

namespace vt {
namespace {

constexpr std::string_view save_failed = "Couldn't save the chat heads setting.";

// Turns a Status into the command's answer: null on success, or the error moved out unchanged on
// failure.
CommandOutcome nothing_or(Status status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return nlohmann::ordered_json(nullptr);
}

// Work handed to the main thread and waited for. The wait ends when the work has run, or
// when the loop dropped it unrun (the last copy of the order going away tells us so), so a
// task never waits for a loop that has gone.
class MainThreadOrder {
public:
    // Only the first finish counts. After a run has finished with the info, the DroppedUnrun
    // destructor fires when the closure is destroyed and calls again with nullopt, and that call
    // is ignored.
    void finish(std::optional<nlohmann::ordered_json> result) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (done_) return;
            done_ = true;
            result_ = std::move(result);
        }
        finished_.notify_all();
    }
    // Blocks until finish has been called once, then moves the result out; an empty result means
    // the loop dropped the work unrun.
    std::optional<nlohmann::ordered_json> wait() {
        std::unique_lock<std::mutex> held(mutex_);
        finished_.wait(held, [this] { return done_; });
        return std::move(result_);
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<nlohmann::ordered_json> result_;
};

// Owned only through shared_ptr copies; when the last one is destroyed, whether or not the closure
// ran, it finishes the order with nullopt, which takes effect only if nothing finished it first.
struct DroppedUnrun {
    std::shared_ptr<MainThreadOrder> order;
    ~DroppedUnrun() { order->finish(std::nullopt); }
};

}  // namespace

CommandOutcome set_heads(ShellContext& cx, WindowLabel caller, bool enabled, std::ostream& log) {
    // Only the main window may flip the switch; any other caller is refused before anything is
    // saved.
    if (caller != WindowLabel::main) return fail("change chat heads in Settings");
    auto path = cx.records.heads.with([](const HeadsRecord& h) { return h.settings_path; });
    // With no settings path recorded there is nowhere to save, so the call fails with the same
    // save message.
    if (!path) return fail(std::string(save_failed));
    {
        // Two calls may be in flight; their saves must not share the temporary file.
        std::lock_guard<std::mutex> one_save(cx.records.heads_save);
        // A failed save returns before the record is touched, so the in-memory setting never
        // disagrees with the file.
        if (!replace_file(*path, heads_settings_json(enabled), FolderFailure::stop))
            return fail(std::string(save_failed));
    }
    cx.records.heads.with(
        [&](HeadsRecord& h) { h.setting = enabled ? HeadsSetting::on : HeadsSetting::off; });

    // Window work and the desktop's answers for the info both belong to the main thread.
    auto order = std::make_shared<MainThreadOrder>();
    // The local copy is released just after posting, so the closure then holds the only reference;
    // destroying the closure, whether it ran or not, is what fires the DroppedUnrun destructor.
    auto unrun = std::make_shared<DroppedUnrun>(order);
    const bool posted = cx.platform.host.try_post_to_main([&cx, &log, unrun] {
        apply_heads_setting(cx, log);
        // This finish comes before the closure is destroyed, so the destructor's later nullopt is
        // ignored and the waiter gets the info.
        unrun->order->finish(heads_info(cx));
    });
    unrun.reset();
    // A post that was refused is not waited on.
    if (!posted) return fail("Chat heads could not be changed.");
    // Blocks this worker until the main thread has either run the closure or dropped it; an empty
    // answer means it was dropped.
    auto info = order->wait();
    if (!info) return fail("Chat heads could not be changed.");
    return std::move(*info);
}

Status register_heads_commands(Dispatcher& dispatcher) {
    if (auto added = dispatcher.add("set_heads",
                                    [](CommandCall& call) {
                                        return set_heads(call.shell, call.caller.label,
                                                         call.args.boolean("enabled"), std::cerr);
                                    });
        !added)
        return added;
    if (auto added = dispatcher.add(
            "get_heads_info",
            [](CommandCall& call) -> CommandOutcome { return heads_info(call.shell); });
        !added)
        return added;
    if (auto added = dispatcher.add(
            "heads_region",
            [](CommandCall& call) -> CommandOutcome {
                // Shapes and frame are records that are decoded further here; their errors take
                // the dispatcher's argument-error form, so the page sees them like any other bad
                // argument.
                auto shapes = decode_shapes(call.args.value("shapes"));
                if (!shapes) return fail(invalid_args_message(call.spec.name, shapes.error()));
                std::optional<Frame> frame;
                // The frame is optional: when it is missing or null, frame stays empty and
                // heads_region gets none.
                if (call.args.has("frame")) {
                    auto decoded = decode_frame(call.args.value("frame"), "frame");
                    if (!decoded)
                        return fail(invalid_args_message(call.spec.name, decoded.error()));
                    frame = *decoded;
                }
                auto moved = heads_region(call.shell, call.caller.label, *shapes, frame);
                if (!moved) return fail(std::move(moved.error()));
                return nlohmann::ordered_json(*moved);
            });
        !added)
        return added;
    if (auto added = dispatcher.add("heads_focus",
                                    [](CommandCall& call) {
                                        return nothing_or(heads_focus(call.shell, call.caller.label,
                                                                      call.args.boolean("on")));
                                    });
        !added)
        return added;
    return dispatcher.add("heads_open_app", [](CommandCall& call) {
        return nothing_or(
            heads_open_app(call.shell, call.caller.label, call.args.string("channelId")));
    });
}

}  // namespace vt
