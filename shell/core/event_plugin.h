#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/invoke.h"
#include "shell/core/result.h"

namespace shell {

// The shell's event plugin: which page (by window label) listens to which event.
class EventListeners {
 public:
  std::uint64_t listen(std::string window_label, std::string event);
  void unlisten(std::string_view window_label, std::uint64_t id);
  bool has(std::string_view window_label, std::string_view event) const;
  // A page that loads anew starts with no listeners.
  void forget(std::string_view window_label);

 private:
  struct Entry {
    std::uint64_t id;
    std::string window_label;
    std::string event;
  };
  std::uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

struct EventCommand {
  enum class Kind { listen, unlisten, emit, emit_to };
  Kind kind;
  std::string event;
  std::uint64_t event_id = 0;
  std::optional<std::string> target_label;  // emit_to
  std::string payload_json = "null";
};

// Reads `plugin:event|…` arguments; none for a command of another plugin.
std::optional<Result<EventCommand>> parse_event_command(const Invoke& invoke);

bool valid_event_name(std::string_view event);
// The page-side call that delivers one event to the bridge object's listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json = "null");

}  // namespace shell
