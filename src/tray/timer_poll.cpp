#include "src/tray/timer_poll.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "src/shared/text.h"
#include "src/tray/tray.h"

namespace quorvel {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(60);
constexpr const char* kTimerPath = "/api/time-entries/timer";

// The running entry of a 200 reply, none when nothing runs. A reply that cannot be read is an
// error, and changes nothing.
shell::Result<std::optional<RunningReport>> read_timer_reply(const std::string& body) {
  auto unreadable = [](std::string_view why) { return shell::fail("the timer reply " + std::string(why)); };
  auto reply = shell::parse_json(body);
  if (reply.is_discarded() || !reply.is_object()) return unreadable("is not a JSON object");
  auto timer = reply.find("timer");
  if (timer == reply.end()) return unreadable("has no timer");
  if (timer->is_null()) return std::optional<RunningReport>();
  if (!timer->is_object()) return unreadable("has a timer that is not an object");

  auto elapsed = timer->find("elapsedSec");
  // Integers only, as written: 5.0, 5e0 and anything past 2^64 - 1 read as floating point.
  if (elapsed == timer->end() || !elapsed->is_number_integer()) return unreadable("has no whole elapsedSec");
  if (!elapsed->is_number_unsigned() && elapsed->get<std::int64_t>() < 0)
    return unreadable("has a negative elapsedSec");
  RunningReport report;
  report.elapsed_sec = elapsed->is_number_unsigned() ? elapsed->get<std::uint64_t>() : 0;

  auto description = timer->find("description");
  if (description != timer->end() && description->is_string())
    report.title = trim_white_space(description->get_ref<const std::string&>());
  if (report.title.empty()) report.title = "No description";
  return std::optional<RunningReport>(std::move(report));
}

asio::awaitable<void> poll_timer_pass(const shell::App& app) {
  auto& state = app.state<AppState>();
  if (!is_signed_in(state.session)) co_return;

  std::string label_before;
  {
    auto timer = state.timer.lock();
    label_before = toggle_label(*timer);
  }

  auto outcome = co_await call_api(state, "GET", kTimerPath, std::nullopt);

  bool rebuild = false;
  {
    auto timer = state.timer.lock();
    if (!outcome || outcome->status != 200) {
      // "session lock" inside "timer lock": the one nesting the app allows.
      if (!is_signed_in(state.session)) clear_timer_state(*timer);
    } else if (auto report = read_timer_reply(outcome->body)) {
      set_running_timer(*timer, *report, app.runtime().now());
    }
    if (toggle_label(*timer) != label_before)
      rebuild = true;
    else
      rebuild = !is_signed_in(state.session);
  }
  // The menu builder takes the app's locks itself, so "timer lock" is released first.
  if (rebuild) refresh_tray_menu(app);
}

}  // namespace

asio::awaitable<void> poll_timer(shell::App app) {
  while (true) {
    co_await poll_timer_pass(app);
    co_await app.runtime().sleep(kPollInterval);
  }
}

void spawn_timer_poll(const shell::App& app) { app.runtime().spawn(poll_timer(app)); }

}  // namespace quorvel
