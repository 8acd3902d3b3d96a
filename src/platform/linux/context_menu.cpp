#include "platform/linux/context_menu.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>

namespace vt {
namespace {

// Editing the field's text, and only that: no dictionary changes (which write files), no
// fonts or styles, nothing that leaves the field.
constexpr std::array editing_actions{
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
};

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    if (webkit_hit_test_result_context_is_editable(hit) == FALSE) {
        webkit_context_menu_remove_all(menu);
        return false;
    }
    // Removing an item frees it, so the list is walked afresh after every removal.
    bool removed = true;
    while (removed) {
        removed = false;
        bool after_item = false;  // a separator is kept only between two kept items
        for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr;
             entry = entry->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
            bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
            bool last = entry->next == nullptr;
            bool keep = separator
                            ? after_item && !last
                            : std::ranges::find(editing_actions,
                                                webkit_context_menu_item_get_stock_action(item)) !=
                                  editing_actions.end();
            if (!keep) {
                webkit_context_menu_remove(menu, item);
                removed = true;
                break;
            }
            after_item = !separator;
        }
    }
    return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace vt
