// The talk-key rules over the real X11 grabs on an Xvfb of the test's own, the rest of the
// desktop simulated: what the shell registers at start-up, which warning it shows, and which
// key a press on the X server ends up as, for the combinations the X server keeps and for
// the talk and pause key on one combination.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "keys/capture.hpp"
#include "keys/hotkeys.hpp"
#include "keys/shortcut.hpp"
#include "platform/linux/x11_hotkeys.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "integration/keys/x_test_server.hpp"

namespace vt {
namespace {

using testing::fake_key;
using testing::Recorder;
using testing::XvfbServer;
using Strings = std::vector<std::string>;

std::string ptt(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('qx:ptt',{detail:{action:'" + std::string(action) +
           "'}}));";
}

std::string tray_action(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('qx:tray-action',{detail:{action:'" +
           std::string(action) + "'}}));";
}

// The shell's context with the real grabs on `display` and everything else simulated.
struct ShellOverX {
    explicit ShellOverX(const std::string& display) : hotkeys(display) {}

    X11GlobalHotkeys hotkeys;
    sim::SimPlatform sim;
    WorkerPool pool{1};
    ShellContext cx{sim.platform({.hotkeys = &hotkeys}), {}, {}, pool, false, {}};
};

// Typed after the input under test; every report of that input comes before its release.
const Shortcut sentinel{mod_ctrl | mod_shift, "F12"};

class TalkKeysOverX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.error().empty()) GTEST_SKIP() << "no X server: " << server_.error();
        input_ = testing::open_display(server_.display());
        ASSERT_TRUE(input_);
        shell_ = std::make_unique<ShellOverX>(server_.display());
        ASSERT_TRUE(shell_->hotkeys.connected()) << shell_->hotkeys.connected().error();
        shell_->hotkeys.set_handler([this](const Shortcut& shortcut, KeyTransition transition) {
            if (shortcut == sentinel) {
                if (transition == KeyTransition::released) sentinel_.add(true);
                return;
            }
            on_shortcut_event(shell_->cx, shortcut, transition);
        });
        ASSERT_TRUE(shell_->hotkeys.register_shortcut(sentinel, ShortcutPurpose::talk));
        shell_->sim.paths.settings_ = folder_.path();
        auto& webview = shell_->sim.webview;
        ASSERT_TRUE(webview.create_window(main_window_spec(false), main_window_handlers(cx())));
        webview.load_page(WindowLabel::main, testing::web_page());
        ASSERT_TRUE(webview.focus(WindowLabel::main));
        seen_ = webview.window(WindowLabel::main)->scripts.size();
    }

    void TearDown() override {
        if (shell_) shell_->hotkeys.set_handler({});
    }

    ShellContext& cx() { return shell_->cx; }

    // Start-up with these keys, as hotkeys.json would give them.
    void start(const std::string& talk, const std::string& pause) {
        cx().state.hotkeys.with([&](HotkeysSection& h) {
            h.talk = talk;
            h.pause = pause;
        });
        register_hotkeys_at_startup(cx());
    }

    // Presses and releases a combination on the X server; returns the talk and tray events
    // the page got from it.
    Strings press(const std::vector<KeySym>& keys) {
        for (KeySym key : keys) fake_key(input_.get(), key, true);
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            fake_key(input_.get(), *key, false);
        sentinel_.clear();
        for (KeySym key : {KeySym{XK_Control_L}, KeySym{XK_Shift_L}, KeySym{XK_F12}})
            fake_key(input_.get(), key, true);
        for (KeySym key : {KeySym{XK_F12}, KeySym{XK_Shift_L}, KeySym{XK_Control_L}})
            fake_key(input_.get(), key, false);
        EXPECT_TRUE(sentinel_.wait_for([](const std::vector<bool>& seen) { return !seen.empty(); }))
            << "the sentinel never came back";
        auto scripts = shell_->sim.webview.window(WindowLabel::main)->scripts;
        Strings fresh(scripts.begin() + static_cast<std::ptrdiff_t>(seen_), scripts.end());
        seen_ = scripts.size();
        return fresh;
    }

    Strings notifications() { return shell_->sim.notifier.notifications(); }
    Strings taken() { return cx().state.hotkeys.snapshot().taken; }

    XvfbServer server_;
    testing::DisplayPtr input_;
    testing::TempFolder folder_;
    std::unique_ptr<ShellOverX> shell_;
    Recorder<bool> sentinel_;
    std::size_t seen_ = 0;
};

TEST_F(TalkKeysOverX, FreshInstallTakesBothDefaultKeysWithoutAWarning) {
    start(std::string(default_talk_shortcut), std::string(default_pause_shortcut));
    EXPECT_EQ(notifications(), Strings{});
    EXPECT_EQ(taken(), Strings{});
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_space}), (Strings{ptt("start"), ptt("stop")}));
    auto pause = parse_shortcut(default_pause_shortcut);
    ASSERT_TRUE(pause);
    ASSERT_EQ(pause->key, "F10");
    std::vector<KeySym> pause_keys{XK_Control_L, XK_Alt_L};
    if (pause->modifiers & mod_shift) pause_keys.push_back(XK_Shift_L);
    pause_keys.push_back(XK_F10);
    EXPECT_EQ(press(pause_keys), Strings{tray_action("pause")});
}

TEST_F(TalkKeysOverX, AStoredPauseKeyTheServerKeepsIsNamedAsKept) {
    // The earlier default, kept by the X server for switching consoles: no other app to
    // close, so the warning must not ask for that.
    start("Ctrl+Alt+Space", "Ctrl+Alt+F10");
    EXPECT_EQ(notifications(),
              Strings{"Pause shortcut isn't working|Ctrl+Alt+F10 is kept by the desktop for its "
                      "own use, so Vellumtide Talk can't take it. Use the Pause button, or pick a "
                      "different shortcut."});
    EXPECT_EQ(taken(), Strings{"Ctrl+Alt+F10"});
    EXPECT_EQ(cx().state.hotkeys.snapshot().pause, "Ctrl+Alt+F10");
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_space}), (Strings{ptt("start"), ptt("stop")}));
}

