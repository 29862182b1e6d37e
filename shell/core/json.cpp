#include "shell/core/json.h"

namespace shell {

nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  using Event = nlohmann::json::parse_event_t;
  bool too_deep = false;
  // The depth of a container's start is the number of containers around it.
  auto parsed = nlohmann::json::parse(
      text,
      [&](int depth, Event event, nlohmann::json& value) {
        if ((event == Event::object_start || event == Event::array_start) && depth >= kJsonNestingLimit) {
          too_deep = true;
          return false;
        }
        return !callback || callback(depth, event, value);
      },
      false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parsed;
}

}  // namespace shell
