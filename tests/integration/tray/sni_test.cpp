// The tray icon exported as a StatusNotifierItem with a dbusmenu menu, seen from a host
// on a private bus: registration with the watcher, the properties, the menu layout, and
// clicks coming back to the handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/dbusmenu.hpp"
#include "platform/linux/linux_tray.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/dbusmenu_reader.hpp"
#include "support/test_watcher.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

using testing::BusClient;
using testing::MenuLayout;
using testing::PrivateBus;
using testing::read_menu_layout;
using testing::TestWatcher;
using testing::variant_type;
using testing::VariantPtr;
using testing::wait_until;

// Object paths and interface names the host side addresses; they must match what LinuxTray
// exports, since every call and property read below goes through them.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Not the product's name: the item's Title is what the tray was given, never a build setting.
constexpr const char* item_title = "Title for the tray test";

// Copies the drawn image byte for byte into the RGBA buffer the tray API takes, so tests compare
// the exported pixmap against the same bytes draw_tray_icon produced.
TrayPixels pixels_of(const TrayImage& image) {
    TrayPixels pixels;
    pixels.rgba.assign(image.begin(), image.end());
    return pixels;
}

// Fixed menu facts shared by checking_icon and MenuChangesReachTheHost; the pause shortcut and the
// version and ring strings reappear verbatim in the expected labels and shortcut lists.
MenuFacts checking_facts() {
    MenuFacts facts;
    facts.pause = "Ctrl+Alt+F10";
    facts.app_version = "0.2.2";
    facts.ring = "stable";
    return facts;
}

TrayIconSpec checking_icon() {
    // A default-constructed view is the checking state with no unread count, which gives the
    // eight-item checking menu and tooltip the tests expect.
    TrayView view;  // checking, no unread
    return TrayIconSpec{std::string(tray_icon_id),
                        pixels_of(draw_tray_icon(DisplayedStatus::checking, 0)), tray_tooltip(view),
                        tray_menu(view, checking_facts())};
}