TEST_F(TalkKeysOverX, TalkAndPauseOnOneCombinationLeaveThePauseKeyNamedAsNotWorking) {
    // A hand-edited file: the talk key takes the combination, the pause key is not in
    // effect and the user is told.
    start("Ctrl+Alt+K", "Ctrl+Alt+K");
    EXPECT_EQ(notifications(),
              Strings{"Pause shortcut isn't working|Another app already uses Ctrl+Alt+K. Close "
                      "that app and restart Vellumtide Talk, or use the Pause button."});
    EXPECT_EQ(taken(), Strings{"Ctrl+Alt+K"});
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_k}), (Strings{ptt("start"), ptt("stop")}));

    // The talk key moves to a side button: the combination stays grabbed and is the pause
    // key's now.
    ASSERT_TRUE(apply_shortcut(cx(), ShortcutAction::talk, "XButton1"));
    EXPECT_EQ(taken(), Strings{});
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_k}), Strings{tray_action("pause")});
}

TEST_F(TalkKeysOverX, DefaultTalkKeyOnThePauseKeysCombinationIsRefused) {
    start("Ctrl+Alt+K", "Ctrl+Alt+Space");
    ASSERT_EQ(notifications(), Strings{});
    auto answer = set_hotkey(cx(), HotkeyRequest{"talk_default", std::nullopt});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Another app already uses Ctrl+Alt+Space. Press a different combination.");
    // Both keys still do what they did.
    EXPECT_EQ(cx().state.hotkeys.snapshot().talk, "Ctrl+Alt+K");
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_k}), (Strings{ptt("start"), ptt("stop")}));
    EXPECT_EQ(press({XK_Control_L, XK_Alt_L, XK_space}), Strings{tray_action("pause")});
}

}  // namespace
}  // namespace vt
