/*
 * Presents the tray icon's menu to desktop hosts over D-Bus as the com.canonical.dbusmenu
 * interface. Each menu text is turned into a dbusmenu label, with '&' mnemonics rewritten as
 * underscores, and into a shortcut key list. number_menu gives each item a D-Bus id that survives
 * menu replacements as long as the item's key (its id, position or separator index) stays the
 * same. Host calls reach menu_method_call, which finds the handler by name and runs it with the
 * icon's mutex held. Only after releasing that lock does it pass each clicked menu id to the
 * icon's menu_chosen handler. replace_menu works out which item properties changed and bumps the
 * revision, announce_menu_change signals that to hosts, and export_menu and withdraw_menu register
 * and drop the object.
 */
#include "platform/linux/dbusmenu.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "core/ascii.hpp"

namespace vt {
namespace {

// Hosts turn the key into a keysym by name, so the shortcut texts' key names that differ
// from the X keysym names are translated.
std::string dbusmenu_key(std::string_view token) {
    // Keys are lower case because lookups use the lowered token. Entries that map to themselves,
    // like space, are listed so the name is accepted as written. Example: "PageUp" lowers to
    // "pageup" and becomes "Page_Up".
    static const std::map<std::string, std::string, std::less<>> renamed = {
        {"space", "space"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"arrowleft", "Left"},
        {"arrowup", "Up"},
        {"arrowright", "Right"},
        {"arrowdown", "Down"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"enter", "Return"},
        {"backspace", "BackSpace"},
        {"del", "Delete"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"tab", "Tab"},
    };
    std::string lower = ascii_lower(token);
    if (auto it = renamed.find(lower); it != renamed.end()) return it->second;
    // Web-style code names such as "KeyA" give the single character "A", and "Digit5" gives "5".
    // The character comes from token, not lower, so its case is kept.
    if (lower.size() == 4 && lower.starts_with("key")) return std::string(1, token[3]);
    if (lower.size() == 6 && lower.starts_with("digit")) return std::string(1, token[5]);
    // Anything else, such as "F5" or "a", passes through in its original case.
    return std::string(token);
}

}  // namespace

// Example: "&Save && Quit\tCtrl+S" gives "_Save & Quit". A literal underscore is doubled so hosts
// do not read it as a mnemonic marker.
std::string dbusmenu_label(std::string_view menu_text) {
    // Everything from the first tab on is the shortcut text, which dbusmenu_shortcut reads. With
    // no tab, find returns npos and substr keeps the whole text.
    std::string_view text = menu_text.substr(0, menu_text.find('\t'));
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < text.size()) {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

// Returns at most one key combination: modifiers and the key, split on '+'. The result is empty
// when there is no tab or no tokens. Example: "Open\tCtrl+Shift+O" gives
// {{"Control","Shift","O"}}.
std::vector<std::vector<std::string>> dbusmenu_shortcut(std::string_view menu_text) {
    auto tab = menu_text.find('\t');
    if (tab == std::string_view::npos) return {};
    std::string_view rest = menu_text.substr(tab + 1);
    std::vector<std::string> keys;
    while (true) {
        auto plus = rest.find('+');
        // substr with npos takes the remainder. Trimming spaces lets "Ctrl + S" parse like
        // "Ctrl+S", and empty tokens are skipped.
        std::string_view token = trim_chars(rest.substr(0, plus), " ");
        if (!token.empty()) {
            std::string lower = ascii_lower(token);
            if (lower == "ctrl" || lower == "control") {
                keys.emplace_back("Control");
            } else if (lower == "alt" || lower == "option") {
                keys.emplace_back("Alt");
            } else if (lower == "shift") {
                keys.emplace_back("Shift");
            } else if (lower == "win" || lower == "windows" || lower == "super" ||
                       lower == "meta") {
                keys.emplace_back("Super");
            } else {
                keys.push_back(dbusmenu_key(token));
            }
        }
        // The last token has no '+' after it, so the loop ends once it is handled.
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    if (keys.empty()) return {};
    return {std::move(keys)};
}

namespace tray_bus {
namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Id of the root node, whose children are the menu items. It has no MenuEntry, so GetLayout,
// AboutToShow and AboutToShowGroup check for it before looking up entries.
constexpr std::int32_t root_menu_id = 0;

// The interface hosts see. Calls go through menu_vtable; any method missing from menu_methods gets
// an unknown-method error.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/><arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/><arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* menu_interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    // The returned pointer is borrowed from the node info that is kept above, so callers must not
    // free it.
    return g_dbus_node_info_lookup_interface(info, menu_interface);
}

// --- menu items in dbusmenu terms ---

ItemProperties item_properties(const TrayMenuItem& item) {
    // Separators carry only their type plus enabled and visible. Other items get a label, and a
    // shortcut only when their text has one. visible is always true.
    ItemProperties props;
    if (item.separator) {
        props["type"] = std::string("separator");
    } else {
        props["label"] = dbusmenu_label(item.text);
        if (auto keys = dbusmenu_shortcut(item.text); !keys.empty()) props["shortcut"] = keys;
    }
    props["enabled"] = item.enabled;
    props["visible"] = true;
    return props;
}

// Handles a bool, a string, or otherwise a MenuShortcut, which becomes "aas". The result is a new
// floating variant, consumed by the builder or g_variant_new it is passed to.
GVariant* to_variant(const PropertyValue& value) {
    if (const auto* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
    if (const auto* text = std::get_if<std::string>(&value))
        return g_variant_new_string(text->c_str());
    GVariantBuilder combos;
    g_variant_builder_init(&combos, variant_type("aas"));
    for (const auto& combo : std::get<MenuShortcut>(value)) {
        g_variant_builder_open(&combos, variant_type("as"));
        for (const auto& key : combo) g_variant_builder_add(&combos, "s", key.c_str());
        g_variant_builder_close(&combos);
    }
    return g_variant_builder_end(&combos);
}

bool wanted(const std::vector<std::string>& filter, std::string_view name) {
    // An empty propertyNames list from the host means every property.
    if (filter.empty()) return true;
    for (const auto& each : filter)
        if (each == name) return true;
    return false;
}

// Only properties named in filter are included. The returned floating a{sv} is sunk by the
// enclosing g_variant_new or builder.
GVariant* properties_variant(const ItemProperties& props, const std::vector<std::string>& filter) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, variant_type("a{sv}"));
    for (const auto& [name, value] : props)
        if (wanted(filter, name))
            g_variant_builder_add(&builder, "{sv}", name.c_str(), to_variant(value));
    return g_variant_builder_end(&builder);
}

std::vector<std::string> string_list(GVariant* strv) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strv);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
    return out;
}

