/*
 * Tracks whether a talk is in progress by whether talk_start is set. Each function reads and
 * changes the talk section inside its with() callback, records which action to send, and sends
 * that action's ptt script to the main window afterwards.
 */
#include "app/talk.hpp"

#include <optional>

#include "app/page_events.hpp"

namespace vt {

void talk_event(ShellContext& cx, bool released, MonoTime now) {
    std::optional<TalkAction> send;
    cx.state.talk.with([&](TalkTimingSection& t) {
        bool talking = t.talk_start.has_value();
        // In toggle mode releases do nothing and each press flips the state: a press while idle
        // starts a talk and the next press stops it.
        if (t.toggle) {
            if (released) return;
            if (talking) {
                t.talk_start.reset();
                send = TalkAction::stop;
            } else {
                t.talk_start = now;
                send = TalkAction::start;
            }
            return;
        }
        // Hold mode: a press starts only when idle and a release stops only when talking, so a
        // second press while talking, or a release with no talk, sends nothing.
        if (!released && !talking) {
            t.talk_start = now;
            send = TalkAction::start;
        } else if (released && talking) {
            t.talk_start.reset();
            send = TalkAction::stop;
        }
    });
    if (send) deliver_event(cx.platform.webview, WindowLabel::main, ptt_script(*send));
}

bool end_talk(ShellContext& cx) {
    bool was_talking = cx.state.talk.with([](TalkTimingSection& t) {
        bool talking = t.talk_start.has_value();
        t.talk_start.reset();
        return talking;
    });
    if (was_talking)
        deliver_event(cx.platform.webview, WindowLabel::main, ptt_script(TalkAction::cancel));
    return was_talking;
}

bool talk_watchdog_tick(ShellContext& cx, MonoTime now) {
    bool ended = cx.state.talk.with([&](TalkTimingSection& t) {
        // Example with the 125 s limit: a talk started at t=0 survives a tick at t=124.9 s and is
        // ended by the first tick at or after t=125 s.
        if (!t.talk_start || now - *t.talk_start < talk_watchdog_limit) return false;
        t.talk_start.reset();
        return true;
    });
    if (ended) deliver_event(cx.platform.webview, WindowLabel::main, ptt_script(TalkAction::stop));
    return ended;
}

}  // namespace vt