// GVariant text; with types, an empty array says what it holds.
std::string printed(GVariant* value, bool types = false) {
    // With type annotations an empty array prints with its type, e.g. "@a(iiay) []" rather than
    // "[]", which PublishesTheFixedProperties relies on; the returned text must be freed with
    // g_free.
    gchar* text = g_variant_print(value, types ? TRUE : FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

std::vector<unsigned char> bytes_of(GVariant* ay) {
    gsize size = 0;
    // An "ay" has one-byte elements, hence the element size 1; the bytes are copied out so the
    // result outlives the variant.
    const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(ay, &size, 1));
    return {data, data + size};
}

class SniTest : public ::testing::Test {
protected:
    // Each test gets its own dbus-daemon, host connection and tray, so signals and registrations
    // from one test never reach another.
    void SetUp() override {
        // A missing dbus-daemon skips the test instead of failing it; any other bus error fails.
        if (bus_.error() == testing::PrivateBus::not_installed)
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
        ASSERT_TRUE(bus_.error().empty()) << bus_.error();
        host_ = std::make_unique<BusClient>(bus_.address());
        // The connection is a pointer, so the check compares a bool to get the client's error text
        // in the failure message.
        ASSERT_EQ(host_->connection() != nullptr, true) << host_->error();
        // The tray is built before any icon exists; create_checking_icon or the test itself adds
        // the icon.
        tray_ = std::make_unique<LinuxTray>(item_title, bus_.address());
    }
    void TearDown() override {
        // The tray is destroyed first, while the host and watcher it talks to are still on the
        // bus.
        tray_.reset();
        watcher_.reset();
        host_.reset();
        testing::drain_main_context();
    }

    void start_watcher() {
        // Tests choose when the watcher appears, so they can cover registration both before and
        // after the icon exists.
        watcher_ = std::make_unique<TestWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->ready());
    }

    void create_checking_icon() {
        TrayHandlers handlers;
        // The handlers only record what arrives, in order; tests compare chosen_ and events_
        // against the expected sequence.
        handlers.menu_chosen = [this](std::string_view id) { chosen_.emplace_back(id); };
        handlers.icon_event = [this](TrayIconEvent event) { events_.push_back(event); };
        ASSERT_TRUE(tray_->create_icon(checking_icon(), std::move(handlers)));
        // The bus name is derived from the icon id and is claimed asynchronously, so the test
        // polls until the host sees an owner before making any call.
        name_ = tray_->bus_name(tray_icon_id);
        ASSERT_TRUE(wait_until([this] { return host_->name_has_owner(name_); }))
            << name_ << " never appeared on the bus";
    }

    VariantPtr item_property(const std::string& name) {
        std::string error;
        // EXPECT rather than ASSERT so a failed read returns a null VariantPtr that callers test,
        // letting the test report further checks.
        auto value = host_->property(name_, item_path, item_interface, name, &error);
        EXPECT_TRUE(value) << name << ": " << error;
        return value;
    }

    MenuLayout layout() {
        // Parent 0 is the root, depth -1 asks for every level, and an empty property list asks for
        // all properties, per the dbusmenu GetLayout arguments.
        auto reply = host_->call(name_, menu_path, menu_interface, "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply.value) << reply.error;
        // On a failed call an empty layout is returned; callers then fail on the item count
        // instead of reading a null reply.
        if (!reply.value) return {};
        return read_menu_layout(reply.value.get());
    }

    BusClient::Reply click(std::int32_t dbus_id) {
        // Event takes the item id, the event kind, a data variant and a timestamp; the data and
        // timestamp are placeholders here.
        return host_->call(name_, menu_path, menu_interface, "Event",
                           g_variant_new("(isvu)", dbus_id, "clicked", g_variant_new_int32(0), 0U));
    }

    std::int32_t id_of_label(const MenuLayout& menu, const std::string& label) {
        for (const auto& item : menu.items)
            if (item.label == label) return item.id;
        ADD_FAILURE() << "no menu item labelled " << label;
        // -1 is never a menu id, so clicking the result produces a refused call rather than a
        // wrong choice.
        return -1;
    }

    PrivateBus bus_;
    std::unique_ptr<BusClient> host_;
    std::unique_ptr<TestWatcher> watcher_;
    std::unique_ptr<LinuxTray> tray_;
    std::string name_;
    std::vector<std::string> chosen_;
    std::vector<TrayIconEvent> events_;
};

TEST_F(SniTest, RegistersWithAWatcherThatIsAlreadyThere) {
    start_watcher();
    create_checking_icon();

    // Registration reaches the watcher asynchronously after the name appears, so this waits for
    // it.
    ASSERT_TRUE(wait_until([this] { return !watcher_->registered.empty(); }));
    EXPECT_EQ(watcher_->registered.front().service, name_);
    // The service name must be "org.kde.StatusNotifierItem-<pid>-<n>" with n all digits and not
    // "0"; for pid 1234 and n 1 that is "org.kde.StatusNotifierItem-1234-1".
    std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
    ASSERT_TRUE(name_.starts_with(prefix)) << name_;
    auto n = name_.substr(prefix.size());
    EXPECT_TRUE(!n.empty() && n != "0" && n.find_first_not_of("0123456789") == std::string::npos)
        << name_;
}

TEST_F(SniTest, RegistersAgainWheneverAWatcherAppears) {
    create_checking_icon();

    start_watcher();
    ASSERT_TRUE(wait_until([this] { return !watcher_->registered.empty(); }));
    EXPECT_EQ(watcher_->registered.front().service, name_);

    // A panel restart: the old watcher leaves, a new one takes the name.
    watcher_.reset();
    // Waiting until the old watcher's name is released makes sure the next watcher takes it
    // freshly, so a second registration really comes from seeing a new owner.
    ASSERT_TRUE(
        wait_until([this] { return !host_->name_has_owner("org.kde.StatusNotifierWatcher"); }));
    start_watcher();
    ASSERT_TRUE(wait_until([this] { return !watcher_->registered.empty(); }));
    EXPECT_EQ(watcher_->registered.front().service, name_);
}

TEST_F(SniTest, AHostIsPresentOnlyWhileAWatcherHasTakenTheItem) {
    // A stock GNOME session has no watcher: the icon is on the bus, and nobody shows it.
    create_checking_icon();
    EXPECT_FALSE(tray_->host_present());
    // Long enough for a registration that could happen to have happened.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    (void)wait_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_FALSE(tray_->host_present());

    // Present from the moment the item is offered: once the watcher has it, so does the
    // shell's answer.
    start_watcher();
    ASSERT_TRUE(wait_until([this] { return !watcher_->registered.empty(); }));
    EXPECT_TRUE(tray_->host_present());

    // The panel goes away, and with it the way back through the icon.
    watcher_.reset();
    // host_present must turn false by itself once the watcher leaves, with no call from the test.
    EXPECT_TRUE(wait_until([this] { return !tray_->host_present(); }));
}

TEST_F(SniTest, PublishesTheItemProperties) {
    create_checking_icon();

    auto text = [this](const char* name) {
        auto value = item_property(name);
        return value ? std::string(g_variant_get_string(value.get(), nullptr)) : std::string();
    };
    EXPECT_EQ(text("Category"), "Communications");
    EXPECT_EQ(text("Id"), "qx-tray");
    EXPECT_EQ(text("Title"), item_title);
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Menu"), "/MenuBar");
    auto is_menu = item_property("ItemIsMenu");
    ASSERT_TRUE(is_menu);
    // ItemIsMenu is false, so a host activates the item on a click and shows the exported menu
    // only on request.
    EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

    auto tooltip = item_property("ToolTip");
    ASSERT_TRUE(tooltip);
    // The ToolTip struct is icon name, pixmaps, title and description; only the title carries
    // text.
    ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), variant_type("(sa(iiay)ss)")));
    const gchar* icon_name = nullptr;
    const gchar* title = nullptr;
    const gchar* description = nullptr;
    // "&s" borrows the strings from the variant, and a null target skips the pixmap array.
    g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", &icon_name, nullptr, &title, &description);
    EXPECT_STREQ(icon_name, "");
    EXPECT_STREQ(title, "Vellumtide Talk \u00b7 Checking your status\u2026");
    EXPECT_STREQ(description, "");

    auto menu_version = host_->property(name_, menu_path, menu_interface, "Version");
    ASSERT_TRUE(menu_version);
    // Version is the dbusmenu protocol version the menu object reports.
    EXPECT_EQ(g_variant_get_uint32(menu_version.get()), 3U);
}