std::vector<std::int32_t> int_list(GVariant* ints) {
    std::vector<std::int32_t> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, ints);
    gint32 value = 0;
    while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
    return out;
}

GVariant* int_array(const std::vector<std::int32_t>& values) {
    // Packs the int32s as an "ai" array. An empty vector gives an empty array, as the
    // AboutToShowGroup reply uses.
    return g_variant_new_fixed_array(variant_type("i"), values.data(), values.size(),
                                     sizeof(std::int32_t));
}

// Caller holds the icon's mutex.
const MenuEntry* menu_entry(const Icon& icon, std::int32_t dbus_id) {
    // Linear search over the current menu. The pointer is only good until icon.menu is replaced.
    for (const auto& each : icon.menu)
        if (each.dbus_id == dbus_id) return &each;
    return nullptr;
}

GVariant* layout_item(const MenuEntry& entry, const std::vector<std::string>& filter) {
    // Items have no submenus, so every item's children array is empty.
    GVariant* children = g_variant_new_array(variant_type("v"), nullptr, 0);
    return g_variant_new("(i@a{sv}@av)", entry.dbus_id,
                         properties_variant(item_properties(entry.item), filter), children);
}

GVariant* layout_root(const Icon& icon, std::int32_t depth,
                      const std::vector<std::string>& filter) {
    GVariantBuilder children;
    g_variant_builder_init(&children, variant_type("av"));
    // Depth 0 asks for the root alone. Any other depth, including -1 for unlimited, gets the
    // single level of items.
    if (depth != 0)
        for (const auto& entry : icon.menu)
            g_variant_builder_add(&children, "v", layout_item(entry, filter));
    // Tells the host the root has items to show as a submenu.
    ItemProperties root_props{{"children-display", std::string("submenu")}};
    return g_variant_new("(i@a{sv}@av)", root_menu_id, properties_variant(root_props, filter),
                         g_variant_builder_end(&children));
}

void return_unknown_item(GDBusMethodInvocation* invocation, std::int32_t dbus_id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "unknown menu item %d", dbus_id);
}

// The menu id a click on dbus_id chooses, or nothing for a disabled item or a separator.
// Caller holds the icon's mutex.
std::optional<std::string> clicked_item(const Icon& icon, std::int32_t dbus_id,
                                        std::string_view event_id) {
    // Only the "clicked" event chooses anything; any other event id on a known item is accepted
    // and ignored.
    const MenuEntry* entry = menu_entry(icon, dbus_id);
    if (entry == nullptr || event_id != "clicked") return std::nullopt;
    if (entry->item.separator || !entry->item.enabled) return std::nullopt;
    return entry->item.id;
}

// --- methods ---

// Each method answers the invocation itself and adds the menu ids the host's clicks chose
// to `chosen`. Called with the icon's mutex held.
using MenuMethod = void (*)(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                            std::vector<std::string>& chosen);

