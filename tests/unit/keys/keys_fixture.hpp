// A shell over the sim desktop for the talk keys: the main window on the web application,
// in front and focused, its key events going to the capture handler, a settings folder of
// its own, and helpers that read what the page and the desktop got.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "keys/capture.hpp"
#include "keys/hotkeys.hpp"
#include "keys/shortcut.hpp"
#include "keys/side_buttons.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"

namespace vt::testing {

inline std::string ptt(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('qx:ptt',{detail:{action:'" + std::string(action) +
           "'}}));";
}

inline std::string tray_action(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('qx:tray-action',{detail:{action:'" +
           std::string(action) + "'}}));";
}

// The pause key of a fresh install, which depends on the desktop the shell is built for.
inline const std::string default_pause{default_pause_shortcut};

inline Shortcut shortcut(std::string_view text) {
    auto parsed = parse_shortcut(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Shortcut{});
}

struct KeysFixture : ShellFixture {
    testing::TempFolder folder;

    KeysFixture() {
        sim.paths.settings_ = folder / "settings";
        WebviewHandlers handlers = main_window_handlers(cx);
        handlers.key_event = [this](KeyEventKind kind, std::uint32_t key,
                                    const HeldModifiers& held) {
            return on_capture_key(cx, kind, key, held);
        };
        (void)sim.webview.create_window(main_window_spec(false), std::move(handlers));
        sim.webview.load_page(WindowLabel::main, web_page());
        (void)sim.webview.focus(WindowLabel::main);
        cx.records.main_handle_for_hook.store(sim.webview.native_handle(WindowLabel::main));
        sim.foreground.window = sim.webview.native_handle(WindowLabel::main);
        sim.hotkeys.set_bindings_handler([this] { on_bindings_changed(cx); });
    }

    void set_keys(std::string talk, std::string pause) {
        cx.state.hotkeys.with([&](HotkeysSection& h) {
            h.talk = std::move(talk);
            h.pause = std::move(pause);
        });
    }
    HotkeysSection hotkeys() { return cx.state.hotkeys.snapshot(); }
    bool capture_waiting() {
        return cx.records.capture_slot.with([](auto& slot) { return slot != nullptr; });
    }
    bool talking() {
        return cx.state.talk.with([](TalkTimingSection& t) { return t.talk_start.has_value(); });
    }

    // The 'qx:ptt' and 'qx:tray-action' scripts the main page got since the last call.
    std::vector<std::string> page_events() {
        auto all = main_scripts();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    std::optional<std::string> settings_file() {
        return testing::file_bytes(folder / "settings" / "hotkeys.json");
    }

    // Starts set_hotkey on a worker of its own and, for a capture, returns once it waits.
    std::future<Result<nlohmann::ordered_json>> start_capture(
        HotkeyRequest request, std::chrono::nanoseconds wait = capture_deadline,
        std::chrono::nanoseconds answer_wait = desktop_answer_deadline) {
        auto pending = std::async(std::launch::async, [this, request, wait, answer_wait] {
            return set_hotkey(cx, request, wait, answer_wait);
        });
        // A talk capture is ready once its side-button hook is in place too, where there
        // can be one.
        auto ready = [&] {
            return capture_waiting() && (request.action != "talk" || !sim.side_buttons.usable() ||
                                         sim.side_buttons.running());
        };
        for (int i = 0; i < 5000 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ready()) << "the capture did not start waiting";
        return pending;
    }

    // Runs the side-button event thread's work for every event the hook sent so far.
    void pump_side_buttons() {
        while (auto event = cx.records.side_button_events.try_receive())
            on_side_button_event(cx, *event);
    }

private:
    std::size_t seen_ = 0;
};

// The compact JSON of a success, or the error text.
inline std::string answer(const Result<nlohmann::ordered_json>& result) {
    return result ? result->dump() : result.error();
}

}  // namespace vt::testing