TEST_F(SniTest, IconPixmapIsArgbInNetworkOrder) {
    create_checking_icon();

    auto pixmap_bytes = [this] {
        auto pixmaps = item_property("IconPixmap");
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(pixmaps && g_variant_n_children(pixmaps.get()) == 1);
        if (!pixmaps || g_variant_n_children(pixmaps.get()) != 1) return bytes;
        gint32 width = 0;
        gint32 height = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &data);
        EXPECT_EQ(width, 32);
        EXPECT_EQ(height, 32);
        bytes = bytes_of(data);
        g_variant_unref(data);
        return bytes;
    };

    auto rgba = draw_tray_icon(DisplayedStatus::checking, 0);
    auto bytes = pixmap_bytes();
    ASSERT_EQ(bytes.size(), rgba.size());
    // Each RGBA pixel must come out as A, R, G, B: drawn bytes {R, G, B, A} at offset i appear as
    // {A, R, G, B}.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        SCOPED_TRACE(i / 4);
        ASSERT_EQ(bytes[i], rgba[i + 3]);  // alpha first
        ASSERT_EQ(bytes[i + 1], rgba[i]);
        ASSERT_EQ(bytes[i + 2], rgba[i + 1]);
        ASSERT_EQ(bytes[i + 3], rgba[i + 2]);
    }
    // Pixel (2, 16) is opaque tile colour 0F1923; pixel (0, 0) is transparent.
    std::size_t tile = (16 * 32 + 2) * 4;
    EXPECT_EQ((std::array{bytes[tile], bytes[tile + 1], bytes[tile + 2], bytes[tile + 3]}),
              (std::array<unsigned char, 4>{0xFF, 0x0F, 0x19, 0x23}));
    EXPECT_EQ((std::array{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::array<unsigned char, 4>{0, 0, 0, 0}));

    // Four different channel values catch any swapped pair; NewIcon tells the host.
    TrayPixels probe;
    // 32 * 32 * 4 = 4096 bytes, the only size set_image accepts for this icon (a 100-byte image is
    // refused in RefusesBadRequests).
    probe.rgba.assign(32 * 32 * 4, 0);
    for (std::size_t i = 0; i < probe.rgba.size(); i += 4) {
        probe.rgba[i] = 0x11;
        probe.rgba[i + 1] = 0x22;
        probe.rgba[i + 2] = 0x33;
        probe.rgba[i + 3] = 0x80;
    }
    ASSERT_TRUE(tray_->set_image(tray_icon_id, probe));
    // set_image returns before the host has seen anything; waiting for NewIcon makes sure the next
    // read gets the new pixmap.
    ASSERT_TRUE(wait_until([this] { return !host_->signals_named("NewIcon").empty(); }));
    bytes = pixmap_bytes();
    ASSERT_EQ(bytes.size(), probe.rgba.size());
    // Byte 4000 is pixel 1000, i.e. row 31, column 8; RGBA 11 22 33 80 must read back as 80 11 22
    // 33.
    EXPECT_EQ((std::array{bytes[4000], bytes[4001], bytes[4002], bytes[4003]}),
              (std::array<unsigned char, 4>{0x80, 0x11, 0x22, 0x33}));
}

