// Test support: the menu of a tray item as a host reads it from the dbusmenu GetLayout
// reply.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::testing {

// One entry of a layout as read_menu_item fills it; a field keeps its default when the reply's
// property map lacks its key, so an item without "enabled" reads as enabled and one without
// "visible" as hidden.
struct MenuItem {
    std::int32_t id = 0;
    std::string type;
    std::string label;
    bool enabled = true;
    bool visible = false;
    // One list of key names per key combination, in reply order.
    std::vector<std::vector<std::string>> shortcut;
};

struct MenuLayout {
    std::uint32_t revision = 0;
    std::vector<MenuItem> items;
};

// Takes one "(ia{sv}av)" layout node; its own children are taken out and released unread, so
// nested submenus never reach the result, and properties under other keys are ignored.
inline MenuItem read_menu_item(GVariant* layout_item) {
    MenuItem item;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout_item, "(i@a{sv}@av)", &item.id, &props, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The "{&sv}" form borrows the key but hands over a new reference to value, which is released
    // at the end of each pass.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        std::string_view name = key;
        if (name == "type") item.type = g_variant_get_string(value, nullptr);
        if (name == "label") item.label = g_variant_get_string(value, nullptr);
        if (name == "enabled") item.enabled = g_variant_get_boolean(value) != FALSE;
        if (name == "visible") item.visible = g_variant_get_boolean(value) != FALSE;
        if (name == "shortcut") {
            GVariantIter combos;
            g_variant_iter_init(&combos, value);
            GVariant* combo = nullptr;
            while ((combo = g_variant_iter_next_value(&combos)) != nullptr) {
                std::vector<std::string> keys;
                gsize count = 0;
                // The strings stay owned by combo; only the array is freed, after its strings are
                // copied and before combo is released.
                const gchar** strv = g_variant_get_strv(combo, &count);
                for (gsize i = 0; i < count; ++i) keys.emplace_back(strv[i]);
                g_free(static_cast<gpointer>(strv));
                item.shortcut.push_back(std::move(keys));
                g_variant_unref(combo);
            }
        }
        g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return item;
}

// The revision and the top-level items of a GetLayout reply, "(u(ia{sv}av))".
inline MenuLayout read_menu_layout(GVariant* reply) {
    MenuLayout layout;
    GVariant* root = nullptr;
    // The root node's own properties are not read; only its children, child 2 of the tuple, become
    // items.
    g_variant_get(reply, "(u@(ia{sv}av))", &layout.revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child arrives boxed in a variant ("av"), so it is unwrapped before reading.
        GVariant* child = g_variant_get_variant(boxed);
        layout.items.push_back(read_menu_item(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return layout;
}

}  // namespace vt::testing
