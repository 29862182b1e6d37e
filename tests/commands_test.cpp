// The page's commands through the shell's invoke path, on the in-memory backend against an
// in-process HTTPS service.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/core/updater.h"
#include "shell/testing/test_backend.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "shell/testing/test_updater.h"
#include "src/api/http_client.h"
#include "src/api/session.h"
#include "src/app/run.h"
#include "src/panel/panel_window.h"
#include "src/shared/app_state.h"
#include "src/shortcuts/shortcuts.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"
#include "tests/support/app_launch.h"
#include "tests/support/https_server.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::HttpsServer;
using quorvel::testing::ScriptedReply;

// The keychain service under which the session token is kept; start() preloads a token there, and
// cases check whether it remains.
constexpr const char* kServiceName = "com.quorvel.desktop.test";

// The outcome of one invoke: ok tells resolved from rejected, and payload holds the JSON text or
// the rejection text. The defaulted == and the << below let EXPECT_EQ compare and print answers.
struct Answer {
  bool ok = false;
  std::string payload;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "resolved " : "rejected ") << answer.payload;
}

// Serialises compactly, so command arguments arrive as the page would send them.
std::string args(const nlohmann::json& value) { return value.dump(); }

Answer resolved(std::string json) { return {true, std::move(json)}; }
Answer rejected(std::string text) { return {false, std::move(text)}; }

