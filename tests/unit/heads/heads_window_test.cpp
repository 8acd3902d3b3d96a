/*
 * Tests the chat heads overlay, covering how its on/off settings file is read and written, how
 * monitor device names are shortened, and how the overlay window is created at start-up after a
 * capture-exclusion probe. Each test sets switches on the fixture's simulated desktop and webview,
 * such as forced failures or unsupported exclusion. It then runs set_up_heads or
 * apply_heads_setting and checks the window, the shared heads record and the log. The command
 * tests drive get_heads_info, set_heads, heads_region and heads_focus through the fixture's call
 * helpers. In those tests set_heads saves the file and the record first, then creates or destroys
 * the window on the host loop.
 */
#include <gtest/gtest.h>

#include "heads/heads_region.hpp"
#include "heads_fixture.hpp"

namespace vt {
namespace {

using testing::file_bytes;
using testing::HeadsFixture;
using testing::web_app_page;

// Expected reason, in the log and in get_heads_info, whenever the fixture's desktop cannot exclude
// the overlay from capture and its reason text is left unchanged.
constexpr std::string_view windows_reason =
    "This version of Windows can't hide chat heads from screen sharing, so they are off.";

// Only a JSON object whose enabled member is a real boolean gives on or off, and extra members are
// ignored. A string, a number, null, a missing member, a top-level array, broken JSON and a
// missing file all read as unset.
TEST(HeadsSettingsFile, ReadingRules) {
    struct Case {
        std::optional<std::string> json;  // none: no file
        HeadsSetting setting;
    };
    for (const auto& [json, setting] : std::initializer_list<Case>{
             {std::nullopt, HeadsSetting::unset},
             {R"({"enabled":true})", HeadsSetting::on},
             {R"({"enabled":false})", HeadsSetting::off},
             {R"({"enabled":false,"other":1})", HeadsSetting::off},
             {R"({"enabled":"false"})", HeadsSetting::unset},
             {R"({"enabled":0})", HeadsSetting::unset},
             {R"({"enabled":null})", HeadsSetting::unset},
             {R"({})", HeadsSetting::unset},
             {R"([{"enabled":false}])", HeadsSetting::unset},
             {R"({"enabled":false)", HeadsSetting::unset},
         }) {
        SCOPED_TRACE(json.value_or("<none>"));
        // A fresh folder for each case, so a file written by an earlier case is never read by a
        // later one.
        testing::TempFolder folder;
        // With no JSON nothing is written, so the path names a file that does not exist.
        if (json) testing::write_bytes(folder / "heads.json", *json);
        EXPECT_EQ(read_heads_setting(folder / "heads.json"), setting);
    }
    // Having no settings path at all also reads as unset.
    EXPECT_EQ(read_heads_setting(std::nullopt), HeadsSetting::unset);
    // Writing gives compact JSON with only the enabled member; later tests compare the saved file
    // against these exact bytes.
    EXPECT_EQ(heads_settings_json(true), R"({"enabled":true})");
    EXPECT_EQ(heads_settings_json(false), R"({"enabled":false})");
}

// The text after the last backslash is used, or the whole string if there is none. Only ASCII
// letters and digits are kept, the result is cut to 32 characters, and an empty result becomes
// primary. For example, "eDP-1.2" gives eDP12, and a trailing backslash leaves nothing, so the
// result is primary. The 36-character name keeps its first 32 characters, and the two non-ASCII
// bytes between D and V are dropped.
TEST(MonitorShortName, KeepsLettersAndDigitsAfterTheLastBackslash) {
    struct Case {
        std::string_view device;
        std::string_view name;
    };
    for (auto [device, name] : std::initializer_list<Case>{
             {"\\\\.\\DISPLAY12", "DISPLAY12"},
             {"\\\\.\\DISPLAY1\\", "primary"},
             {"", "primary"},
             {"HDMI-1", "HDMI1"},
             {"eDP-1.2", "eDP12"},
             {"\\\\.\\D\xC3\xA9V", "DV"},
             {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
         }) {
        SCOPED_TRACE(device);
        EXPECT_EQ(monitor_short_name(device), name);
    }
}

// ---- start-up and the window ----

TEST_F(HeadsFixture, StartUpCreatesTheOverlayHiddenAndPlaced) {
    // With no settings file and exclusion supported, the setting is unset, so the overlay is made.
    set_up_heads();
    EXPECT_EQ(log.str(), "");
    ASSERT_TRUE(heads_exists());
    auto w = *sim.webview.window(WindowLabel::heads);
    EXPECT_EQ(w.url, heads_url()->href());
    EXPECT_EQ(w.title, "Vellumtide Talk chat heads");
    // The overlay starts hidden, undecorated, top-most, off the taskbar and transparent, and it
    // cannot take focus.
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.spec.decorations);
    EXPECT_TRUE(w.spec.always_on_top);
    EXPECT_TRUE(w.spec.skip_taskbar);
    EXPECT_TRUE(w.spec.transparent);
    EXPECT_FALSE(w.spec.focused);
    EXPECT_FALSE(w.spec.focusable);
    // The microphone rule and the navigation policy came with the window.
    ASSERT_TRUE(w.handlers.allow_permission);
    // The same ask is allowed from the app's heads page and refused from another origin, so the
    // rule depends on the asking page.
    EXPECT_TRUE(w.handlers.allow_permission(PermissionAsk{true, true, false, false},
                                            web_app_page("/app/heads")));
    EXPECT_FALSE(w.handlers.allow_permission(PermissionAsk{true, true, false, false},
                                             "https://elsewhere.example/"));
    EXPECT_FALSE(w.handlers.allow_navigation("https://elsewhere.example/"));

    // The shared handle slot holds the overlay's native handle, which the other heads tests
    // compare against.
    EXPECT_EQ(cx.records.heads_handle.load(), heads());
    EXPECT_EQ(sim.heads_desktop.overlays_made(), std::vector<std::uintptr_t>{heads()});
    // The region is set empty at creation, so nothing of the overlay is hit-testable until the
    // page sends shapes.
    EXPECT_EQ(sim.heads_desktop.region(heads()), std::vector<RegionPart>{});
    // The overlay covers the work area of the monitor that holds the main window.
    EXPECT_EQ(sim.heads_desktop.window_rect(heads()), sim.heads_desktop.monitor_of(main)->work);
    // The probe ran once on a throwaway window that is gone again, then the overlay itself.
    EXPECT_EQ(sim.heads_desktop.live_probe_windows(), 0U);
    // Two exclusion asks: the first is made on the probe window and the second on the overlay
    // itself.
    ASSERT_EQ(sim.heads_desktop.capture_exclusion_asks().size(), 2U);
    EXPECT_EQ(sim.heads_desktop.capture_exclusion_asks()[1], heads());
    // Shown stays unknown until the page reports; setting is unset because no file was written.
    auto record = cx.records.heads.snapshot();
    EXPECT_TRUE(record.available);
    EXPECT_EQ(record.setting, HeadsSetting::unset);
    EXPECT_EQ(record.settings_path, heads_file());
    EXPECT_EQ(record.shown, HeadsShown::unknown);
}

// The window is made unless the file says false or the overlay is not available, and unreadable
// content counts as unset, which still creates it. Available is false when the desktop lacks
// exclusion or when the probe window cannot be made.
TEST_F(HeadsFixture, StartUpFollowsTheFileAndTheProbe) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        bool supported;
        bool probe_window;
        bool window;
        bool available;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"switched off", R"({"enabled":false})", true, true, false, true},
             {"switched on", R"({"enabled":true})", true, true, true, true},
             {"a string counts as unset", R"({"enabled":"no"})", true, true, true, true},
             {"an array counts as unset", "[]", true, true, true, true},
             {"no capture exclusion", std::nullopt, false, true, false, false},
             {"no probe window", std::nullopt, true, false, false, false},
         }) {
        SCOPED_TRACE(c.what);
        // Each case starts with no window and no file, so nothing carries over from the case
        // before.
        destroy_heads_window(cx);
        std::filesystem::remove(heads_file());
        if (c.file) write_heads_file(*c.file);
        sim.heads_desktop.capture_exclusion_supported = c.supported;
        sim.heads_desktop.fail_probe_window = !c.probe_window;
        set_up_heads();
        EXPECT_EQ(heads_exists(), c.window);
        EXPECT_EQ(cx.records.heads.snapshot().available, c.available);
        EXPECT_EQ(log.str(), "") << "not wanted or not possible is not a failure";
    }
}