TEST_F(SniTest, GetLayoutShowsTheCheckingMenu) {
    create_checking_icon();

    auto menu = layout();
    ASSERT_EQ(menu.items.size(), 8U);
    struct Expected {
        const char* type;
        const char* label;
        bool enabled;
    };
    // Underscores mark mnemonics in dbusmenu labels; the status and version rows are shown but
    // disabled.
    const std::array<Expected, 8> expected = {{
        {"", "Checking your status\u2026", false},
        {"separator", "", false},
        {"", "_Pause", true},
        {"separator", "", false},
        {"", "_Open Vellumtide Talk", true},
        {"separator", "", false},
        {"", "Version 0.2.2 \u00b7 stable ring", false},
        {"", "_Quit Vellumtide Talk", true},
    }};
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& item = menu.items[i];
        EXPECT_EQ(item.type, expected[i].type);
        EXPECT_EQ(item.label, expected[i].label);
        EXPECT_EQ(item.enabled, expected[i].enabled);
        EXPECT_TRUE(item.visible);
        // Item ids must be nonzero because id 0 names the root in every dbusmenu call.
        EXPECT_NE(item.id, 0) << "0 is the root";
        ids.push_back(item.id);
    }
    // After sorting, any duplicate id sits next to its twin, so adjacent_find finds it.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids must be unique";

    EXPECT_EQ(menu.items[2].shortcut,
              (std::vector<std::vector<std::string>>{{"Control", "Alt", "F10"}}));
    EXPECT_TRUE(menu.items[0].shortcut.empty());

    // One item on its own, and an id that is not in the menu.
    auto single = host_->call(name_, menu_path, menu_interface, "GetProperty",
                              g_variant_new("(is)", menu.items[7].id, "label"));
    ASSERT_TRUE(single.value) << single.error;
    GVariant* label = nullptr;
    // GetProperty wraps the value in a variant inside a one-element tuple; the unwrapped variant
    // is a new reference and is released below.
    g_variant_get(single.value.get(), "(v)", &label);
    EXPECT_STREQ(g_variant_get_string(label, nullptr), "_Quit Vellumtide Talk");
    g_variant_unref(label);
    // Asking for the layout under an id that is not in the menu must be refused with InvalidArgs,
    // not answered with an empty subtree.
    auto unknown = host_->call(name_, menu_path, menu_interface, "GetLayout",
                               g_variant_new("(ii@as)", 999, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_FALSE(unknown.value);
    EXPECT_NE(unknown.error.find("InvalidArgs"), std::string::npos) << unknown.error;
}

TEST_F(SniTest, ClicksReachTheHandlers) {
    create_checking_icon();
    auto menu = layout();
    ASSERT_EQ(menu.items.size(), 8U);

    auto quit = click(id_of_label(menu, "_Quit Vellumtide Talk"));
    ASSERT_TRUE(quit.value) << quit.error;
    EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});

    // Disabled items and separators are not choices.
    for (std::size_t index : {0U, 1U, 6U}) {
        auto reply = click(menu.items[index].id);
        EXPECT_TRUE(reply.value) << reply.error;
    }
    EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
    // An id that is not in the menu is refused outright.
    EXPECT_FALSE(click(4242).value);

    // A host that batches events.
    GVariantBuilder batch;
    g_variant_builder_init(&batch, variant_type("a(isvu)"));
    g_variant_builder_add(&batch, "(isvu)", id_of_label(menu, "_Open Vellumtide Talk"), "clicked",
                          g_variant_new_int32(0), 0U);
    g_variant_builder_add(&batch, "(isvu)", 4242, "clicked", g_variant_new_int32(0), 0U);
    auto group = host_->call(name_, menu_path, menu_interface, "EventGroup",
                             g_variant_new("(@a(isvu))", g_variant_builder_end(&batch)));
    ASSERT_TRUE(group.value) << group.error;
    EXPECT_EQ(chosen_, (std::vector<std::string>{"quit", "open"}));
    // The child is a new reference, released once its ids have been copied out.
    GVariant* errors = g_variant_get_child_value(group.value.get(), 0);
    gsize count = 0;
    const auto* error_ids =
        static_cast<const gint32*>(g_variant_get_fixed_array(errors, &count, sizeof(gint32)));
    EXPECT_EQ(std::vector<gint32>(error_ids, error_ids + count), std::vector<gint32>{4242});
    g_variant_unref(errors);

    auto activate =
        host_->call(name_, item_path, item_interface, "Activate", g_variant_new("(ii)", 10, 20));
    ASSERT_TRUE(activate.value) << activate.error;
    EXPECT_EQ(events_, std::vector<TrayIconEvent>{TrayIconEvent::left_click_up});
    auto secondary = host_->call(name_, item_path, item_interface, "SecondaryActivate",
                                 g_variant_new("(ii)", 10, 20));
    ASSERT_TRUE(secondary.value) << secondary.error;
    EXPECT_EQ(events_,
              (std::vector<TrayIconEvent>{TrayIconEvent::left_click_up, TrayIconEvent::other}));
    // A host without a menu of its own asks for the context menu; a scroll means nothing.
    auto context =
        host_->call(name_, item_path, item_interface, "ContextMenu", g_variant_new("(ii)", 10, 20));
    ASSERT_TRUE(context.value) << context.error;
    auto scroll = host_->call(name_, item_path, item_interface, "Scroll",
                              g_variant_new("(is)", 1, "vertical"));
    ASSERT_TRUE(scroll.value) << scroll.error;
    // After both calls only one more "other" is recorded, so ContextMenu produces an event and
    // Scroll produces none.
    EXPECT_EQ(events_, (std::vector<TrayIconEvent>{TrayIconEvent::left_click_up,
                                                   TrayIconEvent::other, TrayIconEvent::other}));
}

