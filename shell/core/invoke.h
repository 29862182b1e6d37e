#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// The answer channel of one page call: answered once, from any thread. An unanswered channel
// rejects when it goes away, so a page promise never hangs.
class Reply {
 public:
  // ok = true: `payload` is a JSON text; ok = false: `payload` is the error text.
  using Sender = std::function<void(bool ok, std::string payload)>;

  Reply() = default;
  explicit Reply(Sender sender) : sender_(std::make_shared<Sender>(std::move(sender))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json);
  void resolve_null() { resolve("null"); }
  void reject(std::string error_text);
  bool answered() const { return !sender_; }

 private:
  std::shared_ptr<Sender> sender_;
};

struct Invoke {
  std::string command;
  std::string args_json;  // one JSON object of named arguments
  std::string window_label;
  bool local_origin = true;
  Reply reply;
};

// The shell's own texts.
std::string invalid_args_error(std::string_view argument, std::string_view command,
                               std::string_view reason);
std::string unknown_command_error(std::string_view command);

}  // namespace shell