class Commands : public ::testing::Test {
 protected:
  // The app as the run and setup steps leave it, against the test server: the product's own
  // assembly on the in-memory backend, with the plugins the tests look into.
  void start(std::optional<std::string> token = std::nullopt) {
    // Swaps the backend's plugin factories for the fixture's own test objects, so cases can
    // prepare them before launch and inspect them afterwards.
    shell::Backend backend = shell::testing::test_backend(platform);
    backend.key_value_store = [this] { return store; };
    backend.url_opener = [this] { return opener; };
    backend.login_items = [this] { return login_items; };
    backend.updater = [this] { return feed; };
    // Keeps the app's hot-key handler so the forwarder in hot_keys can reach it.
    backend.global_shortcuts = [this](shell::GlobalShortcuts::Handler handler) {
      hot_key_handler = std::move(handler);
      return hot_keys;
    };
    auto client = quorvel::HttpClient::create({.time_limit = 5s, .root_certificates = server.ca_pem()});
    ASSERT_TRUE(client) << client.error();
    // The connection factory copies the client into the lambda and always points the app at the
    // recording server.
    shell::AppBuilder builder = quorvel::app_builder(backend, [this, client = *client] {
      return shell::Result<quorvel::ServiceConnection>(quorvel::ServiceConnection{server.base_url(), client});
    });
    // The version set here is the one the config command reports.
    shell::AppContext context = quorvel::testing::context_with_hidden_panel(kServiceName, "1.2.3");
    context.updater = {.endpoints = {"https://updates.test/latest.json"}, .pubkey = "cHVia2V5"};
    context.windows.front().width = 480;
    context.windows.front().height = 320;
    // A token preloaded in the keychain makes the app launch signed in; without one it launches
    // signed out.
    if (token) platform->secrets.items[{kServiceName, "session"}] = *token;
    auto built = quorvel::testing::build_and_launch(builder, std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    // The timer poll's first pass goes out at once; the cases begin once it sleeps.
    ASSERT_TRUE(platform->run_until([&] {
      // The timer poll is sleeping once some deadline lies exactly 60 seconds from the current
      // instant.
      auto deadlines = platform->manual().deadlines();
      return std::ranges::find(deadlines, platform->manual().now() + 60s) != deadlines.end();
    }));
    // Drops the launch's requests, so each case sees only what its own commands send.
    server.forget_requests();
  }

  // Sends one call as the page would and pumps the platform until it is answered.
  Answer invoke(std::string command, std::string args = "{}") {
    // The answer and its mutex are shared with the reply, which may run on another thread and
    // outlive this frame.
    auto answer = std::make_shared<std::optional<Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    app->handle_invoke({std::move(command), std::move(args), "panel", true,
                        shell::Reply([answer, mutex](bool ok, std::string payload) {
                          std::lock_guard lock(*mutex);
                          *answer = Answer{ok, std::move(payload)};
                        })});
    // Pumps the platform until the reply has run. If it never does, the EXPECT below records the
    // failure and "no answer" comes back as a rejection.
    bool answered = platform->run_until([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    EXPECT_TRUE(answered);
    std::lock_guard lock(*mutex);
    return answer->value_or(Answer{false, "no answer"});
  }

  quorvel::AppState& state() { return app->state<quorvel::AppState>(); }
  bool signed_in() { return quorvel::is_signed_in(state().session); }
  quorvel::TimerState timer() { return *state().timer.lock(); }
  // Sets the timer directly without a command, so no menu rebuild follows. The running entry
  // started 5 seconds ago, and the next report has project "Project".
  void set_timer(std::string running, std::string next) {
    auto timer = state().timer.lock();
    timer->running = quorvel::ActiveTimer{std::move(running), platform->runtime().now() - 5s};
    timer->next = quorvel::NextReport{std::move(next), "Project"};
  }
  // Counts the tray menu replacements; cases compare it before and after a command to see whether
  // the menu was rebuilt.
  std::size_t menu_sets() { return platform->test_tray(quorvel::kTrayId)->menu_sets(); }
  shell::testing::TestNativeWindow& panel_window() { return *platform->test_window("panel")->native().backend; }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::testing::MemoryKeyValueStore> store = std::make_shared<shell::testing::MemoryKeyValueStore>();
  std::shared_ptr<shell::testing::TestUrlOpener> opener = std::make_shared<shell::testing::TestUrlOpener>();
  std::shared_ptr<shell::testing::TestLoginItems> login_items = std::make_shared<shell::testing::TestLoginItems>();
  std::shared_ptr<shell::testing::TestUpdater> feed = std::make_shared<shell::testing::TestUpdater>();
  // Made before the app, so that a case can prepare it; presses go to the run step's handler.
  shell::GlobalShortcuts::Handler hot_key_handler;
  // The forwarder reads hot_key_handler at each press, so presses reach the handler that start()
  // stores later. Before that they are dropped.
  std::shared_ptr<shell::testing::TestGlobalShortcuts> hot_keys = std::make_shared<shell::testing::TestGlobalShortcuts>(
      [this](const shell::App& app, const shell::HotKey& key, shell::HotKeyState state) {
        if (hot_key_handler) hot_key_handler(app, key, state);
      });
  // No kept connections, so that stopping the server never waits for an idle one.
  HttpsServer server{HttpsServer::Options{.keep_alive = 0s}};
  std::optional<shell::App> app;
};

}  // namespace

TEST_F(Commands, ArgumentErrorsRejectBeforeAnythingRuns) {
  // Signed in with a timer set, so a command that slipped past argument checking would visibly
  // change the session, timer, menu, panel or login items.
  start("token");
  set_timer("Running", "Next");
  struct Case {
    const char* command;
    const char* args;
    const char* argument;  // the one named in the error
  };
  // Among the rejections: elapsedSec must be a non-negative integer, a next report needs a string
  // title and a string project, each drawn area needs a radius, kind is lowercase open or toggle,
  // and enabled must be a boolean, with null refused.
  const Case cases[] = {
      {"api_request", R"({"path":"/api/settings"})", "method"},
      {"api_request", R"({"method":7,"path":"/api/settings"})", "method"},
      {"api_request", R"({"method":"GET"})", "path"},
      {"api_request", R"({"method":"GET","path":null})", "path"},
      {"api_request", R"({"method":"POST","path":"/api/settings","body":{"a":1}})", "body"},
      {"api_request", "[]", "method"},
      {"open_url", "{}", "url"},
      {"open_url", R"({"url":42})", "url"},
      {"timer_changed", R"({"running":{"title":"A","elapsedSec":-1}})", "running"},
      {"timer_changed", R"({"running":{"title":"A","elapsedSec":1.5}})", "running"},
      {"timer_changed", R"({"running":{"title":"A","elapsedSec":"60"}})", "running"},
      {"timer_changed", R"({"running":{"title":"A"}})", "running"},
      {"timer_changed", R"({"running":{"elapsedSec":3}})", "running"},
      {"timer_changed", R"({"running":"A"})", "running"},
      {"timer_changed", R"({"running":null,"next":{"project":"P"}})", "next"},
      {"timer_changed", R"({"running":null,"next":{"title":"N","project":5}})", "next"},
      {"resize_panel", R"({"width":"400","height":300})", "width"},
      {"resize_panel", R"({"width":400})", "height"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":{"x":0}})", "drawn"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":[{"x":0,"y":0,"width":10,"height":10}]})", "drawn"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":[{"x":0,"y":0,"width":"10","height":10,"radius":0}]})",
       "drawn"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":[7]})", "drawn"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":[],"drawnFrom":"middle"})", "drawnFrom"},
      {"resize_panel", R"({"width":400,"height":300,"drawn":[],"drawnFrom":1})", "drawnFrom"},
      {"set_shortcut", R"({"accelerator":"Control+Alt+J"})", "kind"},
      {"set_shortcut", R"({"kind":"close","accelerator":"Control+Alt+J"})", "kind"},
      {"set_shortcut", R"({"kind":"Open","accelerator":"Control+Alt+J"})", "kind"},
      {"set_shortcut", R"({"kind":"open","accelerator":["Control","J"]})", "accelerator"},
      {"set_launch_at_login", "{}", "enabled"},
      {"set_launch_at_login", R"({"enabled":"yes"})", "enabled"},
      {"set_launch_at_login", R"({"enabled":null})", "enabled"},
  };
  // Snapshots taken before the loop; after it, the same values must still hold.
  std::size_t menus = menu_sets();
  objc::Size panel_size = panel_window().size;
  std::vector<std::string> login_item_calls = login_items->calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Answer answer = invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    // Each rejection names the argument and the command and then gives a reason that is not empty.
    std::string prefix = std::string("invalid args `") + c.argument + "` for command `" + c.command + "`: ";
    EXPECT_EQ(answer.payload.substr(0, prefix.size()), prefix) << answer.payload;
    EXPECT_GT(answer.payload.size(), prefix.size());
  }
  // The reader's reason follows the shell's text.
  EXPECT_EQ(invoke("timer_changed", R"({"running":{"title":"A","elapsedSec":1.5}})"),
            rejected("invalid args `running` for command `timer_changed`: invalid type: floating point `1.5`, "
                     "expected u64 for field `elapsedSec`"));
  EXPECT_EQ(invoke("set_launch_at_login", "{}"),
            rejected("invalid args `enabled` for command `set_launch_at_login`: missing required key `enabled`"));

  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(login_items->calls, login_item_calls);
  EXPECT_EQ(menu_sets(), menus);
  EXPECT_EQ(timer().running->title, "Running");
  EXPECT_EQ(timer().next->title, "Next");
  EXPECT_EQ(panel_window().size, panel_size);
  EXPECT_TRUE(signed_in());
}

TEST_F(Commands, ConfigGivesOriginThenVersion) {
  start();
  // origin comes before version in the reply.
  EXPECT_EQ(invoke("config"), resolved(R"({"origin":")" + server.base_url() + R"(","version":"1.2.3"})"));
  // Unknown keys are ignored.
  EXPECT_EQ(invoke("config", R"({"extra":true})").ok, true);
}

TEST_F(Commands, OpenUrlOpensOnlyPagesOfTheService) {
  start();
  const std::string base = server.base_url();
  struct Case {
    std::string url;
    bool opens;
  };
  // Accepted: the origin exactly, or followed by "/". Refused: a longer host, an added port or any
  // other character after the origin, the origin buried in another site's query, an empty string,
  // and URLs holding a newline, space, NUL, tab, DEL, NEL, no-break space or line separator. A
  // non-ASCII letter and a percent escape are accepted.
  const Case cases[] = {
      {base, true},
      {base + "/", true},
      {base + "/app?view=week#today", true},
      {base + ".evil.example/", false},
      {base + ":8443/app", false},
      {base + "0/app", false},
      {base + "x", false},
      {"https://evil.example/?" + base + "/", false},
      {"", false},
      {base + "/\n--help", false},
      {base + "/app view", false},
      {base + std::string("/\0x", 3), false},
      {base + "/\t", false},
      {base + "/\x7F", false},
      {base + "/\u0085", false},
      {base + "/\u00A0", false},
      {base + "/\u2028", false},
      {base + "/caf\u00E9?q=%20", true},
  };
  std::vector<std::string> expected_opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Answer answer = invoke("open_url", args({{"url", c.url}}));
    if (c.opens) {
      EXPECT_EQ(answer, resolved("null"));
      expected_opened.push_back(c.url);
    } else {
      // The rejection repeats the refused URL after a fixed prefix.
      EXPECT_EQ(answer, rejected("Not a Quorvel page: " + c.url));
    }
  }
  EXPECT_EQ(opener->opened(), expected_opened);