// The probe sets exclusion and reads it back, and a different value read back is treated like no
// support at all.
TEST_F(HeadsFixture, ProbeReadingBackAnotherAffinityCountsAsUnsupported) {
    sim.heads_desktop.capture_reads_back_other = true;
    set_up_heads();
    EXPECT_FALSE(heads_exists());
    EXPECT_FALSE(cx.records.heads.snapshot().available);
}

// A failure while building the overlay is logged once with the prefix and leaves the handle at 0.
// Only an exclusion failure on the real window also clears available; a failed build leaves it
// true.
TEST_F(HeadsFixture, CreationFailuresAreLoggedAndLeaveNoHandle) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
        bool available_after;
    };
    const std::vector<Case> cases{
        {"build fails", [&] { sim.webview.fail_create = true; },
         "could not create the chat heads window", true},
        {"exclusion fails on the window itself",
         [&] {
             // The probe passed; the real window then reads back another affinity.
             cx.records.heads.with([](HeadsRecord& h) { h.available = true; });
             sim.heads_desktop.capture_reads_back_other = true;
         },
         std::string(windows_reason), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Marks the overlay available so that apply_heads_setting goes on to the creation in every
        // case.
        cx.records.heads.with([](HeadsRecord& h) { h.available = true; });
        c.arrange();
        // The log is cleared so that only this case's line is compared.
        log.str("");
        apply_heads_setting(cx, log);
        EXPECT_EQ(log.str(), "[heads] overlay not created: " + c.message + "\n");
        EXPECT_FALSE(heads_exists());
        EXPECT_EQ(cx.records.heads_handle.load(), 0U);
        EXPECT_EQ(cx.records.heads.snapshot().available, c.available_after);
        // The failure switches are reset so the next case starts from a simulator that works.
        sim.webview.fail_create = false;
        sim.heads_desktop.capture_reads_back_other = false;
    }
}