// The calls a host makes beyond reading the layout and clicking: each answer as the
// GVariant text a host would parse, each refusal by its D-Bus error and message.
TEST_F(SniTest, AnswersEveryMenuMethod) {
    create_checking_icon();
    auto menu = layout();
    ASSERT_EQ(menu.items.size(), 8U);
    // Item 0 is the disabled status row, used to show that disabled items are neither errors nor
    // choices.
    const std::int32_t status = menu.items[0].id;  // disabled
    const std::int32_t pause = menu.items[2].id;
    const std::int32_t quit = menu.items[7].id;
    constexpr std::int32_t missing = 4242;
    // The revision read from the layout must appear unchanged in each layout reply, since no menu
    // change happens in between.
    const std::string revision = std::to_string(menu.revision);
    auto id = [](std::int32_t value) { return std::to_string(value); };
    auto ids = [](std::vector<std::int32_t> values) {
        // Builds an "ai" array of ids for the group calls; an empty list asks for every item.
        return g_variant_new_fixed_array(variant_type("i"), values.data(), values.size(),
                                         sizeof(std::int32_t));
    };
    auto names = [](std::vector<const char*> values) {
        return g_variant_new_strv(values.data(), static_cast<gssize>(values.size()));
    };
    auto event = [](std::int32_t item, const char* kind) {
        return g_variant_new("(isvu)", item, kind, g_variant_new_int32(0), 0U);
    };
    // Expected text for asking every item's "enabled" property: one "(id, {'enabled':
    // <true|false>})" entry per item, in menu order, joined by ", ".
    std::string every_enabled;
    for (const auto& item : menu.items)
        every_enabled += std::string(every_enabled.empty() ? "" : ", ") + "(" + id(item.id) +
                         ", {'enabled': <" + (item.enabled ? "true" : "false") + ">})";
    const std::string unknown_item =
        "org.freedesktop.DBus.Error.InvalidArgs: unknown menu item " + id(missing);

    struct Case {
        const char* method;
        GVariant* args;
        // An empty reply marks a call that must be refused, with error matched as a substring of
        // the D-Bus error text.
        std::string reply;  // empty when the call is refused
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GetLayout", g_variant_new("(ii@as)", pause, -1, names({"label"})),
         "(" + revision + ", (" + id(pause) + ", {'label': <'_Pause'>}, []))", ""},
        {"GetLayout", g_variant_new("(ii@as)", 0, 0, names({})),
         "(" + revision + ", (0, {'children-display': <'submenu'>}, []))", ""},
        {"GetGroupProperties", g_variant_new("(@ai@as)", ids({quit, pause}), names({"label"})),
         "([(" + id(pause) + ", {'label': <'_Pause'>}), (" + id(quit) +
             ", {'label': <'_Quit Vellumtide Talk'>})],)",
         ""},
        {"GetGroupProperties", g_variant_new("(@ai@as)", ids({}), names({"enabled"})),
         "([" + every_enabled + "],)", ""},
        {"GetGroupProperties", g_variant_new("(@ai@as)", ids({status, missing}), names({})),
         "([(" + id(status) +
             ", {'enabled': <false>, 'label': <'Checking your status\u2026'>, 'visible': "
             "<true>})],)",
         ""},
        {"GetProperty", g_variant_new("(is)", pause, "shortcut"),
         "(<[['Control', 'Alt', 'F10']]>,)", ""},
        {"GetProperty", g_variant_new("(is)", pause, "icon-name"), "",
         "org.freedesktop.DBus.Error.InvalidArgs: menu item has no property icon-name"},
        {"GetProperty", g_variant_new("(is)", missing, "label"), "", unknown_item},
        {"Event", event(pause, "hovered"), "()", ""},
        {"Event", event(missing, "clicked"), "", unknown_item},
        {"EventGroup",
         g_variant_new(
             "(@a(isvu))",
             g_variant_new_array(
                 variant_type("(isvu)"),
                 std::array{event(status, "clicked"), event(missing, "clicked")}.data(), 2)),
         "([" + id(missing) + "],)", ""},
        {"AboutToShow", g_variant_new("(i)", 0), "(false,)", ""},
        {"AboutToShow", g_variant_new("(i)", quit), "(false,)", ""},
        {"AboutToShow", g_variant_new("(i)", missing), "", unknown_item},
        {"AboutToShowGroup", g_variant_new("(@ai)", ids({0, pause, missing})),
         "([], [" + id(missing) + "])", ""},
    };
    for (const auto& [method, args, reply, error] : cases) {
        SCOPED_TRACE(std::string(method) + " " + printed(args));
        auto answer = host_->call(name_, menu_path, menu_interface, method, args);
        if (reply.empty()) {
            // The message is only built when the check fails, that is when a reply came back, so
            // printed never gets a null value.
            EXPECT_FALSE(answer.value) << printed(answer.value.get());
            EXPECT_NE(answer.error.find(error), std::string::npos) << answer.error;
        } else if (answer.value) {
            EXPECT_EQ(printed(answer.value.get()), reply);
        } else {
            ADD_FAILURE() << answer.error;
        }
    }
    // The message, and chosen_[0] with it, is only evaluated when chosen_ is not empty.
    EXPECT_TRUE(chosen_.empty()) << "a hover, a disabled item or a missing one chose "
                                 << chosen_[0];
}