  // A failing opener's text is passed to the page as the rejection.
  opener->fail_with = "no browser";
  EXPECT_EQ(invoke("open_url", args({{"url", base + "/app"}})), rejected("no browser"));
}

TEST_F(Commands, ApiRequestRefusesNativeSignInPathsAndSendsNothing) {
  start("token");
  // Refused whether a query follows or the path ends at the desktop prefix's "/".
  for (std::string path : {"/api/auth/desktop/start", "/api/auth/desktop/exchange?x=1", "/api/auth/desktop/",
                           // The same routes once the URL rules have resolved "." and dropped the fragment.
                           "/api/auth/./desktop/start", "/api/./auth/desktop/cancel#x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(invoke("api_request", args({{"method", "POST"}, {"path", path}})),
              rejected("Native sign-in commands only"));
  }
  EXPECT_TRUE(server.requests().empty());

  // Without the final "/" it is another path, and the pipeline sends it.
  server.reply("/api/auth/desktop", {404, R"({"code":"NOT_FOUND"})"});
  // A null body is accepted, and the reply puts status before body, with the body as a JSON
  // string.
  EXPECT_EQ(invoke("api_request", args({{"method", "GET"}, {"path", "/api/auth/desktop"}, {"body", nullptr}})),
            resolved(R"({"status":404,"body":"{\"code\":\"NOT_FOUND\"}"})"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/auth/desktop");
}

