// The running-timer state and its 60-second poll of the service, on the in-memory backend with
// the in-process HTTPS server and the manual clock.

#include <gtest/gtest.h>

#include <limits>

#include "src/tray/timer_poll.h"
#include "tests/support/tray_app.h"

namespace {

using namespace std::chrono_literals;
using quorvel::ActiveTimer;
using quorvel::NextReport;
using quorvel::RunningReport;
using quorvel::TimerState;
using quorvel::testing::ScriptedReply;

// The path the poll requests and the server scripts replies for; every request count below is
// filtered by it.
constexpr const char* kTimerPath = "/api/time-entries/timer";
// The largest count a reply's elapsedSec can carry, used as a case whose start would lie before
// the earliest instant.
constexpr std::uint64_t kMaxElapsed = std::numeric_limits<std::uint64_t>::max();

// ---- The two writers ---------------------------------------------------------------------------

TEST(SetRunningTimer, StartsTheClockAtNowMinusTheReportedSeconds) {
  // 1000 hours after the clock's origin, so a reported 3725 seconds (1 h 2 min 5 s) stays well
  // clear of it.
  const shell::Instant now(1000h);
  TimerState state;
  state.next = NextReport{"Design review", "Apollo"};
  // The title is stored exactly as reported, spaces included; the poll's cases below show trimming
  // happens before this writer is called.
  quorvel::set_running_timer(state, RunningReport{"  as reported  ", 3725}, now);
  ASSERT_TRUE(state.running);
  EXPECT_EQ(state.running->title, "  as reported  ");
  EXPECT_EQ(state.running->started_at, now - 3725s);
  ASSERT_TRUE(state.next);
  EXPECT_EQ(state.next->title, "Design review");

  // No report ends the running entry but keeps the one to continue.
  quorvel::set_running_timer(state, std::nullopt, now);
  EXPECT_FALSE(state.running);
  ASSERT_TRUE(state.next) << "no report leaves the entry to continue";

  quorvel::set_running_timer(state, RunningReport{"x", 1}, now);
  // Unlike an empty report, clearing drops both the running entry and the one to continue.
  quorvel::clear_timer_state(state);
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.next);
}

