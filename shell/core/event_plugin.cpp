/*
 * Keeps a flat list of listeners, each an id, a window label and an event name. It also checks
 * event names, builds the page script that delivers one event, and reads `plugin:event|` commands
 * into an EventCommand. Ids start at 1 and only grow. parse_event_command answers nullopt for a
 * command it does not own, and a failure carrying invalid_args_error text for bad arguments. Only
 * a name that passed valid_event_name ever reaches event_delivery_script, which puts it between
 * quotes unescaped.
 */
#include "shell/core/event_plugin.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"

namespace shell {

std::uint64_t EventListeners::listen(std::string window_label, std::string event) {
  // Ids are never handed out twice by one EventListeners, so an old id cannot remove a newer
  // listener.
  std::uint64_t id = next_id_++;
  entries_.push_back({id, std::move(window_label), std::move(event)});
  return id;
}

void EventListeners::unlisten(std::string_view window_label, std::uint64_t id) {
  // The label must match as well, so an id from another window's listen removes nothing.
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id && e.window_label == window_label; });
}

void EventListeners::forget(std::string_view window_label) {
  std::erase_if(entries_, [&](const Entry& e) { return e.window_label == window_label; });
}

bool EventListeners::has(std::string_view window_label, std::string_view event) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.window_label == window_label && e.event == event;
  });
}

bool valid_event_name(std::string_view event) {
  // Only ASCII letters, digits and - / : _ pass, so a valid name holds no quote or backslash that
  // could end the script's string.
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  // The name passed valid_event_name, so it needs no escaping inside the quotes.
  return "window.__shell&&window.__shell.__emit(\"" + std::string(event) + "\"," +
         std::string(payload_json) + ");";
}

std::optional<Result<EventCommand>> parse_event_command(const Invoke& invoke) {
  static constexpr std::string_view prefix = "plugin:event|";
  // nullopt, not a failure: the command belongs to another plugin, or this plugin has no command
  // of that name.
  if (!invoke.command.starts_with(prefix)) return std::nullopt;
  std::string_view name = std::string_view(invoke.command).substr(prefix.size());
  EventCommand command{};
  if (name == "listen") command.kind = EventCommand::Kind::listen;
  else if (name == "unlisten") command.kind = EventCommand::Kind::unlisten;
  else if (name == "emit") command.kind = EventCommand::Kind::emit;
  else if (name == "emit_to") command.kind = EventCommand::Kind::emit_to;
  else return std::nullopt;

  // Text that cannot be parsed, or that nests too deep, comes back as a discarded value, which is
  // not an object and is rejected just below.
  auto args = parse_json(invoke.args_json);
  auto bad = [&](std::string_view argument, std::string_view reason) -> Result<EventCommand> {
    return fail(invalid_args_error(argument, invoke.command, reason));
  };
  if (!args.is_object()) return bad("event", "arguments are not an object");
  auto event = args.find("event");
  if (event == args.end() || !event->is_string()) return bad("event", "missing or not a string");
  command.event = event->get<std::string>();
  if (!valid_event_name(command.event)) return bad("event", "not a valid event name");
  if (command.kind == EventCommand::Kind::unlisten) {
    auto id = args.find("eventId");
    // Only a non-negative integer passes: 7 is read, while -7 or 7.5 fail.
    if (id == args.end() || !id->is_number_unsigned()) return bad("eventId", "missing or not a number");
    command.event_id = id->get<std::uint64_t>();
  }
  if (command.kind == EventCommand::Kind::emit || command.kind == EventCommand::Kind::emit_to) {
    auto payload = args.find("payload");
    // Without a payload the default text "null" stays; a present one is written out again as
    // compact JSON.
    if (payload != args.end()) command.payload_json = payload->dump();
  }
  if (command.kind == EventCommand::Kind::emit_to) {
    auto target = args.find("target");
    if (target == args.end()) return bad("target", "missing");
    // Both the form "main" and the form {"label":"main"} name the window labelled main.
    if (target->is_string()) {
      command.target_label = target->get<std::string>();
    } else if (target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      command.target_label = (*target)["label"].get<std::string>();
    } else {
      return bad("target", "not a label");
    }
  }
  return command;
}

}  // namespace shell
