// Which adapter serves the talk keys: the session type and what the portal on the bus
// says about itself, read over D-Bus as start-up reads it; and the triggers the portal is
// asked for and answers with.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "platform/linux/hotkeys_selection.hpp"
#include "platform/linux/portal_triggers.hpp"
#include "platform/linux/session_type.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/test_portal.hpp"

namespace vt {
namespace {

using testing::PrivateBus;
using testing::TestPortal;

// Options.version being empty stands for a portal without the shortcuts interface. none starts no
// portal at all.
enum class Portal { none, no_interface, version_0, version_1, version_2 };

TEST(HotkeysSelection, SessionTypeAndThePortalOnTheBusDecide) {
    PrivateBus bus;
    if (bus.error() == PrivateBus::not_installed)
        GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    ASSERT_TRUE(bus.error().empty()) << bus.error();

    struct Case {
        const char* session_type;
        const char* wayland_display;
        Portal portal;
        HotkeysAdapter expected;
    };
    // A session type of wayland, or a non-empty WAYLAND_DISPLAY even under x11, makes a Wayland
    // session; an unset type with an empty display does not. A Wayland session picks the portal
    // only with version 1 or 2. Version 0, no interface or no portal falls back to x11.
    const Case cases[] = {
        {"wayland", nullptr, Portal::version_1, HotkeysAdapter::portal},
        {"wayland", "wayland-0", Portal::version_2, HotkeysAdapter::portal},
        {"x11", "wayland-0", Portal::version_2, HotkeysAdapter::portal},
        {"x11", nullptr, Portal::version_2, HotkeysAdapter::x11},
        {nullptr, "", Portal::version_2, HotkeysAdapter::x11},
        {"wayland", nullptr, Portal::version_0, HotkeysAdapter::x11},
        {"wayland", nullptr, Portal::no_interface, HotkeysAdapter::x11},
        {"wayland", nullptr, Portal::none, HotkeysAdapter::x11},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (each.session_type ? each.session_type : "(unset)") << " / "
                     << (each.wayland_display ? each.wayland_display : "(unset)") << " / portal "
                     << static_cast<int>(each.portal));
        std::unique_ptr<TestPortal> portal;
        if (each.portal != Portal::none) {
            TestPortal::Options options;
            if (each.portal == Portal::no_interface) options.version.reset();
            if (each.portal == Portal::version_0) options.version = 0;
            if (each.portal == Portal::version_1) options.version = 1;
            if (each.portal == Portal::version_2) options.version = 2;
            portal = std::make_unique<TestPortal>(bus.address(), options);
            ASSERT_TRUE(portal->error().empty()) << portal->error();
        }
        // The probe blocks; the portal answers on this thread's main context.
        auto probe = std::async(std::launch::async, [&] {
            // Five seconds bounds the wait in the case where nothing answers.
            return probe_portal_shortcuts_version(bus.address(), std::chrono::seconds(5));
        });
        ASSERT_TRUE(testing::wait_until(
            [&] { return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        auto version = probe.get();
        bool wayland = is_wayland_session(each.session_type, each.wayland_display);
        EXPECT_EQ(choose_hotkeys_adapter(wayland, version), each.expected);
        // Each case removes its portal and drains, so the next case starts from an empty bus.
        portal.reset();
        testing::drain_main_context();
    }
}

TEST(PortalTriggers, AskedInTheShortcutsFormat) {
    struct Case {
        Shortcut shortcut;
        std::optional<std::string> trigger;
    };
    // Modifiers come out as CTRL, ALT, SHIFT, LOGO in that order. Key codes become portal key
    // names, e.g. KeyT gives t and Numpad3 gives KP_3. An empty key, F25 or an unknown code has no
    // trigger.
    const Case cases[] = {
        {{mod_ctrl | mod_alt, "Space"}, "CTRL+ALT+space"},
        {{mod_ctrl | mod_alt | mod_shift | mod_super, "KeyT"}, "CTRL+ALT+SHIFT+LOGO+t"},
        {{0, "F9"}, "F9"},
        {{mod_alt, "Digit7"}, "ALT+7"},
        {{mod_ctrl, "Numpad3"}, "CTRL+KP_3"},
        {{mod_ctrl, "Backquote"}, "CTRL+grave"},
        {{mod_ctrl, "ArrowUp"}, "CTRL+Up"},
        {{mod_ctrl, "Enter"}, "CTRL+Return"},
        {{mod_ctrl | mod_alt, ""}, std::nullopt},
        {{mod_ctrl, "F25"}, std::nullopt},
        {{mod_ctrl, "NoSuchKey"}, std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.shortcut.key);
        EXPECT_EQ(portal_trigger_of(each.shortcut), each.trigger);
    }
}

TEST(PortalTriggers, ADescriptionInOtherWordsIsTheSameTrigger) {
    struct Case {
        const char* asked;
        const char* described;
        bool same;
    };
    // The same key and the same set of modifiers count as the same trigger, whatever the case,
    // spacing, order or synonyms (Control, Super). A missing or extra modifier, another key, free
    // text or an empty string does not.
    const Case cases[] = {
        {"CTRL+ALT+space", "CTRL+ALT+space", true},
        {"CTRL+ALT+space", "Ctrl+Alt+Space", true},
        {"CTRL+ALT+space", "Alt + Control + space", true},
        {"LOGO+t", "Super+T", true},
        {"CTRL+ALT+space", "CTRL+space", false},
        {"CTRL+ALT+space", "CTRL+ALT+SHIFT+space", false},
        {"CTRL+ALT+space", "CTRL+ALT+F9", false},
        {"CTRL+ALT+space", "Press the pedal", false},
        {"CTRL+ALT+space", "", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message() << each.asked << " vs " << each.described);
        EXPECT_EQ(same_portal_trigger(each.asked, each.described), each.same);
    }
}

}  // namespace
}  // namespace vt
