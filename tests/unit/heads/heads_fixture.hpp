// A shell context over the sim desktop with the heads commands registered, the main window
// on the web application and a settings folder of its own; ticks run on the test's thread
// against the manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "commands/dispatcher.hpp"
#include "commands/heads_commands.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "heads/heads_visibility.hpp"
#include "heads/heads_window.hpp"
#include "platform/sim/sim_platform.hpp"
#include "state/shell_context.hpp"
#include "support/temp_folder.hpp"

namespace vt::testing {

inline std::string web_app_page(std::string_view path) {
    return std::string(config::web_origin) + std::string(path);
}

inline const std::string shown_script =
    "window.dispatchEvent(new CustomEvent('qx:heads',{detail:{action:'shown'}}));";
inline const std::string hidden_script =
    "window.dispatchEvent(new CustomEvent('qx:heads',{detail:{action:'hidden'}}));";

struct HeadsFixture : ::testing::Test {
    sim::SimPlatform sim;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(2);
    ShellContext cx{sim.platform(), {}, {}, *pool, false, {}};
    Dispatcher dispatcher{cx};
    TempFolder folder;
    std::ostringstream log;

    HeadsFixture() {
        must_succeed(register_heads_commands(dispatcher), "registering the heads commands");
        sim.paths.settings_ = folder.path() / "settings";
        sim.webview.set_window_event_handler([this](WindowLabel label, WindowEvent event) {
            return on_window_event(cx, label, event);
        });
        (void)sim.webview.create_window(main_window_spec(false), main_window_handlers(cx));
        sim.webview.load_page(WindowLabel::main, web_app_page("/app"));
        main = sim.webview.native_handle(WindowLabel::main);
        cx.records.main_handle_for_heads.store(main);
        // Another program's window is in front, so nothing keeps the overlay hidden.
        sim::SimDesktopWindow editor;
        editor.class_name = "Editor";
        editor.rect = PixelRect{100, 100, 900, 700};
        sim.heads_desktop.set_window(editor_window, editor);
        sim.foreground.window = editor_window;
    }
    // Queued tasks still see the context: the pool drains before anything else goes.
    ~HeadsFixture() override { pool.reset(); }

    std::filesystem::path heads_file() const { return folder.path() / "settings" / "heads.json"; }
    void write_heads_file(std::string_view bytes) {
        std::filesystem::create_directories(folder.path() / "settings");
        write_bytes(heads_file(), bytes);
    }

    NativeHandle heads() { return sim.webview.native_handle(WindowLabel::heads); }
    bool heads_exists() { return sim.webview.has_window(WindowLabel::heads); }
    std::vector<std::string> heads_scripts() {
        auto w = sim.webview.window(WindowLabel::heads);
        return w ? w->scripts : std::vector<std::string>{};
    }
    std::size_t heads_navigations() {
        auto w = sim.webview.window(WindowLabel::heads);
        return w ? w->navigations.size() : 0;
    }

    // Start-up step 7 with the sim as it is set up.
    void set_up_heads() { heads_setup(cx, log); }

    void tick() {
        heads_visibility_tick(cx, sim.clock.monotonic());
        sim.host.drain();
    }
    void advance(std::chrono::milliseconds by) { sim.clock.advance(by); }
    // The heads page finishes loading where the window now is.
    void finish_heads_load() {
        auto w = sim.webview.window(WindowLabel::heads);
        ASSERT_TRUE(w.has_value());
        sim.webview.load_page(WindowLabel::heads, w->url);
    }
    // Start-up, then the first tick's reload finishes and the next tick shows the overlay.
    void show_overlay() {
        set_up_heads();
        ASSERT_TRUE(heads_exists());
        tick();
        finish_heads_load();
        tick();
        ASSERT_TRUE(sim.webview.is_visible(WindowLabel::heads));
    }

    // A main-thread call; settles before dispatch returns.
    Result<std::string> call(std::string_view name, std::string_view args,
                             WindowLabel label = WindowLabel::heads) {
        std::optional<CommandOutcome> got;
        dispatcher.dispatch(name, args,
                            Caller{label, label == WindowLabel::heads ? web_app_page("/app/heads")
                                                                      : web_app_page("/app")},
                            [&](CommandOutcome outcome) { got = std::move(outcome); });
        if (!got) return fail("<no reply>");
        if (!*got) return fail(got->error());
        return to_compact_json(**got);
    }

    // A task call (set_heads): the test's thread plays the main loop until it settles.
    Result<std::string> call_task(std::string_view name, std::string_view args,
                                  WindowLabel label = WindowLabel::main) {
        auto got = std::make_shared<std::optional<CommandOutcome>>();
        auto mutex = std::make_shared<std::mutex>();
        dispatcher.dispatch(name, args, Caller{label, web_app_page("/app")},
                            [got, mutex](CommandOutcome outcome) {
                                std::lock_guard<std::mutex> held(*mutex);
                                *got = std::move(outcome);
                            });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            sim.host.drain();
            {
                std::lock_guard<std::mutex> held(*mutex);
                if (got->has_value()) break;
            }
            if (std::chrono::steady_clock::now() > deadline) return fail("<no reply>");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!**got) return fail((*got)->error());
        return to_compact_json(***got);
    }

    static constexpr NativeHandle editor_window = 0x6000;
    NativeHandle main = 0;
};

}  // namespace vt::testing