TEST_F(SniTest, PublishesTheFixedProperties) {
    create_checking_icon();

    struct Case {
        const char* path;
        const char* interface;
        const char* name;
        const char* value;
    };
    // Read with type annotations: strings print quoted, an unannotated 0 is an int32, and empty
    // arrays show their element type.
    for (const auto& [path, interface, name, value] : std::initializer_list<Case>{
             {item_path, item_interface, "WindowId", "0"},
             {item_path, item_interface, "IconThemePath", "''"},
             {item_path, item_interface, "IconName", "''"},
             {item_path, item_interface, "OverlayIconName", "''"},
             {item_path, item_interface, "AttentionIconName", "''"},
             {item_path, item_interface, "AttentionMovieName", "''"},
             {item_path, item_interface, "OverlayIconPixmap", "@a(iiay) []"},
             {item_path, item_interface, "AttentionIconPixmap", "@a(iiay) []"},
             {menu_path, menu_interface, "TextDirection", "'ltr'"},
             {menu_path, menu_interface, "Status", "'normal'"},
             {menu_path, menu_interface, "IconThemePath", "@as []"},
         }) {
        SCOPED_TRACE(std::string(interface) + "." + name);
        std::string error;
        auto read = host_->property(name_, path, interface, name, &error);
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(printed(read.get(), true), value);
    }
}