// With the switch on and exclusion unsupported, the overlay is still made and one line is logged.
// Info then reports available with a null reason, hiding the desktop's reason.
TEST_F(HeadsFixture, DevelopmentSwitchRunsTheOverlayWithoutCaptureExclusion) {
    sim.heads_desktop.capture_exclusion_supported = false;
    sim.heads_desktop.reason =
        "This desktop can't hide chat heads from screen sharing, so they are off.";
    cx.overlay_without_capture_exclusion = true;
    set_up_heads();
    EXPECT_TRUE(heads_exists());
    EXPECT_EQ(log.str(),
              "[heads] the overlay is not hidden from screen sharing: this build runs it without "
              "capture exclusion\n");
    auto info = nlohmann::json::parse(*call("get_heads_info", "{}"));
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["reason"], nullptr);

    // Where exclusion works the switch changes nothing and says nothing.
    destroy_heads_window(cx);
    log.str("");
    // Same switch, but the desktop supports exclusion: the window is made and nothing is logged.
    sim.heads_desktop.capture_exclusion_supported = true;
    set_up_heads();
    EXPECT_TRUE(heads_exists());
    EXPECT_EQ(log.str(), "");
}

// The scale comes from the webview's change events, stored in display_scale, and a zero change is
// ignored. With the slot empty, the desktop's per-window scale is used. With neither of those, or
// for handle 0, the scale is 1.0.
TEST_F(HeadsFixture, ScaleComesFromTheWebviewThenTheDesktopThenOne) {
    set_up_heads();
    sim.webview.change_scale(WindowLabel::heads, 1.5);
    EXPECT_EQ(current_scale(cx, heads()), 1.5);
    sim.webview.change_scale(WindowLabel::heads, 0);  // not a scale: the slot keeps 1.5
    EXPECT_EQ(current_scale(cx, heads()), 1.5);
    // Emptying the slot forces the desktop lookup.
    cx.records.display_scale.store(0);
    sim::SimDesktopWindow w = {};
    w.scale = 1.75;
    sim.heads_desktop.set_window(0x4242, w);
    EXPECT_EQ(current_scale(cx, 0x4242), 1.75);
    // 0x4343 was never given to the simulated desktop, so the default of 1.0 applies.
    EXPECT_EQ(current_scale(cx, 0x4343), 1.0);
    EXPECT_EQ(current_scale(cx, 0), 1.0);
}

// Destroying resets the handle, the scale slot, focus, the saved previous foreground, the frame
// and shown. It does not give back the foreground that heads_focus took.
TEST_F(HeadsFixture, DestroyForgetsThePerWindowState) {
    show_overlay();
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    cx.records.heads.with([](HeadsRecord& h) { h.frame = Frame{1, 2, 3, 4}; });
    sim.webview.change_scale(WindowLabel::heads, 2.0);
    // The foreground as it stands after heads_focus took it.
    const NativeHandle before = sim.foreground.window;

    destroy_heads_window(cx);
    EXPECT_FALSE(heads_exists());
    EXPECT_EQ(cx.records.heads_handle.load(), 0U);
    EXPECT_EQ(cx.records.display_scale.load(), 0.0);
    auto record = cx.records.heads.snapshot();
    EXPECT_FALSE(record.focused);
    EXPECT_EQ(record.previous_foreground, 0U);
    EXPECT_FALSE(record.frame);
    EXPECT_EQ(record.shown, HeadsShown::unknown);
    EXPECT_EQ(sim.foreground.window, before) << "focus is not handed back on the way out";
    // After destruction the handle lookup fails with the same text the commands answer with.
    EXPECT_EQ(heads_window_handle(cx).error(), "Chat heads are off.");
}

