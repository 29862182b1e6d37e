/*
 * Reads the JSON text of one page-bridge call into a command name and its arguments, and formats
 * the text answer sent back to the page.
 */
#include "shell/linux/web_page/bridge_message.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"

namespace shell::gtk {

Result<BridgeMessage> read_bridge_message(std::string_view json) {
  auto message = parse_json(json);
  // Both a failed parse and any value that is not an object are refused.
  if (message.is_discarded() || !message.is_object()) return fail("invalid bridge message: not an object");
  auto command = message.find("cmd");
  // cmd must be a non-empty string; a number or "" fails.
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
    return fail("invalid bridge message: no command name");
  BridgeMessage out{command->get<std::string>(), "{}"};
  auto args = message.find("args");
  // args is kept as compact JSON of whatever type it has, such as [1,2] or null; only its absence
  // gives "{}".
  if (args != message.end()) out.args_json = args->dump();
  return out;
}

std::string error_text_json(std::string_view text) {
  // replace turns invalid UTF-8 into U+FFFD instead of throwing. dump(-1) writes no indentation,
  // and ensure_ascii false keeps other characters as they are.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_text(bool ok, std::string_view payload) {
  // With an explicit length, GLib refuses NUL as well.
  if (ok && g_utf8_validate_len(payload.data(), payload.size(), nullptr)) return "ok:" + std::string(payload);
  // An error payload goes through error_text_json, so the part after "error:" is always a JSON
  // string.
  return "error:" + error_text_json(ok ? "the command's reply is not JSON" : payload);
}

}  // namespace shell::gtk
