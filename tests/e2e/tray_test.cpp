// The tray icon as a panel sees it while the web application runs: the checking icon,
// tooltip, menu and window title, the page's status reaching all four, and the menu's
// toggle reaching the page as 'qx:tray-action'.
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "tray/tray_icon.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

// IconPixmap as the panel reads it: ARGB in network byte order.
std::vector<unsigned char> expected_pixmap(DisplayedStatus status, std::uint32_t unread) {
    // draw_tray_icon gives four bytes per pixel with alpha last, and the loop moves alpha to the
    // front of each group. For example, the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
    auto rgba = draw_tray_icon(status, unread);
    std::vector<unsigned char> argb;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
    return argb;
}

// SetUp starts the server and the shell, waits for the page, then records the tray item's bus name
// and the main window. Each test reads both, and an empty name or a zero window fails SetUp.
class TrayTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        // If the base SetUp skipped or failed, the shell is not started, so the tests below never
        // run against a half-made session.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load())
            << "the main window never loaded the web application";
        // A missing registration becomes an empty name, which the next assertion reports with its
        // own message.
        item_ = session_->tray_item().value_or("");
        ASSERT_FALSE(item_.empty()) << "the tray icon never registered with the watcher";
        window_ = session_->main_window().value_or(0);
        ASSERT_NE(window_, 0U);
    }

    // An empty result comes back when the property is missing, when it holds other than exactly
    // one image, or when that image is not tray_icon_size square. Any of these then fails to equal
    // expected_pixmap instead of comparing images of different sizes.
    std::vector<unsigned char> pixmap() {
        auto pixmaps = session_->bus().property(item_, "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", "IconPixmap");
        std::vector<unsigned char> bytes;
        if (!pixmaps || g_variant_n_children(pixmaps.get()) != 1) return bytes;
        gint32 width = 0;
        gint32 height = 0;
        GVariant* data = nullptr;
        // The "@ay" format hands back the byte array as a GVariant reference of its own, which is
        // why it is unreferenced below.
        g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &data);
        gsize size = 0;
        const auto* raw =
            static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &size, 1));
        if (width == tray_icon_size && height == tray_icon_size) bytes.assign(raw, raw + size);
        g_variant_unref(data);
        return bytes;
    }

    // Waits until tooltip, window title and icon all show the status.
    void expect_shown(const std::string& status_text, const std::string& tooltip,
                      DisplayedStatus status, std::uint32_t unread) {
        // The status travels from the page to the tray without waiting, so the tooltip and the
        // title are polled for up to step_limit each.
        EXPECT_TRUE(
            eventually([&] { return session_->tray_tooltip_title() == tooltip; }, step_limit))
            << "tooltip: " << session_->tray_tooltip_title().value_or("none");
        // The status text comes first; for "Live" the title is "Live · Vellumtide Talk".
        auto title = status_text + " \u00b7 Vellumtide Talk";
        EXPECT_TRUE(eventually([&] { return session_->x().title(window_) == title; }, step_limit))
            << "title: " << session_->x().title(window_).value_or("none");
        // The icon is compared once, after the two polled waits, with no retry of its own.
        EXPECT_TRUE(pixmap() == expected_pixmap(status, unread))
            << "the icon is not the " << status_text << " icon";
        auto menu = session_->tray_menu();
        ASSERT_FALSE(menu.empty());
        // The first menu entry is the status line.
        EXPECT_EQ(menu.front().label, status_text) << "the menu's status line";
    }

    // Labels are matched exactly, mnemonic underscore included. When no entry matches, a failure
    // is recorded and -1 is returned.
    std::int32_t menu_id(const std::string& label) {
        for (const auto& item : session_->tray_menu())
            if (item.label == label) return item.id;
        ADD_FAILURE() << "no menu item " << label;
        return -1;
    }

    std::string item_;
    XWindowId window_ = 0;
};

// No status has been set yet, so the tray shows the checking state with 0 unread.
TEST_F(TrayTest, ShowsCheckingWithItsMenu) {
    expect_shown("Checking your status\u2026", "Vellumtide Talk \u00b7 Checking your status\u2026",
                 DisplayedStatus::checking, 0);

    struct Expected {
        std::string type;
        std::string label;
        bool enabled;
    };
    const std::vector<Expected> expected = {
        {"", "Checking your status\u2026", false},
        {"separator", "", true},
        {"", "_Pause", true},
        {"separator", "", true},
        {"", "_Open Vellumtide Talk", true},
        {"separator", "", true},
        {"", "Version 0.2.2 \u00b7 stable ring", false},
        {"", "_Quit Vellumtide Talk", true},
    };
    auto menu = session_->tray_menu();
    // The size is checked first so the loop below cannot index past the end of the menu.
    ASSERT_EQ(menu.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Each failure inside the loop is reported with the index of the entry.
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i].type, expected[i].type);
        EXPECT_EQ(menu[i].label, expected[i].label);
        // The enabled flag is compared only for entries that are not separators.
        if (expected[i].type != "separator") {
            EXPECT_EQ(menu[i].enabled, expected[i].enabled);
        }
    }
}

// set_tray_state is invoked as the page would invoke it. An unread count of 3 adds " · 3 unheard"
// to the tooltip, but not to the title or the menu line.
TEST_F(TrayTest, ThePagesStatusReachesTheTrayAndTheToggleReachesThePage) {
    auto set = session_->run_action({{"do", "invoke"},
                                     {"name", "set_tray_state"},
                                     {"args", {{"status", "live"}, {"unread", 3}}}});
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ(set->at("detail").value("ok", false), true) << set->dump();
    expect_shown("Live", "Vellumtide Talk \u00b7 Live \u00b7 3 unheard", DisplayedStatus::live, 3);

    // The menu's toggle asks the page to pause; the demo page does, through the bridge.
    auto from = session_->log_end();
    auto clicked = session_->click_menu_item(menu_id("_Pause"));
    ASSERT_TRUE(clicked.value) << clicked.error;
    auto event = session_->wait_for_entry(
        [](const json& entry) {
            return entry.value("kind", "") == "event" &&
                   entry.value("name", "") == "qx:tray-action";
        },
        from);
    ASSERT_TRUE(event) << "the page never got 'qx:tray-action'";
    // The detail must equal {"action": "pause"} exactly, with no extra members.
    EXPECT_EQ(event->at("detail"), (json{{"action", "pause"}}));
    // The demo page sends its own unread field (0) with every status it sets.
    expect_shown("Paused by you", "Vellumtide Talk \u00b7 Paused by you",
                 DisplayedStatus::paused_by_you, 0);
}

}  // namespace
}  // namespace vt::e2e
