#pragma once

#include <string_view>

namespace shell::gtk {

// shell/core/page_bridge.js byte for byte: the page table's global hash source is its SHA-256.
std::string_view page_bridge_script();

}  // namespace shell::gtk
