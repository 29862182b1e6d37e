#pragma once

#include <string>
#include <string_view>

#include "shell/core/result.h"

namespace shell::gtk {

// One call from the page bridge: {cmd, args}. Anything else is refused before it reaches the
// app.
struct BridgeMessage {
  std::string command;
  std::string args_json;  // "{}" when the page sent none
};

Result<BridgeMessage> read_bridge_message(std::string_view json);

}  // namespace shell::gtk
