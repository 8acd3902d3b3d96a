// A shell context over the sim desktop, with the main window on the web application.
#pragma once

#include <string>

#include "app/windows.hpp"
#include "config/settings.hpp"
#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"
#include "state/shell_context.hpp"

namespace vt::testing {

inline std::string web_page(std::string_view path = "/app") {
    return std::string(config::web_origin) + std::string(path);
}

struct ShellFixture {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    ShellContext cx{sim.platform(), {}, {}, pool, false, {}};

    // Creates the main window and brings it to the web application.
    void open_main_on_web_app() {
        (void)sim.webview.create_window(main_window_spec(false), main_window_handlers(cx));
        sim.webview.load_page(WindowLabel::main, web_page());
    }
    std::vector<std::string> main_scripts() {
        auto w = sim.webview.window(WindowLabel::main);
        return w ? w->scripts : std::vector<std::string>{};
    }
};

}  // namespace vt::testing