TEST(SetRunningTimer, InstantsBeforeTheOriginAreValidAndOverflowFallsBackToNow) {
  const shell::Instant now(1000h);
  // Nanoseconds back to the earliest instant, in whole seconds: the longest elapsed time kept.
  const std::uint64_t longest =
      static_cast<std::uint64_t>((static_cast<__int128>(now.time_since_epoch().count()) -
                                  std::numeric_limits<shell::Duration::rep>::min()) /
                                 1'000'000'000);
  // `falls_back` marks the cases whose start becomes `now` instead of `now` minus the elapsed
  // time.
  struct Case {
    std::uint64_t elapsed;
    bool falls_back;
  };
  // Worked: now is 3,600,000 s after the origin, so 3,600,005 s puts the start 5 s before it, a
  // negative but valid instant. `longest` reaches back exactly to the earliest instant; one second
  // more cannot be represented, so the start falls back to now.
  const Case cases[] = {
      {3600 * 1000 + 5, false},  // before the clock's origin
      {longest, false},
      {longest + 1, true},
      {kMaxElapsed, true},
  };
  for (const auto& c : cases) {
    TimerState state;
    quorvel::set_running_timer(state, RunningReport{"t", c.elapsed}, now);
    ASSERT_TRUE(state.running);
    if (c.falls_back) {
      EXPECT_EQ(state.running->started_at, now) << c.elapsed;
      // A fallback reads as zero elapsed seconds, never as a wrapped value.
      EXPECT_EQ(quorvel::elapsed_seconds(state.running->started_at, now), 0u);
    } else {
      EXPECT_EQ(quorvel::elapsed_seconds(state.running->started_at, now), c.elapsed) << c.elapsed;
    }
  }
}

TEST(ElapsedSeconds, WholeSecondsAndNeverNegative) {
  const shell::Instant now(1000h);
  // 5.999 s gives 5: seconds are truncated, not rounded.
  EXPECT_EQ(quorvel::elapsed_seconds(now - 5999ms, now), 5u);
  // A start after now clamps to zero instead of wrapping.
  EXPECT_EQ(quorvel::elapsed_seconds(now + 3s, now), 0u);
  // The widest span, earliest to latest instant, must not overflow: it comes out as the largest
  // 64-bit count divided into whole seconds, about 18.4 billion.
  EXPECT_EQ(quorvel::elapsed_seconds(shell::Instant::min(), shell::Instant::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() / 1'000'000'000));
}

// ---- The poll ----------------------------------------------------------------------------------

class TimerPoll : public quorvel::testing::TrayApp {
 protected:
  // The first pass runs at once; the poll then sleeps.
  void begin(std::optional<std::string> token = std::string("tok")) {
    start(token);
    // Spawned after start, so the app state and the status item the poll updates already exist.
    quorvel::spawn_timer_poll(*app);
    // start launches no task, so one sleeper on the manual clock means the poll has finished its
    // first pass.
    ASSERT_TRUE(asleep());
  }
  bool asleep() {
    // Returns false if the poll never sleeps again within the pump's limit, which the callers'
    // ASSERTs turn into a failure.
    return platform->run_until([&] { return platform->manual().sleeping() == 1; });
  }
  void next_pass() {
    // Reaching the 60-second deadline and waiting for sleep again means the whole pass, reply
    // handled, is over before the test reads state.
    platform->advance(60s);
    ASSERT_TRUE(asleep());
  }
  void reply(int status, std::string body) {
    // Each following pass gets this reply; the tests set it before calling next_pass.
    server.reply(kTimerPath, ScriptedReply{.status = status, .body = std::move(body)});
  }
  TimerState running_and_next() {
    TimerState state;
    // Started 100 s ago, so a report with the same title but another elapsed time visibly moves
    // the start.
    state.running = ActiveTimer{"Old entry", now() - 100s};
    state.next = NextReport{"Design review", std::nullopt};
    return state;
  }
  // Elapsed time as read from the stored start against the manual clock.
  std::uint64_t elapsed() { return quorvel::elapsed_seconds(timer().running->started_at, now()); }
};

TEST_F(TimerPoll, PassesAtOnceThenSixtySecondsAfterEachEnd) {
  begin();
  // The immediate first pass made exactly one request, carrying the stored token as a bearer
  // credential.
  ASSERT_EQ(server.requests_to(kTimerPath).size(), 1u);
  auto first = server.requests_to(kTimerPath).front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok");
  // The only pending deadline is 60 s ahead: the manual clock has not moved since the first pass
  // ended.
  EXPECT_EQ(platform->manual().deadlines(), std::vector<shell::Instant>{now() + 60s});

  // One second short of the deadline: still one request.
  platform->advance(59s);
  EXPECT_EQ(server.requests_to(kTimerPath).size(), 1u);
  platform->advance(1s);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(server.requests_to(kTimerPath).size(), 2u);
}

TEST_F(TimerPoll, SignedOutSendsNothingAndChangesNothing) {
  // No token is stored, so the app starts signed out.
  start(std::nullopt);
  set_timer(running_and_next());
  quorvel::spawn_timer_poll(*app);
  // Even signed out, the first pass ends in the same 60-second sleep.
  ASSERT_TRUE(asleep());
  next_pass();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(timer().running->title, "Old entry");
  // Creating the item does not count as a set, so zero means no pass rebuilt the menu.
  EXPECT_EQ(tray()->menu_sets(), 0u);
}

TEST_F(TimerPoll, ReadsTheRunningEntryFromAnOkReply) {
  begin();
  struct Case {
    const char* body;
    std::optional<std::string> title;  // none: nothing runs afterwards
    std::uint64_t elapsed = 0;
    // Whether the menu is set anew; it is not when only the start moves and the title stays.
    bool rebuilt = true;
  };
  // A null timer stops the running entry. Descriptions are trimmed, non-breaking and ideographic
  // spaces included; blank, missing or non-string ones read "No description". Extra fields such as
  // project are ignored. The largest 64-bit elapsedSec still parses but falls back to a start of
  // now, hence 0.
  const Case cases[] = {
      {R"({"timer":null})", std::nullopt},
      {R"({"timer":{"description":" \t\u00a0\u3000 ","elapsedSec":5}})", "No description", 5},
      {R"({"timer":{"description":"  Write tests \n","elapsedSec":5,"project":{"name":"x"}}})", "Write tests", 5},
      {R"({"timer":{"elapsedSec":7}})", "No description", 7},
      {R"({"timer":{"description":42,"elapsedSec":7}})", "No description", 7},
      {R"({"timer":{"description":"Old entry","elapsedSec":30}})", "Old entry", 30, false},
      {R"({"timer":{"description":"Long ago","elapsedSec":18446744073709551615}})", "Long ago", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    set_timer(running_and_next());
    reply(200, c.body);
    std::size_t sets = tray()->menu_sets();
    next_pass();
    TimerState after = timer();
    ASSERT_EQ(after.running.has_value(), c.title.has_value());
    if (c.title) {
      EXPECT_EQ(after.running->title, *c.title);
      EXPECT_EQ(elapsed(), c.elapsed);
    } else {
      // With nothing running, the first row offers the entry to continue, which the poll left
      // alone.
      EXPECT_EQ(first_row(), "Continue \u201CDesign review\u201D");
    }
    ASSERT_TRUE(after.next) << "the poll never touches the entry to continue";
    EXPECT_EQ(after.next->title, "Design review");
    // One menu set when the label changes, none when only the start moves.
    EXPECT_EQ(tray()->menu_sets() - sets, c.rebuilt ? 1u : 0u);
  }
}

TEST_F(TimerPoll, RepliesOfTheWrongShapeChangeNothing) {
  begin();
  // Negative, fractional or exponent-form counts, a quoted count, a missing count, one past the
  // 64-bit range, a timer that is neither null nor an object, a missing timer key, a top-level
  // array, an empty body and non-JSON are all rejected whole.
  const char* bodies[] = {
      R"({"timer":{"description":"New","elapsedSec":-1}})",
      R"({"timer":{"description":"New","elapsedSec":5.0}})",
      R"({"timer":{"description":"New","elapsedSec":5e0}})",
      R"({"timer":{"description":"New","elapsedSec":"5"}})",
      R"({"timer":{"description":"New"}})",
      R"({"timer":{"description":"New","elapsedSec":18446744073709551616}})",
      R"({"timer":"New"})",
      R"({"timer":5})",
      R"({"entry":null})",
      R"([{"timer":null}])",
      "",
      "not json",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    TimerState before = running_and_next();
    set_timer(before);
    reply(200, body);
    std::size_t sets = tray()->menu_sets();
    next_pass();
    TimerState after = timer();
    ASSERT_TRUE(after.running);
    EXPECT_EQ(after.running->title, "Old entry");
    // Even the start is unchanged, so no part of a rejected reply is applied.
    EXPECT_EQ(after.running->started_at, before.running->started_at);
    EXPECT_TRUE(after.next);
    EXPECT_EQ(tray()->menu_sets(), sets);
  }
}

TEST_F(TimerPoll, FailedRepliesClearOnlyWhenTheSessionHasEnded) {
  begin();
  struct Case {
    int status;
    const char* body;
    bool signs_out;
    // Whether an entry runs before the reply; the last case starts from an empty state.
    bool from_running = true;
  };
  // Only a 401 whose code is SESSION_EXPIRED or UNAUTHENTICATED ends the session; a 401 with
  // another code, a 500 and a redirect keep everything.
  const Case cases[] = {
      {500, R"({"code":"INTERNAL_ERROR"})", false},
      {302, "", false},
      {401, R"({"code":"FORBIDDEN"})", false},
      {401, R"({"code":"SESSION_EXPIRED"})", true},
      {401, R"({"code":"UNAUTHENTICATED"})", true},
      // Nothing to clear, so the label stays "Start a timer": the menu must still turn to sign-in.
      {401, R"({"code":"SESSION_EXPIRED"})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + (c.from_running ? " while running" : " with nothing running"));
    // Signs in again before each case, since a case that signs out leaves the session ended.
    ASSERT_TRUE(quorvel::store_session_token(state().session, "tok"));
    set_timer(c.from_running ? running_and_next() : TimerState{});
    reply(c.status, c.body);
    std::size_t sets = tray()->menu_sets();
    next_pass();
    TimerState after = timer();
    EXPECT_EQ(quorvel::is_signed_in(state().session), !c.signs_out);
    // Ending the session clears both the running entry and the one to continue.
    EXPECT_EQ(after.running.has_value(), c.from_running && !c.signs_out);
    EXPECT_EQ(after.next.has_value(), c.from_running && !c.signs_out);
    // One rebuild exactly when the session ends, even with nothing to clear.
    EXPECT_EQ(tray()->menu_sets() - sets, c.signs_out ? 1u : 0u);
    if (c.signs_out) {
      EXPECT_EQ(tray()->menu().items.at(0).id, "sign-in");
      EXPECT_EQ(first_row(), "Sign in to Quorvel\u2026");
    }
  }
}

TEST_F(TimerPoll, TheSameEntryAgainSetsTheStartAgainWithoutARebuild) {
  // Scripted before begin, so the very first pass already reports this entry.
  reply(200, R"({"timer":{"description":"Focus","elapsedSec":10}})");
  begin();
  // The one set comes from the first pass changing the label from "Start a timer".
  EXPECT_EQ(tray()->menu_sets(), 1u);
  EXPECT_EQ(elapsed(), 10u);

  // Worked: the clock moved 60 s but the service again says 10 s, so the start moves 60 s later
  // and the elapsed time stays 10 instead of 70.
  next_pass();
  EXPECT_EQ(elapsed(), 10u) << "the start follows the service, not the local clock";
  EXPECT_EQ(tray()->menu_sets(), 1u);
  EXPECT_EQ(first_row(), "Stop \u201CFocus\u201D");
}

TEST_F(TimerPoll, AReportDuringTheCallIsComparedWithTheLabelFromBefore) {
  begin();
  auto gate = std::make_shared<quorvel::testing::Gate>();
  // The gate holds the reply at the server until opened, so the test can act while the poll's
  // request is outstanding.
  server.reply(kTimerPath, ScriptedReply{.status = 500, .body = "{}", .hold = gate});
  std::size_t sets = tray()->menu_sets();
  platform->advance(60s);
  // The pass is now waiting on its call.
  ASSERT_TRUE(gate->wait_until_reached());
  // No lock is held across the call: the page's report lands in the middle of it.
  {
    auto timer = state().timer.lock();
    // Taking the lock here succeeds only because the poll holds none while its call is
    // outstanding.
    quorvel::set_running_timer(*timer, RunningReport{"Other", 3}, now());
  }
  // The held 500 changes no state, yet the label now differs from the one the poll saw before its
  // call, so the menu is set once.
  gate->open();
  ASSERT_TRUE(asleep());
  EXPECT_EQ(timer().running->title, "Other");
  EXPECT_EQ(tray()->menu_sets() - sets, 1u);
  EXPECT_EQ(first_row(), "Stop \u201COther\u201D");
}

TEST_F(TimerPoll, ATransportFailureKeepsWhatTheItemShows) {
  begin();
  set_timer(running_and_next());
  std::size_t sets = tray()->menu_sets();
  // With the server stopped the request fails without any status.
  server.stop();
  next_pass();
  EXPECT_EQ(timer().running->title, "Old entry");
  EXPECT_TRUE(quorvel::is_signed_in(state().session));
  // A transport failure neither signs out nor rebuilds the menu.
  EXPECT_EQ(tray()->menu_sets(), sets);
}

}  // namespace
