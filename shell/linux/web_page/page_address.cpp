/*
 * Maps a window's configured URL to the address the web view loads, and tells whether an address
 * comes from the app's own origin.
 */
#include "shell/linux/web_page/page_address.h"

namespace shell::gtk {

std::string page_address(std::string_view configured_url) {
  if (configured_url.find("://") != std::string_view::npos) return std::string(configured_url);
  while (configured_url.starts_with('/')) configured_url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(configured_url);
}

bool is_app_page(std::string_view uri) {
  std::string_view origin = kPageOrigin;
  return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

}  // namespace shell::gtk