TEST_F(Commands, ApiRequestPassesGuardFailuresOn) {
  start();
  // The guard's text comes back as the rejection, and nothing is sent for either call.
  EXPECT_EQ(invoke("api_request", args({{"method", "GET"}, {"path", "/api/a%2Fb"}})),
            rejected("Not a Quorvel API path: /api/a%2Fb"));
  EXPECT_EQ(invoke("api_request", args({{"method", "PUT"}, {"path", "/api/settings"}})),
            rejected("Not a method the panel uses: PUT"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Commands, ApiRequestSendsMethodPathAndBodyAndRepliesStatusThenBody) {
  start("token");
  server.reply("/api/time-entries/timer/start", {201, R"({"id":"e1","running":true})"});
  // The body string is sent verbatim, the unknown argument is ignored, and the keychain token goes
  // out as a bearer header.
  Answer answer = invoke("api_request", args({{"method", "POST"},
                                              {"path", "/api/time-entries/timer/start"},
                                              {"body", R"({"stopRunning":true})"},
                                              {"unknown", 1}}));
  EXPECT_EQ(answer, resolved(R"({"status":201,"body":"{\"id\":\"e1\",\"running\":true}"})"));
  ASSERT_EQ(server.requests().size(), 1u);
  const quorvel::testing::RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"stopRunning":true})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer token");
}

TEST_F(Commands, LogoutWhileSignedInClearsSessionAndTimerAndRebuildsTheMenu) {
  start("token");
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  // Even a failing logout signs the app out: the session and the keychain item are gone, the timer
  // is cleared, the menu is rebuilt once and starts with sign-in.
  server.reply("/api/auth/logout", {500, R"({"code":"SERVICE_UNAVAILABLE"})"});
  EXPECT_EQ(invoke("api_request", args({{"method", "POST"}, {"path", "/api/auth/logout"}})),
            resolved(R"({"status":500,"body":"{\"code\":\"SERVICE_UNAVAILABLE\"}"})"));
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(platform->secrets.items.contains({kServiceName, "session"}));
  EXPECT_FALSE(timer().running);
  EXPECT_FALSE(timer().next);
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(platform->test_tray(quorvel::kTrayId)->menu().items.front().id, "sign-in");
}

TEST_F(Commands, ExpiredSessionOnAnyRouteSignsOutLikeALogout) {
  start("token");
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  // Registered for the path without the query, which still catches the request made with one.
  server.reply("/api/time-entries", {401, R"({"code":"SESSION_EXPIRED"})"});
  EXPECT_EQ(invoke("api_request", args({{"method", "GET"}, {"path", "/api/time-entries?pageSize=50"}})).ok, true);
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(timer().running);
  EXPECT_EQ(menu_sets(), menus + 1);
}

TEST_F(Commands, CodeSignInRebuildsTheMenuAndKeepsTheTimer) {
  start();
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  // The page receives the body without the token, while the app signs in from it. The timer is
  // kept, and the rebuilt menu now starts with toggle.
  server.reply("/api/auth/otp/verify", {200, R"({"user":{"id":"u1"},"token":"fresh"})"});
  EXPECT_EQ(invoke("api_request", args({{"method", "POST"},
                                        {"path", "/api/auth/otp/verify"},
                                        {"body", R"({"email":"a@b.co","code":"123456","client":"desktop"})"}})),
            resolved(R"({"status":200,"body":"{\"user\":{\"id\":\"u1\"}}"})"));
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(timer().running->title, "Writing");
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(platform->test_tray(quorvel::kTrayId)->menu().items.front().id, "toggle");
}

TEST_F(Commands, UnchangedSignInLeavesTheMenuAlone) {
  start("token");
  std::size_t menus = menu_sets();
  // A 401 with a code other than SESSION_EXPIRED keeps the session, so the menu is not rebuilt.
  server.reply("/api/settings", {401, R"({"code":"FORBIDDEN"})"});
  EXPECT_EQ(invoke("api_request", args({{"method", "GET"}, {"path", "/api/settings"}})).ok, true);
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(menu_sets(), menus);
}

TEST_F(Commands, NetworkErrorChangesNothing) {
  start("token");
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  // With the server stopped, the call fails as NETWORK_ERROR and the session, keychain item, timer
  // and menu are all untouched.
  server.stop();
  EXPECT_EQ(invoke("api_request", args({{"method", "GET"}, {"path", "/api/time-entries/timer"}})),
            rejected("NETWORK_ERROR"));
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(platform->secrets.items.contains({kServiceName, "session"}));
  EXPECT_EQ(timer().running->title, "Writing");
  EXPECT_EQ(menu_sets(), menus);
}

// The service connection ends the local session on a logout that never reached the service,
// so the timer and the menu follow it even though the call fails.
TEST_F(Commands, LogoutThatCannotReachTheServiceStillSignsOutTheTray) {
  start("token");
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  server.stop();
  EXPECT_EQ(invoke("api_request", args({{"method", "POST"}, {"path", "/api/auth/logout"}})),
            rejected("NETWORK_ERROR"));
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(timer().running);
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(platform->test_tray(quorvel::kTrayId)->menu().items.front().id, "sign-in");
}

TEST_F(Commands, TimerChangedStoresTheReportsAndRebuildsTheMenu) {
  start("token");
  std::size_t menus = menu_sets();
  shell::Instant now = platform->runtime().now();
  // The start time is derived as now minus elapsedSec, 90 seconds back here, and a next report
  // without project has no project.
  EXPECT_EQ(invoke("timer_changed", R"({"running":{"title":"Writing","elapsedSec":90},"next":{"title":"Review"}})"),
            resolved("null"));
  ASSERT_TRUE(timer().running);
  EXPECT_EQ(timer().running->title, "Writing");
  EXPECT_EQ(timer().running->started_at, now - 90s);
  ASSERT_TRUE(timer().next);
  EXPECT_EQ(timer().next->title, "Review");
  EXPECT_EQ(timer().next->project, std::nullopt);
  EXPECT_EQ(menu_sets(), menus + 1);

  EXPECT_EQ(invoke("timer_changed", R"({"running":null,"next":{"title":"Review","project":"Website"}})"),
            resolved("null"));
  EXPECT_FALSE(timer().running);
  EXPECT_EQ(timer().next->project, "Website");

  // Both null (or absent) clear everything.
  EXPECT_EQ(invoke("timer_changed", R"({"running":null,"next":null})"), resolved("null"));
  EXPECT_FALSE(timer().running);
  EXPECT_FALSE(timer().next);
  // Each of the three calls rebuilt the menu once.
  EXPECT_EQ(menu_sets(), menus + 3);
  set_timer("Writing", "Review");
  // An empty argument object clears the timer the same way as explicit nulls.
  EXPECT_EQ(invoke("timer_changed", "{}"), resolved("null"));
  EXPECT_FALSE(timer().running);
  EXPECT_FALSE(timer().next);
}

TEST_F(Commands, HideAndResizeReachThePanel) {
  start();
  panel_window().visible = true;
  EXPECT_EQ(invoke("hide_panel"), resolved("null"));
  EXPECT_FALSE(panel_window().visible);

  // JSON integers are numbers too.
  EXPECT_EQ(invoke("resize_panel", R"({"width":400,"height":250.5})"), resolved("null"));
  EXPECT_EQ(panel_window().size, (objc::Size{400, 250.5}));
  // What the page draws reaches the window; a report without it leaves it as it was.
  const char* drawn = R"({"width":544,"height":300,"drawn":[{"x":32,"y":8,"width":480,"height":200,"radius":16}]})";
  EXPECT_EQ(invoke("resize_panel", drawn), resolved("null"));
  // Without drawnFrom the areas are measured from the top edge.
  const shell::DrawnAreas card{{{32, 8, 480, 200, 16}}, shell::DrawnAreas::Edge::top};
  EXPECT_EQ(platform->test_window("panel")->drawn, card);
  EXPECT_EQ(invoke("resize_panel", R"({"width":544,"height":320})"), resolved("null"));
  EXPECT_EQ(platform->test_window("panel")->drawn, card);
}

// The areas reach the window as the page tells them, however far outside the window they lie:
// the window cuts them to itself. Told from the bottom edge, they stay measured from it.
TEST_F(Commands, DrawnAreasReachThePanelAndTooManyAreRefusedAloneTheSizeStillApplies) {
  start();
  using Edge = shell::DrawnAreas::Edge;
  // Builds a JSON array of count copies of record.
  auto repeated = [](int count, const std::string& record) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + record;
    return list + "]";
  };
  struct Case {
    std::string args;
    Answer answer;
    std::optional<shell::DrawnAreas> drawn;  // what the window holds afterwards
    objc::Size size;
  };
  // Cases run in order on one app, so the drawn areas carry over from one case to the next; the
  // refused last case expects the empty areas the case before it left. Heights of 5000 and 50 come
  // out as 1200 and 120, while the widths pass unchanged.
  const Case cases[] = {
      {R"({"width":544,"height":5000,"drawn":[{"x":32,"y":-208,"width":480,"height":200,"radius":16}],)"
       R"("drawnFrom":"bottom"})",
       resolved("null"), shell::DrawnAreas{{{32, -208, 480, 200, 16}}, Edge::bottom}, {544, 1200}},
      {R"({"width":544,"height":300,"drawn":[{"x":-1e9,"y":-1e9,"width":2e9,"height":2e9,"radius":1e9}]})",
       resolved("null"), shell::DrawnAreas{{{-1e9, -1e9, 2e9, 2e9, 1e9}}, Edge::top}, {544, 300}},
      {R"({"width":544,"height":300,"drawn":[{"x":0,"y":0,"width":65536,"height":10,"radius":0}],"drawnFrom":null})",
       resolved("null"), shell::DrawnAreas{{{0, 0, 65536, 10, 0}}, Edge::top}, {544, 300}},
      {R"({"width":480,"height":600,"drawn":)" + repeated(16, R"({"x":0,"y":0,"width":480,"height":65536,"radius":240})") +
           "}",
       resolved("null"), shell::DrawnAreas{std::vector<shell::RoundedRect>(16, {0, 0, 480, 65536, 240}), Edge::top},
       {480, 600}},
      // Nothing drawn: an empty shape, not the whole window.
      {R"({"width":544,"height":300,"drawn":[],"drawnFrom":"top"})", resolved("null"), shell::DrawnAreas{}, {544, 300}},
      // Too many: the size applies, the window keeps the areas it had.
      {R"({"width":700,"height":50,"drawn":)" + repeated(17, R"({"x":0,"y":0,"width":9,"height":9,"radius":0})") +
           R"(,"drawnFrom":"bottom"})",
       rejected("invalid args `drawn` for command `resize_panel`: more than 16 areas"), shell::DrawnAreas{}, {700, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 200));
    EXPECT_EQ(invoke("resize_panel", c.args), c.answer);
    EXPECT_EQ(platform->test_window("panel")->drawn, c.drawn);
    EXPECT_EQ(panel_window().size, c.size);
  }
}

TEST_F(Commands, PreferencesAndShortcutChanges) {
  start();
  // The defaults: open on Control+Alt+K, toggle on Control+Alt+S, launch at login off.
  EXPECT_EQ(invoke("preferences"),
            resolved(R"({"openShortcut":"Control+Alt+K","toggleShortcut":"Control+Alt+S","launchAtLogin":false,"conflicts":[],)"
                     R"("unbound":[]})"));
  // Without an accelerator the toggle shortcut is unbound, which frees Control+Alt+S for open on
  // the next line.
  EXPECT_EQ(invoke("set_shortcut", R"({"kind":"toggle"})"), resolved("null"));
  EXPECT_EQ(invoke("set_shortcut", R"({"kind":"open","accelerator":"Control+Alt+S"})"), resolved("null"));
  // Open now holds Control+Alt+S, so toggle cannot take it.
  EXPECT_EQ(invoke("set_shortcut", R"({"kind":"toggle","accelerator":"Control+Alt+S"})"),
            rejected("The other shortcut uses these keys."));
  login_items->enabled = true;
  EXPECT_EQ(invoke("preferences"),
            resolved(R"({"openShortcut":"Control+Alt+S","toggleShortcut":null,"launchAtLogin":true,"conflicts":[],)"
                     R"("unbound":[]})"));
  // With this desktop bind recorded for Control+Alt+S, the preferences list open as unbound.
  hot_keys->desktop_binds = {{"Control+Alt+S", {std::nullopt}}};
  EXPECT_EQ(invoke("preferences"),
            resolved(R"({"openShortcut":"Control+Alt+S","toggleShortcut":null,"launchAtLogin":true,"conflicts":[],)"
                     R"("unbound":["open"]})"));
}

// The change is made at once; its reply waits, without holding the loop, until the desktop has
// answered (the page then asks what it bound), or until the limit on the app's clock.
TEST_F(Commands, AShortcutChangeRepliesOnceTheDesktopAnswered) {
  start();
  // Each round uses its own accelerator so the saved value shows which round wrote it.
  for (bool desktop_answers : {true, false}) {
    SCOPED_TRACE(desktop_answers ? "the desktop answers" : "the limit passes");
    hot_keys->holds_answers = true;
    std::optional<Answer> reply;
    app->handle_invoke({"set_shortcut", desktop_answers ? R"({"kind":"open","accelerator":"Control+Alt+J"})"
                                                        : R"({"kind":"open","accelerator":"Control+Alt+H"})",
                        "panel", true, shell::Reply([&](bool ok, std::string payload) { reply = Answer{ok, payload}; })});
    // Runs everything that is ready: the preference is saved, but the reply still waits.
    platform->run_until_idle();
    EXPECT_FALSE(reply);
    // The store keeps the accelerator as JSON text, quotes included.
    EXPECT_EQ(store->store("preferences.json")->saved.at("openShortcut"),
              desktop_answers ? R"("Control+Alt+J")" : R"("Control+Alt+H")");
    if (desktop_answers) {
      hot_keys->answer_all();
    } else {
      // One millisecond short of the limit there is still no reply; the last millisecond releases
      // it.
      platform->advance(quorvel::kDesktopAnswerLimit - 1ms);
      EXPECT_FALSE(reply);
      platform->advance(1ms);
    }
    ASSERT_TRUE(platform->run_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, resolved("null"));
    // Releases anything still held, so the next round starts without pending answers.
    hot_keys->answer_all();
  }
}

TEST_F(Commands, PreferencesSayWhenTheSessionHasNoHotKeys) {
  // Set before start(), since the app asks about hot keys while it launches.
  hot_keys->unavailable = true;
  start();
  // Both shortcuts are listed as conflicts, and the reason is added under shortcutsUnavailable.
  EXPECT_EQ(invoke("preferences"),
            resolved(R"({"openShortcut":"Control+Alt+K","toggleShortcut":"Control+Alt+S","launchAtLogin":false,)"
                     R"("conflicts":["open","toggle"],"unbound":[],)"
                     R"("shortcutsUnavailable":"Global hot keys are not available in this Wayland session."})"));
  // A change is then rejected with the same reason.
  EXPECT_EQ(invoke("set_shortcut", R"({"kind":"open","accelerator":"Control+Alt+J"})"),
            rejected("Global hot keys are not available in this Wayland session."));
}

TEST_F(Commands, LaunchAtLoginRebuildsTheMenuEvenWhenItFails) {
  start();
  std::size_t menus = menu_sets();
  EXPECT_EQ(invoke("set_launch_at_login", R"({"enabled":true})"), resolved("null"));
  EXPECT_TRUE(login_items->enabled);
  EXPECT_EQ(menu_sets(), menus + 1);

  login_items->fail_disable = "cannot remove the autostart entry";
  // The rejection carries the login-items failure text, and the menu is rebuilt anyway.
  EXPECT_EQ(invoke("set_launch_at_login", R"({"enabled":false})"), rejected("cannot remove the autostart entry"));
  EXPECT_EQ(menu_sets(), menus + 2);
}

TEST_F(Commands, UpdateCheckRepliesItsOutcomeAndRestartOnlyWhenReady) {
  start();
  // Nothing stored yet.
  EXPECT_EQ(invoke("restart_to_update"), resolved("null"));
  EXPECT_FALSE(platform->restarted);

  std::size_t menus = menu_sets();
  feed->fail_check = "Could not connect to updates.test";
  // A failed check resolves, not rejects, with its reason, and the menu is rebuilt.
  EXPECT_EQ(invoke("check_for_updates"), resolved(R"({"kind":"failed","reason":"Could not connect to updates.test"})"));
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_EQ(invoke("restart_to_update"), resolved("null"));

  feed->fail_check.reset();
  feed->offer(std::nullopt);
  EXPECT_EQ(invoke("check_for_updates"), resolved(R"({"kind":"current"})"));
  EXPECT_EQ(invoke("restart_to_update"), resolved("null"));
  EXPECT_FALSE(platform->restarted);

  feed->offer("1.3.0");
  EXPECT_EQ(invoke("check_for_updates"), resolved(R"({"kind":"ready","version":"1.3.0"})"));
  // Once an update is ready, restart reaches the test platform, which throws out of the pump.
  EXPECT_THROW(invoke("restart_to_update"), shell::testing::RestartRequested);
}

TEST_F(Commands, GoogleSignInCommandsRunTheBrowserSignIn) {
  start();
  // Before any start, finish is rejected and cancel resolves, neither calling the service.
  EXPECT_EQ(invoke("finish_google_sign_in"), rejected("DESKTOP_SIGN_IN_CANCELLED"));
  EXPECT_EQ(invoke("cancel_google_sign_in"), resolved("null"));
  EXPECT_TRUE(server.requests().empty());

  // A start reply without expiresIn is accepted.
  server.reply("/api/auth/desktop/start", {200, R"({"id":"attempt-1","secret":"s3cret","code":"WXYZ-2345"})"});
  EXPECT_EQ(invoke("start_google_sign_in"), resolved(R"({"code":"WXYZ-2345"})"));
  EXPECT_EQ(opener->opened(),
            std::vector<std::string>{server.base_url() + "/api/auth/oauth/google?desktopAttempt=attempt-1"});

  std::size_t menus = menu_sets();
  server.reply("/api/auth/desktop/exchange", {200, R"({"status":"signed-in","token":"from-browser"})"});
  // The finish signs in, rebuilds the menu and shows the panel through the product's own hooks.
  EXPECT_EQ(invoke("finish_google_sign_in"), resolved("null"));
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(menu_sets(), menus + 1);
  EXPECT_TRUE(panel_window().visible);

  // A cancel with nothing pending makes no service call.
  server.forget_requests();
  EXPECT_EQ(invoke("cancel_google_sign_in"), resolved("null"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Commands, UnknownNamesAreTheShellsToReject) {
  start("token");
  set_timer("Writing", "Review");
  std::size_t menus = menu_sets();
  // Names that differ from real commands only by case, a trailing space or punctuation, the empty
  // name and plugin_event are all rejected with the shell's own error, and none of them changes
  // the session, timer, menu or opener.
  for (std::string name : {"quit", "Config", "config ", "open_urls", "api-request", "", "plugin_event"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke(name, R"({"url":"x"})"), rejected(shell::unknown_command_error(name)));
  }
  EXPECT_EQ(menu_sets(), menus);
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(timer().running->title, "Writing");
  EXPECT_TRUE(opener->opened().empty());
}