// A load counts only for the app's /app/heads page or a path below it, including a trailing slash,
// a deeper path, a query or a fragment. A prefix match such as /app/headsup, other app pages and
// other origins do not count, and they empty the region instead.
TEST_F(HeadsFixture, PageLoadsCountOrEmptyTheRegion) {
    set_up_heads();
    ASSERT_TRUE(call("heads_region", R"({"shapes":[[0,0,20,20,0]]})"));
    struct Case {
        std::string url;
        bool counts;
    };
    for (const auto& [url, counts] : std::initializer_list<Case>{
             {web_app_page("/app/heads"), true},
             {web_app_page("/app/heads/"), true},
             {web_app_page("/app/heads/x?y#z"), true},
             {web_app_page("/app/headsup"), false},
             {web_app_page("/app"), false},
             {"about:blank", false},
             {"https://login.elsewhere.example/app/heads", false},
         }) {
        SCOPED_TRACE(url);
        (void)call("heads_region", R"({"shapes":[[0,0,20,20,0]]})");
        const auto loads = cx.records.heads_load_count.load();
        on_heads_page_loaded(cx, url);
        // Runs the work the load posted to the host loop before the checks.
        sim.host.drain();
        EXPECT_EQ(cx.records.heads_load_count.load(), loads + (counts ? 1 : 0));
        EXPECT_EQ(sim.heads_desktop.region(heads())->empty(), !counts);
    }
}

// ---- the commands ----

TEST_F(HeadsFixture, InfoReportsMonitorScaleAndWorkArea) {
    // One monitor with 2560 by 1728 bounds and a 2560 by 1664 work area. At scale 1.5 the work
    // area is reported in logical units, rounded down: 2560 / 1.5 = 1706.67 gives 1706.0, and 1664
    // / 1.5 = 1109.33 gives 1109.0.
    sim.heads_desktop.set_monitors(
        {MonitorInfo{"\\\\.\\DISPLAY12", {0, 0, 2560, 1728}, {0, 0, 2560, 1664}}});
    set_up_heads();
    sim.webview.change_scale(WindowLabel::heads, 1.5);
    EXPECT_EQ(*call("get_heads_info", "{}", WindowLabel::main),
              R"({"enabled":true,"available":true,"reason":null,"monitor":"DISPLAY12",)"
              R"("scale":1.5,"work":[1706.0,1109.0]})");
    // The answer is the same whichever window asks.
    EXPECT_EQ(*call("get_heads_info", "{}", WindowLabel::heads),
              *call("get_heads_info", "{}", WindowLabel::main));

    // With monitor info failing and the scale slot empty, the name falls back to primary, the
    // scale to 1.0 and the work area to 800 by 600.
    sim.heads_desktop.fail_monitor_info = true;
    cx.records.display_scale.store(0);
    EXPECT_EQ(*call("get_heads_info", "{}"),
              R"({"enabled":true,"available":true,"reason":null,"monitor":"primary",)"
              R"("scale":1.0,"work":[800.0,600.0]})");
}

