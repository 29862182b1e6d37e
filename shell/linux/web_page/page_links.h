#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace shell::gtk {

// A plain or secure web address (http: or https:), the only kind the page may send to the
// browser.
bool is_web_address(std::string_view url);

// Keeps a window's view on the app's own page. A link or script that asks for a new window
// (target=_blank, window.open) gets none: a web address goes to `open_in_browser`, any other
// scheme is dropped. A link followed or a form sent to a page outside the app is refused.
void keep_view_on_app_page(WebKitWebView* view, std::function<void(const std::string& url)> open_in_browser);

}  // namespace shell::gtk
