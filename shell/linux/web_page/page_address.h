#pragma once

#include <string>
#include <string_view>

namespace shell::gtk {

// The page scheme: documents, scripts, styles and fonts from the app's embedded table.
inline constexpr const char* kPageScheme = "shell";
inline constexpr const char* kPageOrigin = "shell://localhost";

// The address a window's configured URL stands for: an app page under the page scheme, or an
// absolute URL as it is.
std::string page_address(std::string_view configured_url);
// The page is the app's own when it came from the page scheme's one host.
bool is_app_page(std::string_view uri);

}  // namespace shell::gtk