// Without exclusion, enabling still saves the file, but the answer stays unavailable. No window
// appears even after two seconds of ticks, and the window commands answer that chat heads are off.
TEST_F(HeadsFixture, WithoutCaptureExclusionNothingIsEverCreated) {
    sim.heads_desktop.capture_exclusion_supported = false;
    set_up_heads();
    // Enabled is false here although the setting is unset; in the available case above, an unset
    // setting reports true.
    const std::string off = R"({"enabled":false,"available":false,"reason":")" +
                            std::string(windows_reason) +
                            R"(","monitor":"DISPLAY1","scale":1.0,"work":[1920.0,1040.0]})";
    EXPECT_EQ(*call("get_heads_info", "{}", WindowLabel::main), off);

    auto on = call_task("set_heads", R"({"enabled":true})");
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, off);
    EXPECT_EQ(file_bytes(heads_file()), R"({"enabled":true})");
    EXPECT_FALSE(heads_exists());
    EXPECT_EQ(log.str(), "");

    // Eight ticks of 250 ms give two simulated seconds for any later attempt to create the window.
    for (int i = 0; i < 8; ++i) {
        tick();
        advance(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(heads_exists());
    EXPECT_EQ(call("heads_region", R"({"shapes":[]})").error(), "Chat heads are off.");
    EXPECT_EQ(call("heads_focus", R"({"on":true})").error(), "Chat heads are off.");
    EXPECT_EQ(call("heads_focus", R"({"on":false})").error(), "Chat heads are off.");
}

// Each set_heads writes the file, then creates or destroys the window, and answers with the info
// JSON.
TEST_F(HeadsFixture, SetHeadsSavesThenCreatesOrDestroys) {
    write_heads_file(R"({"enabled":false})");
    set_up_heads();
    ASSERT_FALSE(heads_exists());

    auto on = call_task("set_heads", R"({"enabled":true})");
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(heads_exists());
    EXPECT_EQ(nlohmann::json::parse(*on)["enabled"], true);
    EXPECT_EQ(file_bytes(heads_file()), R"({"enabled":true})");

    // Twice: the window found is left as it is.
    const auto created = std::ranges::count(sim.webview.calls(), std::string("create heads"));
    ASSERT_TRUE(call_task("set_heads", R"({"enabled":true})"));
    EXPECT_EQ(std::ranges::count(sim.webview.calls(), std::string("create heads")), created);

    auto off = call_task("set_heads", R"({"enabled":false})");
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(heads_exists());
    EXPECT_EQ(nlohmann::json::parse(*off)["enabled"], false);
    // Turning the overlay off leaves available true; only enabled follows the setting.
    EXPECT_EQ(nlohmann::json::parse(*off)["available"], true);
    EXPECT_EQ(file_bytes(heads_file()), R"({"enabled":false})");
    EXPECT_EQ(cx.records.heads.snapshot().setting, HeadsSetting::off);
}

TEST_F(HeadsFixture, SetHeadsFailures) {
    set_up_heads();
    // Asked from the heads window itself, set_heads is refused before anything is saved.
    EXPECT_EQ(set_heads(cx, WindowLabel::heads, false, log).error(),
              "change chat heads in Settings");

    // The settings folder cannot be made: a file stands where it should be.
    std::filesystem::remove_all(folder.path() / "settings");
    // A plain file where the settings folder belongs makes the save fail before the record or the
    // window changes.
    testing::write_bytes(folder.path() / "settings", "not a folder");
    EXPECT_EQ(call_task("set_heads", R"({"enabled":false})").error(),
              "Couldn't save the chat heads setting.");
    EXPECT_TRUE(heads_exists()) << "nothing changes when the save fails";
    EXPECT_EQ(cx.records.heads.snapshot().setting, HeadsSetting::unset);

    // With no settings path the save fails with the same message.
    cx.records.heads.with([](HeadsRecord& h) { h.settings_path.reset(); });
    EXPECT_EQ(call_task("set_heads", R"({"enabled":false})").error(),
              "Couldn't save the chat heads setting.");
}

TEST_F(HeadsFixture, SetHeadsWhenTheLoopHasEnded) {
    set_up_heads();
    // The loop ends before the window step runs, so the call fails after the file and the setting
    // were already written.
    sim.host.end_loop_after(0);
    EXPECT_EQ(call_task("set_heads", R"({"enabled":false})").error(),
              "Chat heads could not be changed.");
    // The file and the setting are already changed; the window is not.
    EXPECT_EQ(file_bytes(heads_file()), R"({"enabled":false})");
    EXPECT_EQ(cx.records.heads.snapshot().setting, HeadsSetting::off);
    EXPECT_TRUE(heads_exists());
}

// The order posted to the host loop is discarded without running, and the task must still answer
// with an error rather than block.
TEST_F(HeadsFixture, SetHeadsWhoseOrderIsDroppedUnrunDoesNotWaitForever) {
    set_up_heads();
    std::optional<CommandOutcome> got;
    std::mutex mutex;
    dispatcher.dispatch("set_heads", std::string_view(R"({"enabled":false})"),
                        Caller{WindowLabel::main, web_app_page("/app")},
                        [&](CommandOutcome outcome) {
                            std::lock_guard<std::mutex> held(mutex);
                            got = std::move(outcome);
                        });
    // Wait until the order is queued, then drop it as a loop that ends would.
    while (sim.host.pending() == 0) std::this_thread::yield();
    sim.host.discard_pending();
    // Resetting the pool waits for the task, so the callback has written got before the checks
    // read it.
    pool.reset();  // the task has ended once the pool has drained
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), "Chat heads could not be changed.");
    EXPECT_TRUE(heads_exists());
}

}  // namespace
}  // namespace vt
