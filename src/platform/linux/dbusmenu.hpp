// Linux adapter, part of the tray: the com.canonical.dbusmenu object of one icon at /MenuBar:
// the menu in dbusmenu terms (ids, layout, item properties), the host's calls and clicks, the
// signals for a changed menu, and menu texts translated into dbusmenu labels and shortcuts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/linux/tray_icon_record.hpp"
#include "platform/tray.hpp"

namespace vt {

// "&" mnemonics become "_" mnemonics, "&&" a literal "&", a literal "_" is doubled; the
// tab-separated shortcut text is not part of the label.
std::string dbusmenu_label(std::string_view menu_text);

// The shortcut text after the tab as dbusmenu keys, for example "Ctrl+Alt+F10" gives
// {{"Control", "Alt", "F10"}}; empty when the text has no shortcut.
std::vector<std::vector<std::string>> dbusmenu_shortcut(std::string_view menu_text);

namespace tray_bus {

inline constexpr const char* menu_path = "/MenuBar";

// dbusmenu ids stay the same for the same menu item id across menu changes, so a host
// keeps its view of an item; separators are told apart by their order. Caller holds the
// icon's mutex (or has not shared the icon yet).
std::vector<MenuEntry> number_menu(Icon& icon, const TrayMenu& items);

using MenuShortcut = std::vector<std::vector<std::string>>;
using PropertyValue = std::variant<bool, std::string, MenuShortcut>;
using ItemProperties = std::map<std::string, PropertyValue>;

// A new menu as the host learns of it: items that stay tell their new properties and the
// ones they lost; the new revision makes the host fetch the layout again for items that
// came or went.
struct MenuChange {
    struct ItemUpdate {
        std::int32_t dbus_id;
        ItemProperties props;
        std::vector<std::string> removed;
    };
    std::vector<ItemUpdate> updates;
    std::uint32_t revision = 0;
};

// Makes `menu` the icon's menu; nothing when it is the menu the icon has. Caller holds the
// icon's mutex.
std::optional<MenuChange> replace_menu(Icon& icon, const TrayMenu& menu);

// Main context only; the export dispatches on the thread-default context at the time it is
// made, so the caller makes that the main context first.
void export_menu(const IconRef& icon);
void withdraw_menu(Icon& icon);
void announce_menu_change(Icon& icon, const MenuChange& change);

}  // namespace tray_bus
}  // namespace vt
