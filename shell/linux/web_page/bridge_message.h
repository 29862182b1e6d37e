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

// A rejection's text as a JSON string, every byte kept (NUL too); bytes that are not UTF-8 read
// as U+FFFD.
std::string error_text_json(std::string_view text);

// One answer as the page bridge reads it: "ok:" and the reply's JSON text, or "error:" and the
// error text as a JSON string. UTF-8 without NUL, as WebKit takes it: a reply that is not such
// text is answered with the error "the command's reply is not JSON" (the page bridge says the
// same of one that its JSON reader refuses).
std::string answer_text(bool ok, std::string_view payload);

}  // namespace shell::gtk