// Parent 0 returns the whole menu and a known item returns its own node; any other id is an error.
// The revision lets hosts match the reply with LayoutUpdated signals.
void get_layout(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                std::vector<std::string>&) {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    auto filter = string_list(names);
    g_variant_unref(names);
    GVariant* layout = nullptr;
    if (parent == root_menu_id) {
        layout = layout_root(icon, depth, filter);
    } else if (const MenuEntry* entry = menu_entry(icon, parent); entry != nullptr) {
        layout = layout_item(*entry, filter);
    } else {
        return_unknown_item(invocation, parent);
        return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", icon.revision, layout));
}

void get_group_properties(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                          std::vector<std::string>&) {
    GVariant* ids_variant = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids_variant, &names);
    auto ids = int_list(ids_variant);
    auto filter = string_list(names);
    g_variant_unref(ids_variant);
    g_variant_unref(names);
    GVariantBuilder result;
    g_variant_builder_init(&result, variant_type("a(ia{sv})"));
    for (const auto& entry : icon.menu) {
        // An empty ids list asks for every item. Requested ids with no entry are left out
        // silently, and results follow menu order rather than request order.
        bool asked = ids.empty();
        for (auto id : ids) asked = asked || id == entry.dbus_id;
        if (asked)
            g_variant_builder_add(&result, "(i@a{sv})", entry.dbus_id,
                                  properties_variant(item_properties(entry.item), filter));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
}

void get_property(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                  std::vector<std::string>&) {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const MenuEntry* entry = menu_entry(icon, id);
    if (entry == nullptr) {
        return_unknown_item(invocation, id);
        return;
    }
    // A property the item lacks, such as shortcut on an item without one or label on a separator,
    // is an error rather than a default value.
    auto props = item_properties(entry->item);
    auto found = props.find(property);
    if (found == props.end()) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "menu item has no property %s", property);
        return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", to_variant(found->second)));
}

void event(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
           std::vector<std::string>& chosen) {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    // The event data and timestamp are skipped by passing nullptr for them.
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (menu_entry(icon, id) == nullptr) {
        return_unknown_item(invocation, id);
        return;
    }
    if (auto menu_id = clicked_item(icon, id, event_id)) chosen.push_back(*menu_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void event_group(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                 std::vector<std::string>& chosen) {
    std::vector<std::int32_t> errors;
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    gint32 id = 0;
    const gchar* event_id = nullptr;
    // Unknown ids go into idErrors while the remaining events in the group are still handled.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        if (menu_entry(icon, id) == nullptr)
            errors.push_back(id);
        else if (auto menu_id = clicked_item(icon, id, event_id))
            chosen.push_back(*menu_id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(errors)));
}

void about_to_show(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                   std::vector<std::string>&) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (id != root_menu_id && menu_entry(icon, id) == nullptr) {
        return_unknown_item(invocation, id);
        return;
    }
    // Always FALSE, so hosts never refetch on opening.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void about_to_show_group(Icon& icon, GVariant* parameters, GDBusMethodInvocation* invocation,
                         std::vector<std::string>&) {
    GVariant* ids_variant = nullptr;
    g_variant_get(parameters, "(@ai)", &ids_variant);
    std::vector<std::int32_t> errors;
    for (auto id : int_list(ids_variant))
        if (id != root_menu_id && menu_entry(icon, id) == nullptr) errors.push_back(id);
    g_variant_unref(ids_variant);
    // updatesNeeded is always empty; only unknown ids are reported.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
}

constexpr auto menu_methods = std::to_array<NamedEntry<MenuMethod>>({
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_property},
    {"Event", event},
    {"EventGroup", event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
});

void menu_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    Icon& icon = icon_of(user_data);
    // Every handler has the same signature, so one table lookup dispatches all seven methods.
    const MenuMethod* call = find_named(menu_methods, method);
    if (call == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
        return;
    }
    std::vector<std::string> chosen;
    {
        // Handlers read icon.menu and related state, so the lock spans the whole call and its
        // reply.
        std::lock_guard<std::mutex> held(icon.mutex);
        (*call)(icon, parameters, invocation, chosen);
    }
    // Outside the lock: the handler may well change the menu.
    for (const auto& menu_id : chosen)
        if (icon.handlers.menu_chosen) icon.handlers.menu_chosen(menu_id);
}

// --- properties ---

using MenuProperty = GVariant* (*)();

// Fixed values that do not depend on the icon, hence no user data in menu_get_property.
constexpr auto menu_properties = std::to_array<NamedEntry<MenuProperty>>({
    {"Version", [] { return g_variant_new_uint32(3); }},
    {"TextDirection", [] { return g_variant_new_string("ltr"); }},
    {"Status", [] { return g_variant_new_string("normal"); }},
    {"IconThemePath", [] { return g_variant_new_strv(nullptr, 0); }},
});

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer) {
    if (const MenuProperty* read = find_named(menu_properties, property)) return (*read)();
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
    return nullptr;
}

