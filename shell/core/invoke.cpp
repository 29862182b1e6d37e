/*
 * Reply answers a page call at most once and builds the shell's error texts. resolve and reject
 * send only while the sender is held. The destructor rejects a call that was never answered.
 */
#include "shell/core/invoke.h"

namespace shell {

Reply::~Reply() {
  if (sender_) (*sender_)(false, "the command ended without a reply");
}

void Reply::resolve(std::string json) {
  if (!sender_) return;
  // The sender is moved out before it is called, so a later resolve, reject or the destructor
  // finds it empty and sends nothing.
  auto sender = std::move(sender_);
  (*sender)(true, std::move(json));
}

void Reply::reject(std::string error_text) {
  if (!sender_) return;
  auto sender = std::move(sender_);
  (*sender)(false, std::move(error_text));
}

std::string invalid_args_error(std::string_view argument, std::string_view command,
                               std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace shell
