/*
 * Dispatches the commands that the panel page invokes. match_command maps the name to a Command,
 * and dispatch_command chooses how to answer. Quick commands answer on the spot; api_request, the
 * Google sign-in steps, the update check and the wait after a shortcut change run as coroutines on
 * the runtime and answer when they end. Arguments are read through Members, whose failures become
 * the shell's invalid-args texts. The handlers share AppState: its base URL, its session, and the
 * timer, which is read and written only under its lock.
 */
#include "src/app/commands.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/core/json.h"
#include "src/api/request.h"
#include "src/api/session.h"
#include "src/browser_sign_in/browser_sign_in.h"
#include "src/shared/app_state.h"
#include "src/app/setup.h"
#include "src/shared/text.h"
#include "src/tray/timer_poll.h"
#include "src/panel/panel_window.h"
#include "src/shortcuts/shortcuts.h"
#include "src/tray/tray.h"
#include "src/updates/launch_at_login.h"
#include "src/updates/updates.h"

namespace quorvel {

namespace {

using Json = nlohmann::json;
// Replies keep their records' field order.
using OrderedJson = nlohmann::ordered_json;

// The browser sign-in's endpoints. The page's generic api_request is refused for any path under
// this prefix.
constexpr std::string_view kNativeSignInPrefix = "/api/auth/desktop/";
// The card and an open list, with room to spare; a page never draws more.
constexpr std::size_t kMaxDrawnAreas = 16;

// Each value is recognised by match_command and handled by one case of dispatch_command's switch.
enum class Command {
  config,
  api_request,
  open_url,
  start_google_sign_in,
  finish_google_sign_in,
  cancel_google_sign_in,
  timer_changed,
  hide_panel,
  resize_panel,
  preferences,
  set_shortcut,
  set_launch_at_login,
  check_for_updates,
  restart_to_update,
};

// Exact, case-sensitive: the length picks the candidates, the bytes decide.
std::optional<Command> match_command(std::string_view name) {
  auto is = [&](std::string_view candidate, Command command) -> std::optional<Command> {
    if (name == candidate) return command;
    return std::nullopt;
  };
  // Example: "preferences" has 11 bytes, so it is compared with "api_request" and then with
  // "preferences". A name of a listed length but with other bytes gives none.
  switch (name.size()) {
    case 6:
      return is("config", Command::config);
    case 8:
      return is("open_url", Command::open_url);
    case 10:
      return is("hide_panel", Command::hide_panel);
    case 11:
      if (auto found = is("api_request", Command::api_request)) return found;
      return is("preferences", Command::preferences);
    case 12:
      if (auto found = is("resize_panel", Command::resize_panel)) return found;
      return is("set_shortcut", Command::set_shortcut);
    case 13:
      return is("timer_changed", Command::timer_changed);
    case 17:
      if (auto found = is("check_for_updates", Command::check_for_updates)) return found;
      return is("restart_to_update", Command::restart_to_update);
    case 19:
      return is("set_launch_at_login", Command::set_launch_at_login);
    case 20:
      return is("start_google_sign_in", Command::start_google_sign_in);
    case 21:
      if (auto found = is("finish_google_sign_in", Command::finish_google_sign_in)) return found;
      return is("cancel_google_sign_in", Command::cancel_google_sign_in);
    default:
      return std::nullopt;
  }
}

// Compact output. The ordered JSON keeps members in the order they were inserted, so replies list
// their keys as the handler built them.
std::string dump(const OrderedJson& value) {
  // Texts from the service are valid UTF-8 already; replacing keeps a stray byte from throwing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The wording of a value's kind in the invalid-type text: 5 gives "integer `5`" and "x" gives
// "string \"x\"". Any kind not listed falls back to "value".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The members of one JSON object, read one by one: the call's arguments, or a record inside one
// of them. The first unreadable member fails the read; for the arguments the text is the shell's
// invalid-args text naming the argument, for a record it names the field. Unknown members are
// ignored, and null reads as absent for an optional one.
class Members {
 public:
  // The arguments of `command`.
  Members(std::string_view command, std::string_view args_json)
      : object_(shell::parse_json(args_json)), command_(command) {}
  // A record of an argument.
  explicit Members(Json record) : object_(std::move(record)) {}

  // A member that is present but null gets through required and is then refused here as "invalid
  // type: null, expected a string".
  shell::Result<std::string> text(const char* name) const {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return refuse(name, invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
  }
  // Absent or null both read as an empty optional; any other non-string is refused.
  shell::Result<std::optional<std::string>> optional_text(const char* name) const {
    auto value = optional(name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::string>();
    if (!(*value)->is_string()) return refuse(name, invalid_type(**value, "a string"));
    return std::optional<std::string>((*value)->get<std::string>());
  }
  shell::Result<bool> boolean(const char* name) const {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return refuse(name, invalid_type(**value, "a boolean"));
    return (*value)->get<bool>();
  }
  // JSON integers are numbers too.
  shell::Result<double> number(const char* name) const {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number()) return refuse(name, invalid_type(**value, "f64"));
    double number = (*value)->get<double>();
    if (!std::isfinite(number)) return refuse(name, "not a finite number");
    return number;
  }
  // A negative or fractional number is refused, as is one beyond 64 bits (read as floating).
  shell::Result<std::uint64_t> whole_seconds(const char* name) const {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    // Example: 90 passes, while -1 is refused because it is stored as a signed integer, and 90.0
    // is refused because it is stored as floating.
    if (!(*value)->is_number_unsigned()) return refuse(name, invalid_type(**value, "u64"));
    return (*value)->get<std::uint64_t>();
  }

  // The member, or none when it is absent or null.
  shell::Result<const Json*> optional(const char* name) const {
    // Arguments that are not a JSON object, such as text that failed to parse, fail on the first
    // member that is read, and the error names that member.
    if (!object_.is_object()) return refuse(name, "the arguments are not a JSON object");
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The member, or none when it is absent or null; anything else than an object is refused.
  shell::Result<const Json*> optional_record(const char* name, std::string_view expected) const {
    auto value = optional(name);
    if (!value || !*value) return value;
    if (!(*value)->is_object()) return refuse(name, invalid_type(**value, expected));
    return value;
  }

  // For a record the text is the reason plus "for field `name`", and the caller wraps it again
  // under the argument's name. A "drawn" record without "x" thus ends as the invalid-args text for
  // "drawn" with "missing field `x`".
  std::unexpected<std::string> refuse(const char* name, std::string_view reason) const {
    if (command_) return std::unexpected(shell::invalid_args_error(name, *command_, reason));
    return shell::fail(std::string(reason) + " for field `" + name + "`");
  }

 private:
  // Unlike optional, a present null member is returned, so the typed reader can refuse it.
  shell::Result<const Json*> required(const char* name) const {
    if (!object_.is_object()) return refuse(name, "the arguments are not a JSON object");
    auto it = object_.find(name);
    if (it != object_.end()) return &*it;
    if (command_) return refuse(name, std::string("missing required key `") + name + "`");
    return shell::fail(std::string("missing field `") + name + "`");
  }

  Json object_;
  std::optional<std::string_view> command_;  // none: a record
};

// An unknown name is quoted in the refusal: "open2" gives `unknown variant "open2", expected ...`.
shell::Result<ShortcutKind> read_shortcut_kind(const Members& args, const char* name) {
  auto text = args.text(name);
  if (!text) return std::unexpected(text.error());
  auto kind = shortcut_kind_from_name(*text);
  if (!kind) return args.refuse(name, "unknown variant " + Json(*text).dump() + ", expected `open` or `toggle`");
  return *kind;
}

// Absent or null means no running timer. A field error is raised again under the argument
// "running".
shell::Result<std::optional<RunningReport>> read_running_report(const Members& args, const char* name) {
  auto record = args.optional_record(name, "struct RunningReport");
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<RunningReport>();
  Members fields(**record);
  auto title = fields.text("title");
  if (!title) return args.refuse(name, title.error());
  auto elapsed = fields.whole_seconds("elapsedSec");
  if (!elapsed) return args.refuse(name, elapsed.error());
  return std::optional<RunningReport>(RunningReport{std::move(*title), *elapsed});
}

// Only "title" is required; a missing or null "project" reads as none.
shell::Result<std::optional<NextReport>> read_next_report(const Members& args, const char* name) {
  auto record = args.optional_record(name, "struct NextReport");
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<NextReport>();
  Members fields(**record);
  auto title = fields.text("title");
  if (!title) return args.refuse(name, title.error());
  auto project = fields.optional_text("project");
  if (!project) return args.refuse(name, project.error());
  return std::optional<NextReport>(NextReport{std::move(*title), std::move(*project)});
}

// What the page tells it draws. More than kMaxDrawnAreas areas are refused on their own
// (`refusal`, the argument error's text): the size they came with still applies.
struct DrawnReport {
  // With a refusal this stays empty, while the panel size is still applied.
  std::optional<shell::DrawnAreas> drawn;  // none: not told, or refused
  std::optional<std::string> refusal;
};

shell::Result<shell::DrawnAreas::Edge> read_drawn_edge(const Members& args, const char* name) {
  auto text = args.optional_text(name);
  if (!text) return std::unexpected(text.error());
  // Absent or null means the top edge.
  if (!*text || **text == "top") return shell::DrawnAreas::Edge::top;
  if (**text == "bottom") return shell::DrawnAreas::Edge::bottom;
  return args.refuse(name, "unknown variant " + Json(**text).dump() + ", expected `top` or `bottom`");
}

// `drawn`: records of finite numbers; `drawnFrom`: the window edge their y is measured from.
shell::Result<DrawnReport> read_drawn_report(const Members& args) {
  constexpr const char* name = "drawn";
  auto value = args.optional(name);
  if (!value) return std::unexpected(value.error());
  DrawnReport report;
  if (*value && !(*value)->is_array()) return args.refuse(name, invalid_type(**value, "a sequence"));
  // Example: 16 areas are read, and 17 are refused.
  if (*value && (*value)->size() > kMaxDrawnAreas) {
    report.refusal = args.refuse(name, "more than " + std::to_string(kMaxDrawnAreas) + " areas").error();
  } else if (*value) {
    report.drawn.emplace();
    for (const Json& record : **value) {
      if (!record.is_object()) return args.refuse(name, invalid_type(record, "struct RoundedRect"));
      Members fields(record);
      shell::RoundedRect area;
      for (auto [field, target] : {std::pair{"x", &area.x}, {"y", &area.y}, {"width", &area.width},
                                   {"height", &area.height}, {"radius", &area.radius}}) {
        auto number = fields.number(field);
        if (!number) return args.refuse(name, number.error());
        *target = *number;
      }
      report.drawn->areas.push_back(area);
    }
  }
  auto from = read_drawn_edge(args, "drawnFrom");
  if (!from) return std::unexpected(from.error());
  // The edge is stored only alongside areas; without any it is read, checked, and dropped.
  if (report.drawn) report.drawn->from = *from;
  return report;
}

// Resolves with JSON text or rejects with the error text.
void answer(shell::Reply& reply, shell::Result<std::string> outcome) {
  if (outcome)
    reply.resolve(std::move(*outcome));
  else
    reply.reject(std::move(outcome.error()));
}

AppState& app_state(const shell::App& app) { return app.state<AppState>(); }

// ---- inline commands

shell::Result<std::string> config_command(const shell::App& app) {
  // The reply is {"origin", "version"} in that order.
  OrderedJson reply;
  reply["origin"] = app_state(app).base_url;
  reply["version"] = version_text(app);
  return dump(reply);
}

shell::Result<std::string> open_url_command(const shell::App& app, const Members& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  const std::string& base_url = app_state(app).base_url;
  // Base URL + "/" as a prefix, so that neither another host nor a longer host name passes. A
  // control or white-space character passes the prefix rule but can end or split the URL on its
  // way to the browser ("<base URL>/\n--help").
  if ((*url != base_url && !url->starts_with(base_url + "/")) || has_control_or_white_space(*url))
    return shell::fail("Not a Quorvel page: " + *url);
  // The URL is handed to the opener exactly as the page sent it. "null" is the JSON reply for
  // success.
  auto opened = app.plugin<shell::UrlOpener>().open_url(*url);
  if (!opened) return std::unexpected(opened.error());
  return "null";
}

// Both records are read before the timer is locked, so a bad argument leaves the timer unchanged.
shell::Result<std::string> timer_changed_command(const shell::App& app, const Members& args) {
  auto running = read_running_report(args, "running");
  if (!running) return std::unexpected(running.error());
  auto next = read_next_report(args, "next");
  if (!next) return std::unexpected(next.error());
  {
    auto timer = app_state(app).timer.lock();
    // The running timer is stamped with the runtime's current time.
    set_running_timer(*timer, *running, app.runtime().now());
    timer->next = std::move(*next);
  }
  // The lock's block has ended here, so the tray menu is refreshed without holding the timer.
  refresh_tray_menu(app);
  return "null";
}

shell::Result<std::string> hide_panel_command(const shell::App& app) {
  hide_panel_on_main_thread(app);
  return "null";
}

// The size is posted to the main thread even when the drawn list was refused. The refusal reaches
// the page only after the resize has been queued.
shell::Result<std::string> resize_panel_command(const shell::App& app, const Members& args) {
  auto width = args.number("width");
  if (!width) return std::unexpected(width.error());
  auto height = args.number("height");
  if (!height) return std::unexpected(height.error());
  auto report = read_drawn_report(args);
  if (!report) return std::unexpected(report.error());
  (void)app.run_on_main_thread([app, width = *width, height = *height, drawn = std::move(report->drawn)] {
    apply_panel_size(app, width, height, drawn);
  });
  if (report->refusal) return shell::fail(std::move(*report->refusal));
  return "null";
}

// An unbound shortcut is sent as null. "shortcutsUnavailable" appears only when preferences
// reports it.
shell::Result<std::string> preferences_command(const shell::App& app) {
  auto found = preferences(app);
  if (!found) return std::unexpected(found.error());
  OrderedJson conflicts = OrderedJson::array();
  for (ShortcutKind kind : found->conflicts) conflicts.push_back(shortcut_kind_name(kind));
  OrderedJson unbound = OrderedJson::array();
  for (ShortcutKind kind : found->unbound) unbound.push_back(shortcut_kind_name(kind));
  OrderedJson reply;
  reply["openShortcut"] = found->open_shortcut ? OrderedJson(*found->open_shortcut) : OrderedJson(nullptr);
  reply["toggleShortcut"] = found->toggle_shortcut ? OrderedJson(*found->toggle_shortcut) : OrderedJson(nullptr);
  reply["launchAtLogin"] = found->launch_at_login;
  reply["conflicts"] = std::move(conflicts);
  reply["unbound"] = std::move(unbound);
  if (found->shortcuts_unavailable) reply["shortcutsUnavailable"] = *found->shortcuts_unavailable;
  return dump(reply);
}

// An absent or null "accelerator" passes none to set_shortcut.
shell::Result<std::string> set_shortcut_command(const shell::App& app, const Members& args) {
  auto kind = read_shortcut_kind(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto accelerator = args.optional_text("accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  auto changed = set_shortcut(app, *kind, std::move(*accelerator));
  if (!changed) return std::unexpected(changed.error());
  return "null";
}

// refresh_tray_menu is passed as the callback that set_launch_at_login receives.
shell::Result<std::string> set_launch_at_login_command(const shell::App& app, const Members& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto switched = set_launch_at_login(app, *enabled, refresh_tray_menu);
  if (!switched) return std::unexpected(switched.error());
  return "null";
}

// Does not come back when an update is ready: the app restarts into it.
shell::Result<std::string> restart_to_update_command(const shell::App& app) {
  auto restarted = restart_to_update(app);
  if (!restarted) return std::unexpected(restarted.error());
  return "null";
}

// ---- task commands

// Decided on the path as sent too, so that "." segments or a fragment cannot smuggle a sign-in
// call past the refusal.
bool is_native_sign_in_path(std::string_view path) {
  if (path.starts_with(kNativeSignInPrefix)) return true;
  auto route = api_route(path);
  return route && route->starts_with(kNativeSignInPrefix);
}

// Arguments are read in the order method, path, body, and the sign-in refusal comes before
// anything is sent.
asio::awaitable<shell::Result<std::string>> api_request_command(shell::App app, std::string args_json) {
  Members args("api_request", args_json);
  auto method = args.text("method");
  if (!method) co_return std::unexpected(method.error());
  auto path = args.text("path");
  if (!path) co_return std::unexpected(path.error());
  auto body = args.optional_text("body");
  if (!body) co_return std::unexpected(body.error());
  if (is_native_sign_in_path(*path)) co_return shell::fail("Native sign-in commands only");

  AppState& state = app_state(app);
  // Taken before the call so that a change of sign-in state caused by the call can be seen
  // afterwards.
  bool signed_in_before = is_signed_in(state.session);
  auto reply = co_await call_api(state, std::move(*method), std::move(*path), std::move(*body));

  // Compared after a failed call too: a logout that never reached the service still ends the
  // local session, and the timer and the menu must follow it.
  bool signed_in_after = is_signed_in(state.session);
  // A sign-out also clears the timer state; a sign-in only refreshes the menu.
  if (signed_in_after != signed_in_before) {
    if (!signed_in_after) {
      auto timer = state.timer.lock();
      clear_timer_state(*timer);
    }
    refresh_tray_menu(app);
  }
  // The call's failure is returned only after the session side effects above have been followed.
  if (!reply) co_return std::unexpected(reply.error());
  // The reply is {"status", "body"}, with the body as the UTF-8 text of the service's reply.
  OrderedJson out;
  out["status"] = reply->status;
  out["body"] = reply->body;
  co_return dump(out);
}

// The page receives the JSON from matching_code_json for the sign-in that was started.
asio::awaitable<shell::Result<std::string>> start_google_sign_in_command(shell::App app) {
  auto started = co_await start_google_sign_in(app, app_state(app), default_sign_in_hooks(app));
  if (!started) co_return std::unexpected(started.error());
  co_return matching_code_json(*started);
}

asio::awaitable<shell::Result<std::string>> finish_google_sign_in_command(shell::App app) {
  auto finished = co_await finish_google_sign_in(app, app_state(app), default_sign_in_hooks(app));
  if (!finished) co_return std::unexpected(finished.error());
  co_return "null";
}

// Cancelling always answers "null".
asio::awaitable<shell::Result<std::string>> cancel_google_sign_in_command(shell::App app) {
  AppState& state = app_state(app);
  co_await cancel_pending_sign_in(state.sign_in, state);
  co_return "null";
}

// The change itself is made at once on the main thread; the reply waits for the desktop, so
// that the page's next `preferences` shows what it bound.
asio::awaitable<shell::Result<std::string>> shortcut_change_answered(shell::App app) {
  co_await shortcuts_answered(app);
  co_return "null";
}

asio::awaitable<shell::Result<std::string>> check_for_updates_command(shell::App app) {
  auto outcome = co_await check_for_updates(app, refresh_tray_menu);
  if (!outcome) co_return std::unexpected(outcome.error());
  OrderedJson reply;
  reply["kind"] = update_check_kind_name(outcome->kind);
  if (outcome->kind == UpdateCheck::Kind::ready) reply["version"] = outcome->version;
  if (outcome->kind == UpdateCheck::Kind::failed && !outcome->reason.empty()) reply["reason"] = outcome->reason;
  co_return dump(reply);
}

// The reply channel travels with the task and is answered when the body ends.
asio::awaitable<void> answer_when_done(shell::Reply reply, asio::awaitable<shell::Result<std::string>> body) {
  answer(reply, co_await std::move(body));
}

}  // namespace

// Returns false only for an unknown name. A known command always returns true, and a bad argument
// is answered through the reply. Each branch uses invoke.reply exactly once: it is answered
// directly, or moved by spawn into the task.
bool dispatch_command(const shell::App& app, shell::Invoke& invoke) {
  auto command = match_command(invoke.command);
  if (!command) return false;
  const std::string& name = invoke.command;
  auto spawn = [&](asio::awaitable<shell::Result<std::string>> body) {
    app.runtime().spawn(answer_when_done(std::move(invoke.reply), std::move(body)));
  };
  switch (*command) {
    case Command::config:
      answer(invoke.reply, config_command(app));
      break;
    case Command::open_url:
      answer(invoke.reply, open_url_command(app, Members(name, invoke.args_json)));
      break;
    case Command::timer_changed:
      answer(invoke.reply, timer_changed_command(app, Members(name, invoke.args_json)));
      break;
    case Command::hide_panel:
      answer(invoke.reply, hide_panel_command(app));
      break;
    case Command::resize_panel:
      answer(invoke.reply, resize_panel_command(app, Members(name, invoke.args_json)));
      break;
    case Command::preferences:
      answer(invoke.reply, preferences_command(app));
      break;
    case Command::set_shortcut:
      // A refused change is answered at once. An accepted one answers only after
      // shortcuts_answered completes.
      if (auto changed = set_shortcut_command(app, Members(name, invoke.args_json)); !changed)
        answer(invoke.reply, std::move(changed));
      else
        spawn(shortcut_change_answered(app));
      break;
    case Command::set_launch_at_login:
      answer(invoke.reply, set_launch_at_login_command(app, Members(name, invoke.args_json)));
      break;
    case Command::restart_to_update:
      answer(invoke.reply, restart_to_update_command(app));
      break;
    case Command::api_request:
      // The argument text is moved into the task, so the coroutine owns it and does not depend on
      // invoke after dispatch returns.
      spawn(api_request_command(app, std::move(invoke.args_json)));
      break;
    case Command::start_google_sign_in:
      spawn(start_google_sign_in_command(app));
      break;
    case Command::finish_google_sign_in:
      spawn(finish_google_sign_in_command(app));
      break;
    case Command::cancel_google_sign_in:
      spawn(cancel_google_sign_in_command(app));
      break;
    case Command::check_for_updates:
      spawn(check_for_updates_command(app));
      break;
  }
  return true;
}

}  // namespace quorvel