// No setter, so hosts cannot write any of the interface's properties.
const GDBusInterfaceVTable menu_vtable = {menu_method_call, menu_get_property, nullptr, {}};

}  // namespace

// Keys make ids stable. For the menu [open, separator, unnamed item, separator] the keys are
// item:open, separator:0, position:2 and separator:1. Separators count separately, so adding an
// ordinary item does not renumber them. A key seen before keeps its id, and a new key takes
// next_dbus_id.
std::vector<MenuEntry> number_menu(Icon& icon, const TrayMenu& items) {
    std::vector<MenuEntry> out;
    int separators = 0;
    int position = 0;
    for (const auto& item : items) {
        std::string key;
        if (item.separator)
            key = "separator:" + std::to_string(separators++);
        else if (item.id.empty())
            key = "position:" + std::to_string(position);
        else
            key = "item:" + item.id;
        ++position;
        // try_emplace leaves an existing key's id untouched, so next_dbus_id only advances for
        // keys never seen before.
        auto [it, added] = icon.dbus_ids.try_emplace(key, icon.next_dbus_id);
        if (added) ++icon.next_dbus_id;
        out.push_back(MenuEntry{it->second, item});
    }
    return out;
}

// Like menu_entry, this expects the icon's mutex held. It returns nothing when the numbered menu
// equals the current one. Items that changed under an existing id get their full new properties
// plus the names they lost. Ids new to this menu are not listed; they reach hosts through the
// layout revision.
std::optional<MenuChange> replace_menu(Icon& icon, const TrayMenu& menu) {
    auto entries = number_menu(icon, menu);
    if (entries == icon.menu) return std::nullopt;
    MenuChange change;
    for (const auto& entry : entries) {
        // Looks up the old menu, which is why icon.menu is replaced only after this loop.
        const MenuEntry* before = menu_entry(icon, entry.dbus_id);
        if (before == nullptr || before->item == entry.item) continue;
        MenuChange::ItemUpdate update{entry.dbus_id, item_properties(entry.item), {}};
        // Example: an item whose text loses "\tCtrl+S" reports shortcut as removed.
        for (const auto& [name, value] : item_properties(before->item))
            if (!update.props.contains(name)) update.removed.push_back(name);
        change.updates.push_back(std::move(update));
    }
    icon.menu = std::move(entries);
    change.revision = ++icon.revision;
    return change;
}

void export_menu(const IconRef& icon) {
    GError* error = nullptr;
    // GDBus passes the reference from new_ref to free_ref when the object is unregistered. A
    // registration id of 0 means the export failed.
    icon->menu_registration =
        g_dbus_connection_register_object(icon->connection, menu_path, menu_interface_info(),
                                          &menu_vtable, new_ref(icon), free_ref, &error);
    if (icon->menu_registration == 0)
        std::fprintf(stderr, "[tray] Couldn't export the tray menu: %s\n",
                     take_error(error).c_str());
}

void withdraw_menu(Icon& icon) {
    // Resetting to 0 makes a second call, or a call after a failed export, do nothing.
    if (icon.menu_registration != 0)
        g_dbus_connection_unregister_object(icon.connection, icon.menu_registration);
    icon.menu_registration = 0;
}

void announce_menu_change(Icon& icon, const MenuChange& change) {
    // ItemsPropertiesUpdated is sent only when existing items changed. The removed list names only
    // items that lost a property, and each one opens a tuple and its string array, so two closes
    // follow.
    if (!change.updates.empty()) {
        GVariantBuilder changed;
        GVariantBuilder removed;
        g_variant_builder_init(&changed, variant_type("a(ia{sv})"));
        g_variant_builder_init(&removed, variant_type("a(ias)"));
        for (const auto& update : change.updates) {
            g_variant_builder_add(&changed, "(i@a{sv})", update.dbus_id,
                                  properties_variant(update.props, {}));
            if (!update.removed.empty()) {
                g_variant_builder_open(&removed, variant_type("(ias)"));
                g_variant_builder_add(&removed, "i", update.dbus_id);
                g_variant_builder_open(&removed, variant_type("as"));
                for (const auto& name : update.removed)
                    g_variant_builder_add(&removed, "s", name.c_str());
                g_variant_builder_close(&removed);
                g_variant_builder_close(&removed);
            }
        }
        emit(icon, menu_path, menu_interface, "ItemsPropertiesUpdated",
             g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&changed),
                           g_variant_builder_end(&removed)));
    }
    // Always sent with the new revision for the root, so hosts refetch the layout and pick up
    // added, removed or reordered items.
    emit(icon, menu_path, menu_interface, "LayoutUpdated",
         g_variant_new("(ui)", change.revision, root_menu_id));
}

}  // namespace tray_bus
}  // namespace vt
