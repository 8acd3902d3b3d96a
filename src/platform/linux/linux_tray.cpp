#include "platform/linux/linux_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/settings.hpp"
#include "platform/linux/gobject_helpers.hpp"

namespace vt {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr std::int32_t root_menu_id = 0;

constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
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

// GLib's G_VARIANT_TYPE is a C-style cast; a type string is a valid GVariantType.
const GVariantType* variant_type(const char* type_string) {
    return reinterpret_cast<const GVariantType*>(type_string);
}

GDBusNodeInfo* introspection() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return info;
}

std::string take_error(GError* error) {
    if (error == nullptr) return "unknown error";
    std::string message = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

// Runs fn on the main context: at once when the caller may run it there, else queued.
void run_on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// --- menu items in dbusmenu terms ---

using Shortcut = std::vector<std::vector<std::string>>;
using PropertyValue = std::variant<bool, std::string, Shortcut>;
using ItemProperties = std::map<std::string, PropertyValue>;

struct MenuEntry {
    std::int32_t dbus_id = 0;
    TrayMenuItem item;
    bool operator==(const MenuEntry&) const = default;
};

ItemProperties item_properties(const TrayMenuItem& item) {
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

GVariant* to_variant(const PropertyValue& value) {
    if (const auto* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
    if (const auto* text = std::get_if<std::string>(&value))
        return g_variant_new_string(text->c_str());
    GVariantBuilder combos;
    g_variant_builder_init(&combos, variant_type("aas"));
    for (const auto& combo : std::get<Shortcut>(value)) {
        g_variant_builder_open(&combos, variant_type("as"));
        for (const auto& key : combo) g_variant_builder_add(&combos, "s", key.c_str());
        g_variant_builder_close(&combos);
    }
    return g_variant_builder_end(&combos);
}

bool wanted(const std::vector<std::string>& filter, std::string_view name) {
    if (filter.empty()) return true;
    for (const auto& each : filter)
        if (each == name) return true;
    return false;
}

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
    return g_variant_new_fixed_array(variant_type("i"), values.data(), values.size(),
                                     sizeof(std::int32_t));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Hosts turn the key into a keysym by name, so the shortcut texts' key names that differ
// from the X keysym names are translated.
std::string dbusmenu_key(std::string_view token) {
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
    std::string lower = lower_ascii(token);
    if (auto it = renamed.find(lower); it != renamed.end()) return it->second;
    if (lower.size() == 4 && lower.starts_with("key")) return std::string(1, token[3]);
    if (lower.size() == 6 && lower.starts_with("digit")) return std::string(1, token[5]);
    return std::string(token);
}

std::string pixmap_error(const TrayPixels& image) {
    constexpr std::uint32_t largest_side = 4096;
    if (image.width == 0 || image.height == 0 || image.width > largest_side ||
        image.height > largest_side)
        return "tray image size out of range";
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return "tray image must hold width x height x 4 bytes";
    return {};
}

}  // namespace

// --- public translation helpers ---

std::string dbusmenu_label(std::string_view menu_text) {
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

std::vector<std::vector<std::string>> dbusmenu_shortcut(std::string_view menu_text) {
    auto tab = menu_text.find('\t');
    if (tab == std::string_view::npos) return {};
    std::string_view rest = menu_text.substr(tab + 1);
    std::vector<std::string> keys;
    while (true) {
        auto plus = rest.find('+');
        std::string_view token = trim_spaces(rest.substr(0, plus));
        if (!token.empty()) {
            std::string lower = lower_ascii(token);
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
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    if (keys.empty()) return {};
    return {std::move(keys)};
}

std::vector<unsigned char> argb_network_order(const TrayPixels& image) {
    std::vector<unsigned char> out(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

// --- one exported icon ---

namespace {

struct Icon {
    // Fixed at creation.
    std::string id;
    std::string bus_name;
    GDBusConnection* connection = nullptr;  // owned reference
    TrayHandlers handlers;

    // What the bus sees, behind `mutex`: any thread may change it.
    std::mutex mutex;
    TrayPixels image;
    std::vector<unsigned char> argb;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    std::map<std::string, std::int32_t> dbus_ids;  // menu item key -> dbusmenu id
    std::int32_t next_dbus_id = 1;
    std::uint32_t revision = 1;

    // Main context only.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint owner_id = 0;
    guint watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    bool torn_down = false;

    Icon() = default;
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;
    ~Icon() {
        if (connection != nullptr) g_object_unref(connection);
    }

    // dbusmenu ids stay the same for the same menu item id across menu changes, so a host
    // keeps its view of an item; separators are told apart by their order. Caller holds
    // `mutex`.
    std::vector<MenuEntry> number_menu(const TrayMenu& items) {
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
            auto [it, added] = dbus_ids.try_emplace(key, next_dbus_id);
            if (added) ++next_dbus_id;
            out.push_back(MenuEntry{it->second, item});
        }
        return out;
    }

    // Caller holds `mutex`.
    const MenuEntry* entry(std::int32_t dbus_id) const {
        for (const auto& each : menu)
            if (each.dbus_id == dbus_id) return &each;
        return nullptr;
    }
};

using IconRef = std::shared_ptr<Icon>;

Icon& icon_of(gpointer user_data) {
    return **static_cast<IconRef*>(user_data);
}

gpointer new_ref(const IconRef& icon) {
    return new IconRef(icon);
}

void free_ref(gpointer user_data) {
    delete static_cast<IconRef*>(user_data);
}

void emit(Icon& icon, const char* path, const char* interface, const char* signal,
          GVariant* parameters) {
    if (icon.torn_down) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(icon.connection, nullptr, path, interface, signal,
                                       parameters, &error))
        std::fprintf(stderr, "[tray] Couldn't emit %s: %s\n", signal, take_error(error).c_str());
}

GVariant* pixmaps_variant(const Icon& icon) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, variant_type("a(iiay)"));
    GVariant* bytes =
        g_variant_new_fixed_array(variant_type("y"), icon.argb.data(), icon.argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(icon.image.width),
                          static_cast<gint32>(icon.image.height), bytes);
    return g_variant_builder_end(&pixmaps);
}

GVariant* empty_pixmaps() {
    return g_variant_new_array(variant_type("(iiay)"), nullptr, 0);
}

// --- org.kde.StatusNotifierItem ---

void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    Icon& icon = icon_of(user_data);
    std::string_view name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host reports Activate once the primary button is released over the icon.
    if (name == "Activate") {
        if (icon.handlers.icon_event) icon.handlers.icon_event(TrayIconEvent::left_click_up);
    } else if (name == "SecondaryActivate" || name == "ContextMenu") {
        if (icon.handlers.icon_event) icon.handlers.icon_event(TrayIconEvent::other);
    }
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer user_data) {
    Icon& icon = icon_of(user_data);
    std::string_view name = property;
    std::lock_guard<std::mutex> held(icon.mutex);
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string(icon.id.c_str());
    if (name == "Title") return g_variant_new_string(std::string(config::product_name).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_variant(icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(icon), icon.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
    return nullptr;
}

// --- com.canonical.dbusmenu ---

GVariant* layout_item(const MenuEntry& entry, const std::vector<std::string>& filter) {
    GVariant* children = g_variant_new_array(variant_type("v"), nullptr, 0);
    return g_variant_new("(i@a{sv}@av)", entry.dbus_id,
                         properties_variant(item_properties(entry.item), filter), children);
}

GVariant* layout_root(const Icon& icon, std::int32_t depth,
                      const std::vector<std::string>& filter) {
    GVariantBuilder children;
    g_variant_builder_init(&children, variant_type("av"));
    if (depth != 0)
        for (const auto& entry : icon.menu)
            g_variant_builder_add(&children, "v", layout_item(entry, filter));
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
    const MenuEntry* entry = icon.entry(dbus_id);
    if (entry == nullptr || event_id != "clicked") return std::nullopt;
    if (entry->item.separator || !entry->item.enabled) return std::nullopt;
    return entry->item.id;
}

void menu_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    Icon& icon = icon_of(user_data);
    std::string_view name = method;
    std::vector<std::string> chosen;
    {
        std::lock_guard<std::mutex> held(icon.mutex);
        if (name == "GetLayout") {
            gint32 parent = 0;
            gint32 depth = 0;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            auto filter = string_list(names);
            g_variant_unref(names);
            GVariant* layout = nullptr;
            if (parent == root_menu_id) {
                layout = layout_root(icon, depth, filter);
            } else if (const MenuEntry* entry = icon.entry(parent); entry != nullptr) {
                layout = layout_item(*entry, filter);
            } else {
                return_unknown_item(invocation, parent);
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", icon.revision, layout));
            return;
        }
        if (name == "GetGroupProperties") {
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
                bool asked = ids.empty();
                for (auto id : ids) asked = asked || id == entry.dbus_id;
                if (asked)
                    g_variant_builder_add(&result, "(i@a{sv})", entry.dbus_id,
                                          properties_variant(item_properties(entry.item), filter));
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
            return;
        }
        if (name == "GetProperty") {
            gint32 id = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            const MenuEntry* entry = icon.entry(id);
            if (entry == nullptr) {
                return_unknown_item(invocation, id);
                return;
            }
            auto props = item_properties(entry->item);
            auto found = props.find(property);
            if (found == props.end()) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_INVALID_ARGS,
                                                      "menu item has no property %s", property);
                return;
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(v)", to_variant(found->second)));
            return;
        }
        if (name == "Event") {
            gint32 id = 0;
            const gchar* event_id = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
            if (icon.entry(id) == nullptr) {
                return_unknown_item(invocation, id);
                return;
            }
            if (auto menu_id = clicked_item(icon, id, event_id)) chosen.push_back(*menu_id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EventGroup") {
            std::vector<std::int32_t> errors;
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            gint32 id = 0;
            const gchar* event_id = nullptr;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
                if (icon.entry(id) == nullptr)
                    errors.push_back(id);
                else if (auto menu_id = clicked_item(icon, id, event_id))
                    chosen.push_back(*menu_id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ai)", int_array(errors)));
        } else if (name == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (id != root_menu_id && icon.entry(id) == nullptr) {
                return_unknown_item(invocation, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            return;
        } else if (name == "AboutToShowGroup") {
            GVariant* ids_variant = nullptr;
            g_variant_get(parameters, "(@ai)", &ids_variant);
            std::vector<std::int32_t> errors;
            for (auto id : int_list(ids_variant))
                if (id != root_menu_id && icon.entry(id) == nullptr) errors.push_back(id);
            g_variant_unref(ids_variant);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
            return;
        } else {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s", method);
            return;
        }
    }
    // Outside the lock: the handler may well change the menu.
    for (const auto& menu_id : chosen)
        if (icon.handlers.menu_chosen) icon.handlers.menu_chosen(menu_id);
}

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer) {
    std::string_view name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
    return nullptr;
}

const GDBusInterfaceVTable item_vtable = {item_method_call, item_get_property, nullptr, {}};
const GDBusInterfaceVTable menu_vtable = {menu_method_call, menu_get_property, nullptr, {}};

// --- the watcher ---

void register_with_watcher(Icon& icon) {
    if (icon.torn_down || !icon.name_owned || !icon.watcher_present) return;
    g_dbus_connection_call(
        icon.connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", icon.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(gobj::as<GDBusConnection>(source), result, &error);
            if (reply != nullptr)
                g_variant_unref(reply);
            else
                std::fprintf(stderr, "[tray] Couldn't register the tray icon: %s\n",
                             take_error(error).c_str());
        },
        nullptr);
}

void export_icon(const IconRef& icon) {
    // Registrations dispatch on the thread-default context at the time they are made.
    GMainContext* main = g_main_context_default();
    g_main_context_push_thread_default(main);
    GDBusNodeInfo* info = introspection();
    GError* error = nullptr;
    icon->item_registration = g_dbus_connection_register_object(
        icon->connection, item_path, g_dbus_node_info_lookup_interface(info, item_interface),
        &item_vtable, new_ref(icon), free_ref, &error);
    if (icon->item_registration == 0)
        std::fprintf(stderr, "[tray] Couldn't export the tray icon: %s\n",
                     take_error(error).c_str());
    error = nullptr;
    icon->menu_registration = g_dbus_connection_register_object(
        icon->connection, menu_path, g_dbus_node_info_lookup_interface(info, menu_interface),
        &menu_vtable, new_ref(icon), free_ref, &error);
    if (icon->menu_registration == 0)
        std::fprintf(stderr, "[tray] Couldn't export the tray menu: %s\n",
                     take_error(error).c_str());
    icon->owner_id = g_bus_own_name_on_connection(
        icon->connection, icon->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            Icon& owner = icon_of(user_data);
            owner.name_owned = true;
            register_with_watcher(owner);
        },
        [](GDBusConnection*, const gchar* name, gpointer user_data) {
            Icon& owner = icon_of(user_data);
            if (!owner.torn_down) std::fprintf(stderr, "[tray] Lost the bus name %s\n", name);
            owner.name_owned = false;
        },
        new_ref(icon), free_ref);
    // A watcher that starts later (a panel restart, a late desktop) learns of the icon too.
    icon->watch_id = g_bus_watch_name_on_connection(
        icon->connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
            Icon& owner = icon_of(user_data);
            owner.watcher_present = true;
            register_with_watcher(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            icon_of(user_data).watcher_present = false;
        },
        new_ref(icon), free_ref);
    g_main_context_pop_thread_default(main);
}

void tear_down(Icon& icon) {
    icon.torn_down = true;
    if (icon.watch_id != 0) g_bus_unwatch_name(icon.watch_id);
    if (icon.owner_id != 0) g_bus_unown_name(icon.owner_id);
    if (icon.item_registration != 0)
        g_dbus_connection_unregister_object(icon.connection, icon.item_registration);
    if (icon.menu_registration != 0)
        g_dbus_connection_unregister_object(icon.connection, icon.menu_registration);
    icon.watch_id = icon.owner_id = icon.item_registration = icon.menu_registration = 0;
    g_dbus_connection_close_sync(icon.connection, nullptr, nullptr);
}

}  // namespace

// --- the facility ---

struct LinuxTray::State {
    std::string bus_address;
    std::mutex mutex;  // guards icons
    std::map<std::string, IconRef, std::less<>> icons;

    IconRef find(std::string_view id) {
        std::lock_guard<std::mutex> held(mutex);
        auto it = icons.find(id);
        return it == icons.end() ? nullptr : it->second;
    }
};

LinuxTray::LinuxTray(std::string bus_address) : state_(std::make_unique<State>()) {
    state_->bus_address = std::move(bus_address);
}

LinuxTray::~LinuxTray() {
    std::map<std::string, IconRef, std::less<>> icons;
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        icons.swap(state_->icons);
    }
    for (auto& [id, icon] : icons) run_on_main([icon] { tear_down(*icon); });
}

Status LinuxTray::create_icon(const TrayIconSpec& spec, TrayHandlers handlers) {
    if (spec.id.empty()) return fail("a tray icon needs an id");
    if (auto problem = pixmap_error(spec.image); !problem.empty()) return fail(problem);

    std::unique_lock<std::mutex> held(state_->mutex);
    if (state_->icons.contains(spec.id)) return fail("a tray icon with this id exists");

    std::string address = state_->bus_address;
    GError* error = nullptr;
    if (address.empty()) {
        gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (session == nullptr) return fail("Couldn't find the session bus: " + take_error(error));
        address = session;
        g_free(session);
    }
    // A connection of its own per icon: each item is exported at the fixed paths.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        return fail("Couldn't connect to the session bus: " + take_error(error));

    auto icon = std::make_shared<Icon>();
    icon->id = spec.id;
    // Numbered across the process: two trays must never ask for the same name.
    static std::atomic<int> icons_made{0};
    icon->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(++icons_made);
    icon->connection = connection;
    icon->handlers = std::move(handlers);
    icon->image = spec.image;
    icon->argb = argb_network_order(spec.image);
    icon->tooltip = spec.tooltip;
    icon->menu = icon->number_menu(spec.menu);
    state_->icons.emplace(spec.id, icon);
    held.unlock();

    run_on_main([icon] { export_icon(icon); });
    return ok();
}

bool LinuxTray::has_icon(std::string_view id) {
    return state_->find(id) != nullptr;
}

std::string LinuxTray::bus_name(std::string_view id) {
    auto icon = state_->find(id);
    return icon ? icon->bus_name : std::string();
}

Status LinuxTray::set_image(std::string_view id, const TrayPixels& image) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");
    if (auto problem = pixmap_error(image); !problem.empty()) return fail(problem);
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        if (icon->image == image) return ok();
        icon->image = image;
        icon->argb = argb_network_order(image);
    }
    run_on_main([icon] {
        emit(*icon, item_path, item_interface, "NewIcon", nullptr);
        // The tooltip carries the icon too.
        emit(*icon, item_path, item_interface, "NewToolTip", nullptr);
    });
    return ok();
}

