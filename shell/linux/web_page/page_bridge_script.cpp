/*
 * Exposes the embedded page bridge bytes as a view into static storage.
 */
#include "shell/linux/web_page/page_bridge_script.h"

#include "page_bridge_bytes.h"

namespace shell::gtk {

std::string_view page_bridge_script() {
  return {reinterpret_cast<const char*>(kPageBridgeBytes), sizeof kPageBridgeBytes};
}

}  // namespace shell::gtk
