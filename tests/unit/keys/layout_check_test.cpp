/*
 * Tests how layout_conflict decides whether a Ctrl+Alt shortcut would type a character on some
 * keyboard layout. The sim layouts answer from per-layout tables keyed by virtual key and a Shift
 * flag, and record in asked each layout they were asked about, so the tests check both the
 * returned message and the order of the lookups. The foreground layout is asked first, then each
 * installed layout, and the check stops at the first one that types something. RecordingLayouts
 * instead captures the exact arguments passed to to_unicode.
 */
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "keys/layout_check.hpp"
#include "platform/sim/sim_keys.hpp"

namespace vt {
namespace {

using sim::SimKeyboardLayouts;

// Used as the key of "Ctrl+Alt+E"; the three handles only need to differ from each other and from
// the unusable handles tested below.
constexpr std::uint32_t vk_e = 0x45;
constexpr LayoutHandle us = 1, german = 2, french = 3;

// The expected refusal: the shortcut text exactly as passed in, followed by fixed advice.
std::string conflict(std::string_view text) {
    return std::string(text) +
           " types a character on a keyboard layout on this PC (Ctrl+Alt works as AltGr), so it "
           "can't be a shortcut. Press a different combination, for example Ctrl+Alt and an F "
           "key.";
}

// An English layout in the foreground, and a German one installed where Ctrl+Alt+E types "€".
class LayoutCheck : public testing::Test {
protected:
    // us is both foreground and installed, so a full check asks it twice before german. Its empty
    // table types nothing.
    void SetUp() override {
        layouts.foreground = us;
        layouts.installed = {us, german};
        layouts.layouts[us] = {};
        // The bool in the key is Shift held; false means plain Ctrl+Alt+E.
        layouts.layouts[german].ctrl_alt[{vk_e, false}] = {u"€"};
    }

    SimKeyboardLayouts layouts;
};

TEST_F(LayoutCheck, ConflictOnAnInstalledLayoutOutsideTheForeground) {
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), conflict("Ctrl+Alt+E"));
    // Foreground us, installed us, then german, where the conflict is found and the lookup stops.
    EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{us, us, german}));

    // The message carries the text as received.
    EXPECT_EQ(layout_conflict(layouts, "control + option + keye"),
              conflict("control + option + keye"));
}

TEST_F(LayoutCheck, NoConflictWhereNoLayoutTypesACharacter) {
    for (std::string_view text :
         {"Ctrl+Alt+Space", "Ctrl+Alt+F10", "Ctrl+Alt+Shift+F10", "Ctrl+Alt+F1", "Ctrl+Alt+F24",
          "Ctrl+Alt+K", "Ctrl+Alt+Shift+E", "Ctrl+Alt+Super+Digit5"}) {
        SCOPED_TRACE(text);
        layouts.asked.clear();
        EXPECT_EQ(layout_conflict(layouts, text), std::nullopt);
        // Every layout was asked, the foreground first and the duplicate kept.
        EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{us, us, german}));
    }
}

TEST_F(LayoutCheck, ShiftIsPartOfTheCombinationTried) {
    // Only Ctrl+Alt+Shift+E types now, so plain Ctrl+Alt+E must not match it.
    layouts.layouts[german].ctrl_alt.clear();
    layouts.layouts[german].ctrl_alt[{vk_e, true}] = {u"E"};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), std::nullopt);
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+Shift+E"), conflict("Ctrl+Alt+Shift+E"));
}

TEST_F(LayoutCheck, OnlyCtrlAltCombinationsAreTried) {
    // Non-Ctrl+Alt combinations, an extra key, an unknown key name and empty text all return no
    // conflict before any layout is asked.
    for (std::string_view text : {"Ctrl+Shift+E", "Alt+E", "Ctrl+E", "E", "F8", "Ctrl+Alt",
                                  "XButton1", "Ctrl+Alt+Nope", "Ctrl+Alt+E+K", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(layout_conflict(layouts, text), std::nullopt);
    }
    EXPECT_TRUE(layouts.asked.empty());
}

TEST_F(LayoutCheck, KeyWithoutVirtualKeyIsRefusedUnasked) {
    // These keys map to no virtual key, so the check refuses them outright rather than asking a
    // layout.
    for (std::string_view text : {"Ctrl+Alt+ScrollLock", "Ctrl+Alt+CapsLock", "Ctrl+Alt+MediaStop",
                                  "Ctrl+Alt+NumpadEqual"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(layout_conflict(layouts, text), conflict(text));
    }
    EXPECT_TRUE(layouts.asked.empty());
}

TEST_F(LayoutCheck, DeadKeyConflictsAndIsNotLeftPending) {
    // A dead key types no text but still counts; a second lookup on us clears the pending dead
    // key, and german is never reached.
    layouts.layouts[us].ctrl_alt[{vk_e, false}] = {u"", true};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), conflict("Ctrl+Alt+E"));
    // Asked twice (the second time types the dead key away), and nothing after it.
    EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{us, us}));
    EXPECT_TRUE(layouts.pending_dead.empty());
}

TEST_F(LayoutCheck, UnusableHandlesAreSkipped) {
    // Handles 0 and all-bits-set are skipped, so only us is asked.
    layouts.foreground = 0;
    layouts.installed = {~LayoutHandle{0}, 0, us};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), std::nullopt);
    EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{us}));

    layouts.asked.clear();
    layouts.installed = {0, german};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), conflict("Ctrl+Alt+E"));
    EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{german}));

    // No usable layout at all: nothing to conflict with.
    layouts.asked.clear();
    // With foreground 0 and no installed layouts, nothing is asked and nothing conflicts.
    layouts.installed = {};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), std::nullopt);
    EXPECT_TRUE(layouts.asked.empty());
}

