/*
 * Tests for the hotkey commands on a fixture dispatcher: reading the shortcut state, how strictly
 * set_hotkey decodes its request, and that set_hotkey answers from a thread other than the test's.
 * Unlike the fixture's call, set_hotkey is dispatched through a helper that waits for one more
 * settled reply than existed before the dispatch.
 */
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/status_commands.hpp"

namespace vt {
namespace {

using testing::app_page;

struct HotkeyCommands : testing::CommandFixture {
    // Registration must succeed before any test dispatches, so a failure here stops the test
    // instead of producing misleading reply checks.
    void SetUp() override { ASSERT_TRUE(register_hotkey_commands(dispatcher)); }

    testing::Settled set_hotkey_call(std::string_view args) {
        // Counting replies first lets the wait target this call's own reply. With two replies
        // already settled, for example, it waits for the third.
        auto before = replies.count();
        dispatcher.dispatch("set_hotkey", args, Caller{WindowLabel::main, app_page()},
                            replies.reply());
        auto got = replies.wait_for(before + 1);
        EXPECT_TRUE(got.has_value()) << args;
        // When no reply arrives, the EXPECT above records the failure and a failed Settled with
        // placeholder text is returned, so the caller's checks fail rather than reading an empty
        // optional.
        return got.value_or(testing::Settled{false, "<no reply>", {}});
    }
};

TEST_F(HotkeyCommands, GetHotkeysFromTheMainWindow) {
    auto got = call("get_hotkeys", "{}");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(
        got.text,
        R"({"talk":"Ctrl+Alt+Space","pause":")" + std::string(default_pause_shortcut) +
            R"(","mode":"hold","taken":[],"talk_trigger":null,"pause_trigger":null,"talk_pending":false,"pause_pending":false})");
    // The same request from the heads window is refused, so only the main window reads the
    // shortcuts.
    EXPECT_FALSE(call("get_hotkeys", "{}", WindowLabel::heads, app_page()).ok);
}

TEST_F(HotkeyCommands, SetHotkeyRequestIsDecodedStrictly) {
    struct Case {
        std::string_view args;
        std::string_view error;
    };
    // Each case breaks one key further down the request. The error text names the dotted key path
    // and whether the key is missing or has the wrong type.
    for (const auto& [args, error] : std::initializer_list<Case>{
             {R"({})", "invalid args for command set_hotkey: key request: missing"},
             {R"({"request":"talk"})",
              "invalid args for command set_hotkey: key request: expected an object"},
             {R"({"request":{}})",
              "invalid args for command set_hotkey: key request.action: missing"},
             {R"({"request":{"action":1}})",
              "invalid args for command set_hotkey: key request.action: expected a string"},
             {R"({"request":{"action":"mode","mode":true}})",
              "invalid args for command set_hotkey: key request.mode: expected a string"},
         }) {
        SCOPED_TRACE(args);
        auto got = set_hotkey_call(args);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, error);
    }
}

TEST_F(HotkeyCommands, SetHotkeyRunsOnAWorker) {
    // No main window in front: the body's own first check answers, on a worker thread.
    auto got = set_hotkey_call(R"({"request":{"action":"mode","mode":null}})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "Open Vellumtide Talk to change a shortcut.");
    // A different thread id from the test's own shows that the reply came from the worker and not
    // from the dispatching thread.
    EXPECT_NE(got.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace vt
