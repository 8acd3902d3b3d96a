// Linux adapter: what the webview's own context menu may offer. A desktop web application
// needs the edit actions of a text field and nothing that opens, downloads, navigates or
// inspects; a page that wants a menu of its own draws it and the webview's never shows.
#pragma once

typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitHitTestResult WebKitHitTestResult;

namespace vt {

// Trims the menu WebKit proposes, in place: in an editable field its edit actions (cut,
// copy, paste, delete, select all, input methods, emoji, spelling suggestions), elsewhere
// nothing. Returns false when nothing is left to show.
bool trim_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit);

}  // namespace vt