// An empty installed list still leaves the foreground layout to check.
TEST_F(LayoutCheck, ForegroundLayoutAloneWhenNoneAreListed) {
    layouts.foreground = french;
    layouts.installed = {};
    layouts.layouts[french].ctrl_alt[{vk_e, false}] = {u"\u00E9"};
    EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E"), conflict("Ctrl+Alt+E"));
    EXPECT_EQ(layouts.asked, (std::vector<LayoutHandle>{french}));
}

// Units below a space and 0x7F do not count as typed, while a space, 0x80 and surrogates do. Only
// the first 8 units are read, so an 'a' at index 7 conflicts and one at index 8 does not.
TEST_F(LayoutCheck, OnlyPrintableUnitsWithinTheBufferCount) {
    struct Case {
        std::u16string typed;
        bool conflicts;
    };
    for (const auto& [typed, conflicts] : std::initializer_list<Case>{
             {u"", false},
             {u"\x1B", false},
             {u"\x1F", false},
             {u"\x7F", false},
             {u"\x1B\x7F\x01", false},
             {u" ", true},
             {u"\x7F"
              u"a",
              true},
             {u"\x80", true},
             {u"\xD83D\xDE00", true},  // a character outside the first plane, as a surrogate pair
             // Ten units: the eighth is the last one looked at.
             {u"\x01\x01\x01\x01\x01\x01\x01"
              u"a\x01\x01",
              true},
             {u"\x01\x01\x01\x01\x01\x01\x01\x01"
              u"ab",
              false},
         }) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(typed)));
        layouts.layouts[german].ctrl_alt[{vk_e, false}] = {typed};
        EXPECT_EQ(layout_conflict(layouts, "Ctrl+Alt+E").has_value(), conflicts);
    }
}

// Records exactly what the check hands to the layouts.
class RecordingLayouts final : public KeyboardLayouts {
public:
    // One recorded to_unicode call, including the size of the output buffer it was given.
    struct Call {
        std::uint32_t virtual_key;
        std::uint32_t scan_code;
        KeyboardState state;
        std::size_t buffer_size;
        LayoutHandle layout;
    };

    LayoutHandle foreground_layout() override { return 7; }
    std::vector<LayoutHandle> installed_layouts() override { return {9}; }
    // Encodes the layout in the scan code, so the digit-5 key (0x35) on layout 7 gives 0x3507,
    // which shows that each lookup passes the scan code of its own layout.
    std::uint32_t scan_code(std::uint32_t virtual_key, LayoutHandle layout) override {
        return virtual_key * 0x100 + static_cast<std::uint32_t>(layout);
    }
    int to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code, const KeyboardState& state,
                   std::span<char16_t> out, LayoutHandle layout) override {
        calls.push_back({virtual_key, scan_code, state, out.size(), layout});
        // Typing nothing makes the check move on, so both layouts get exactly one call each.
        return 0;
    }

    std::vector<Call> calls;
};

// Returns the indices marked down (0x80) and fails on any other nonzero byte, so no stray state
// passes.
std::set<std::size_t> keys_down(const KeyboardState& state) {
    std::set<std::size_t> down;
    for (std::size_t key = 0; key < state.size(); ++key) {
        if (state[key] == 0x80) {
            down.insert(key);
        } else {
            EXPECT_EQ(state[key], 0) << "key " << key;
        }
    }
    return down;
}

TEST(LayoutCheckCalls, PassTheKeyItsScanCodeAndTheHeldModifiers) {
    struct Case {
        std::string_view text;
        std::uint32_t virtual_key;
        std::set<std::size_t> down;
    };
    // Adding Shift adds 0x10 and 0xA0 to the Ctrl+Alt set; NumpadEnter is looked up as 0x0D.
    for (const auto& [text, virtual_key, down] : std::initializer_list<Case>{
             {"Ctrl+Alt+Digit5", 0x35, {0x11, 0x12, 0xA2, 0xA4}},
             {"Ctrl+Alt+Shift+Q", 0x51, {0x10, 0x11, 0x12, 0xA0, 0xA2, 0xA4}},
             {"Ctrl+Alt+NumpadEnter", 0x0D, {0x11, 0x12, 0xA2, 0xA4}},
             {"Ctrl+Alt+Backquote", 0xC0, {0x11, 0x12, 0xA2, 0xA4}},
         }) {
        SCOPED_TRACE(text);
        RecordingLayouts layouts;
        EXPECT_EQ(layout_conflict(layouts, text), std::nullopt);
        ASSERT_EQ(layouts.calls.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& call = layouts.calls[i];
            LayoutHandle layout = i == 0 ? 7 : 9;
            EXPECT_EQ(call.layout, layout);
            EXPECT_EQ(call.virtual_key, virtual_key);
            EXPECT_EQ(call.scan_code, virtual_key * 0x100 + layout);
            // The 8-unit buffer matches the eighth-unit limit tested above.
            EXPECT_EQ(call.buffer_size, 8u);
            EXPECT_EQ(keys_down(call.state), down);
        }
    }
}

}  // namespace
}  // namespace vt
