/*
 * Tests message toasts through the assembled Shell. The fixture starts the shell on a simulated
 * platform and puts the main window on the web application page. The call helper then dispatches
 * commands as that page would and returns the compact JSON result or the error text.
 */
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"

namespace vt {
namespace {

// Message toasts in the assembled shell: the commands are registered and, from start-up on,
// a tap reported by the notifier reaches the toasts.
struct ToastsInTheShell : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    std::vector<std::string_view> args{"vellumtide-talk"};
    Shell shell{sim.platform(), args, pool};

    void SetUp() override {
        ASSERT_TRUE(shell.start());
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, page("/app")));
    }
    static std::string page(std::string_view path) {
        return std::string(config::web_origin) + std::string(path);
    }
    std::string call(std::string_view name, std::string_view args_json) {
        // Stays "(not settled)" when the completion is not called during dispatch, so a test fails
        // with a readable value.
        std::string settled = "(not settled)";
        shell.dispatcher().dispatch(
            name, args_json, Caller{WindowLabel::main, page("/app")}, [&](CommandOutcome outcome) {
                settled = outcome ? to_compact_json(*outcome) : "error: " + outcome.error();
            });
        return settled;
    }
};

TEST_F(ToastsInTheShell, NotifyThenATapOpensTheMessage) {
    const std::string message = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(call("notify",
                   R"({"kind":"dm","messageId":")" + message + R"(","title":"Ann","body":"New"})"),
              "1");
    // The window is hidden first, so the tap must also bring it back into view.
    ASSERT_TRUE(sim.webview.hide(WindowLabel::main));
    // The tap carries the id 1 that notify returned.
    ASSERT_TRUE(sim.notifier.report_action({"tap", 1}));
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_EQ(main->url, page("/app/m/") + message);
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(call("retract_toast", R"({"messageId":")" + message + "\"}"), "1");
}

}  // namespace
}  // namespace vt
