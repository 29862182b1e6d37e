#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Leaves in a web view's menu only its editing items (cut, copy, paste, select all, spelling,
// input methods), with a separator only between two of them.
void keep_editing_items(WebKitContextMenu* menu);

// The view's own menu offers only those, and where none is left it shows no menu at all.
void offer_only_editing_menu(WebKitWebView* view);

}  // namespace shell::gtk