TEST_F(SniTest, MenuChangesReachTheHost) {
    create_checking_icon();
    auto before = layout();
    ASSERT_EQ(before.items.size(), 8U);

    TrayView paused;
    paused.status = DisplayedStatus::paused_by_you;
    auto facts = checking_facts();
    // With pause_taken the toggle row carries no shortcut, so the update both changes a label and
    // removes a property.
    facts.pause_taken = true;  // the toggle loses its shortcut
    ASSERT_TRUE(tray_->set_menu(tray_icon_id, tray_menu(paused, facts)));

    ASSERT_TRUE(wait_until([this] { return !host_->signals_named("LayoutUpdated").empty(); }));
    const auto* updated = host_->signals_named("LayoutUpdated").front();
    // Signals carry the sender's unique name, not the well-known name, so the owner is looked up
    // to compare against.
    auto owner =
        host_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetNameOwner", g_variant_new("(s)", name_.c_str()));
    ASSERT_TRUE(owner.value) << owner.error;
    const gchar* unique_name = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &unique_name);
    EXPECT_EQ(updated->sender, unique_name);
    EXPECT_EQ(updated->path, "/MenuBar");
    guint32 revision = 0;
    gint32 parent = -1;
    // LayoutUpdated carries the new revision and the parent whose subtree changed; 0 means the
    // whole menu.
    g_variant_get(updated->parameters.get(), "(ui)", &revision, &parent);
    EXPECT_GT(revision, before.revision);
    EXPECT_EQ(parent, 0);

    auto after = layout();
    EXPECT_EQ(after.revision, revision);
    ASSERT_EQ(after.items.size(), 8U);
    EXPECT_EQ(after.items[0].label, "Paused by you");
    EXPECT_EQ(after.items[2].label, "_Go live");
    EXPECT_TRUE(after.items[2].shortcut.empty());
    // Ids stay the same across a menu update, so a host that holds ids keeps addressing the same
    // rows.
    for (std::size_t i = 0; i < after.items.size(); ++i)
        EXPECT_EQ(after.items[i].id, before.items[i].id) << "item " << i << " changed its id";

    // The toggle's changed label and the shortcut it lost, for hosts that update in place.
    auto property_updates = host_->signals_named("ItemsPropertiesUpdated");
    ASSERT_EQ(property_updates.size(), 1U);
    gchar* printed = g_variant_print(property_updates.front()->parameters.get(), FALSE);
    std::string text = printed;
    g_free(printed);
    EXPECT_NE(text.find("'_Go live'"), std::string::npos) << text;
    EXPECT_NE(text.find("(" + std::to_string(before.items[2].id) + ", ['shortcut'])"),
              std::string::npos)
        << text;

    // The same menu again changes nothing.
    ASSERT_TRUE(tray_->set_menu(tray_icon_id, tray_menu(paused, facts)));
    // The tooltip change is a barrier: waiting for its NewToolTip gives a second LayoutUpdated
    // from the repeated set_menu time to have arrived before it is counted.
    ASSERT_TRUE(tray_->set_tooltip(tray_icon_id, "Vellumtide Talk \u00b7 Paused by you"));
    ASSERT_TRUE(wait_until([this] { return !host_->signals_named("NewToolTip").empty(); }));
    EXPECT_TRUE(host_->signals_named("LayoutUpdated").size() == 1U)
        << "an unchanged menu was announced again";
}

