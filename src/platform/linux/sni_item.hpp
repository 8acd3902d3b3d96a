// Linux adapter, part of the tray: the org.kde.StatusNotifierItem object of one icon at
// /StatusNotifierItem (its properties, methods and signals), the icon's well-known bus name
// and its registration with the StatusNotifierWatcher.
#pragma once

#include <vector>

#include "platform/linux/tray_icon_record.hpp"
#include "platform/tray.hpp"

namespace vt {

// Straight RGBA rows to the StatusNotifierItem pixmap bytes: ARGB32 in network byte
// order, that is A, R, G, B per pixel.
std::vector<unsigned char> argb_network_order(const TrayPixels& image);

namespace tray_bus {

// All of these run on the main context. The exports dispatch on the thread-default context
// at the time they are made, so the caller makes that the main context first.

// Exports the item object on the icon's connection.
void export_item(const IconRef& icon);
// Takes the icon's bus name and registers it with every watcher that is on the bus or
// comes later (a panel restart, a late desktop).
void publish_item(const IconRef& icon);
// Lets go of the name and the watcher and withdraws the object.
void withdraw_item(Icon& icon);

// Tell the host to read the image (which the tooltip carries too) or the tooltip again.
void announce_new_icon(Icon& icon);
void announce_new_tooltip(Icon& icon);

}  // namespace tray_bus
}  // namespace vt