Status LinuxTray::set_tooltip(std::string_view id, std::string_view tooltip) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        if (icon->tooltip == tooltip) return ok();
        icon->tooltip = std::string(tooltip);
    }
    run_on_main([icon] { emit(*icon, item_path, item_interface, "NewToolTip", nullptr); });
    return ok();
}

Status LinuxTray::set_menu(std::string_view id, const TrayMenu& menu) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");

    // Items that stay tell the host their new properties; the new revision makes it
    // fetch the layout again for items that came or went.
    struct Update {
        std::int32_t dbus_id;
        ItemProperties props;
        std::vector<std::string> removed;
    };
    std::vector<Update> updates;
    std::uint32_t revision = 0;
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        auto entries = icon->number_menu(menu);
        if (entries == icon->menu) return ok();
        for (const auto& entry : entries) {
            const MenuEntry* before = icon->entry(entry.dbus_id);
            if (before == nullptr || before->item == entry.item) continue;
            Update update{entry.dbus_id, item_properties(entry.item), {}};
            for (const auto& [name, value] : item_properties(before->item))
                if (!update.props.contains(name)) update.removed.push_back(name);
            updates.push_back(std::move(update));
        }
        icon->menu = std::move(entries);
        revision = ++icon->revision;
    }
    run_on_main([icon, updates = std::move(updates), revision] {
        if (!updates.empty()) {
            GVariantBuilder changed;
            GVariantBuilder removed;
            g_variant_builder_init(&changed, variant_type("a(ia{sv})"));
            g_variant_builder_init(&removed, variant_type("a(ias)"));
            for (const auto& update : updates) {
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
            emit(*icon, menu_path, menu_interface, "ItemsPropertiesUpdated",
                 g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&changed),
                               g_variant_builder_end(&removed)));
        }
        emit(*icon, menu_path, menu_interface, "LayoutUpdated",
             g_variant_new("(ui)", revision, root_menu_id));
    });
    return ok();
}

}  // namespace vt