TEST_F(SniTest, UpdatesFromAnotherThreadAreAnnouncedOnTheMainContext) {
    create_checking_icon();

    std::thread worker(
        [this] { EXPECT_TRUE(tray_->set_tooltip(tray_icon_id, "Vellumtide Talk \u00b7 Live")); });
    ASSERT_TRUE(wait_until([this] { return !host_->signals_named("NewToolTip").empty(); }));
    // The thread is joined only after the signal has arrived.
    worker.join();

    auto tooltip = item_property("ToolTip");
    ASSERT_TRUE(tooltip);
    const gchar* title = nullptr;
    g_variant_get(tooltip.get(), "(&s@a(iiay)&ss)", nullptr, nullptr, &title, nullptr);
    EXPECT_STREQ(title, "Vellumtide Talk \u00b7 Live");
}

TEST_F(SniTest, RefusesBadRequests) {
    create_checking_icon();

    // A second icon with an id already in use is refused and leaves the first one in place.
    EXPECT_FALSE(tray_->create_icon(checking_icon(), {})) << "a second icon with the same id";
    EXPECT_TRUE(tray_->has_icon(tray_icon_id));
    EXPECT_FALSE(tray_->has_icon("other"));

    TrayPixels short_image;
    short_image.rgba.assign(100, 0);
    // 100 bytes is not a 32 by 32 RGBA image, so the image is refused.
    EXPECT_FALSE(tray_->set_image(tray_icon_id, short_image));
    EXPECT_FALSE(tray_->set_image("other", pixels_of(draw_tray_icon(DisplayedStatus::live, 0))));
    EXPECT_FALSE(tray_->set_tooltip("other", "x"));
    EXPECT_FALSE(tray_->set_menu("other", {}));

    auto spec = checking_icon();
    spec.id = "second";
    spec.image = short_image;
    // A bad image on a new id refuses creation entirely, so no icon with that id is left behind.
    EXPECT_FALSE(tray_->create_icon(spec, {}));
    EXPECT_FALSE(tray_->has_icon("second"));

    // An address with no bus behind it makes create_icon fail with the connection error instead of
    // creating an icon.
    LinuxTray nowhere(item_title, "unix:path=/nonexistent/bus");
    auto refused = nowhere.create_icon(checking_icon(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Couldn't connect to the session bus"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(nowhere.has_icon(tray_icon_id));
}

TEST(DbusMenuText, LabelsAndShortcuts) {
    using Keys = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        const char* label;
        Keys shortcut;
    };
    // & marks the mnemonic and becomes _, && becomes &, a literal _ is doubled, and text after a
    // tab is the shortcut, parsed into key names: Ctrl becomes Control, Win becomes Super,
    // PageDown becomes Page_Down, ArrowLeft becomes Left, KeyA becomes A. Case and spaces around +
    // are tolerated, and an empty shortcut after the tab yields none.
    for (const auto& [text, label, shortcut] : std::initializer_list<Case>{
             {"&Pause\tCtrl+Alt+F10", "_Pause", {{"Control", "Alt", "F10"}}},
             {"&Go live\tCtrl+Shift+Space", "_Go live", {{"Control", "Shift", "space"}}},
             {"&Cancel going live\tctrl + alt + PageDown",
              "_Cancel going live",
              {{"Control", "Alt", "Page_Down"}}},
             {"X\tWin+Alt+ArrowLeft", "X", {{"Super", "Alt", "Left"}}},
             {"X\tCtrl+Alt+KeyA", "X", {{"Control", "Alt", "A"}}},
             {"Talking is off until the call ends", "Talking is off until the call ends", {}},
             {"&Pause\t", "_Pause", {}},
             {"snake_case && more", "snake__case & more", {}},
             {"Version 0.2.2 \u00b7 stable ring", "Version 0.2.2 \u00b7 stable ring", {}},
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dbusmenu_label(text), label);
        EXPECT_EQ(dbusmenu_shortcut(text), shortcut);
    }
}

}  // namespace
}  // namespace vt
