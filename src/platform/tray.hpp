// Port: the notification-area icon facility. Icons are found by id; the menu opens on
// right click only; menu choices and icon clicks come back through the handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

struct TrayPixels {
    std::uint32_t width = 32;
    std::uint32_t height = 32;
    std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
    bool operator==(const TrayPixels&) const = default;
};

struct TrayMenuItem {
    bool separator = false;
    std::string id;
    std::string text;  // "&" marks the mnemonic; a tab separates a shortcut text
    bool enabled = true;
    bool operator==(const TrayMenuItem&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

enum class TrayIconEvent { left_click_up, other };

struct TrayIconSpec {
    std::string id;
    TrayPixels image;
    std::string tooltip;
    TrayMenu menu;
};

struct TrayHandlers {
    std::function<void(std::string_view menu_id)> menu_chosen;
    std::function<void(TrayIconEvent)> icon_event;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    [[nodiscard]] virtual Status create_icon(const TrayIconSpec& spec, TrayHandlers handlers) = 0;
    virtual bool has_icon(std::string_view id) = 0;
    [[nodiscard]] virtual Status set_image(std::string_view id, const TrayPixels& image) = 0;
    [[nodiscard]] virtual Status set_tooltip(std::string_view id, std::string_view tooltip) = 0;
    [[nodiscard]] virtual Status set_menu(std::string_view id, const TrayMenu& menu) = 0;
    // Whether the desktop shows an icon of this facility now; false while it has none.
    // Some desktops (a stock GNOME) have no notification area at all, and an icon there
    // leads nowhere.
    virtual bool host_present() = 0;
};

}  // namespace vt
