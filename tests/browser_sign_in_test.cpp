// The browser sign-in: start, the polling exchange and cancel, against a recording HTTPS
// server, with the manual clock for the 2-second polls and the 5-minute age.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/testing/test_plugins.h"
#include "src/api/session.h"
#include "src/browser_sign_in/browser_sign_in.h"
#include "src/shared/app_state.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace {

using nlohmann::json;
using quorvel::testing::Gate;
using quorvel::testing::HttpsServer;
using quorvel::testing::ScriptedReply;
using quorvel::testing::Spawned;
using namespace std::chrono_literals;

// The four service paths the sign-in calls. SetUp answers cancel and logout with an empty object
// however often they are called, while each case scripts start and exchange replies one at a time
// with reply_once.
constexpr const char* kStart = "/api/auth/desktop/start";
constexpr const char* kExchange = "/api/auth/desktop/exchange";
constexpr const char* kCancel = "/api/auth/desktop/cancel";
constexpr const char* kLogout = "/api/auth/logout";
// The keychain service and account under which the session token is kept; stored() looks this pair
// up in the test platform's secrets.
const std::pair<std::string, std::string> kItem{"app.quorvel.companion", "session"};

// Builds 42 's' characters followed by the last decimal digit of n, 43 characters in all. n = 1
// and n = 11 give the same secret, which is harmless while cases use attempts 1 and 2 only.
std::string attempt_secret(int n) { return std::string(42, 's') + std::to_string(n % 10); }

// The body of a successful start reply: id "attempt-n", the secret above, the matching code
// "CODE-n" and an expiry of 300 seconds, serialised compactly.
ScriptedReply started(int n) {
  return {.body = json{{"id", "attempt-" + std::to_string(n)}, {"secret", attempt_secret(n)},
                       {"code", "CODE-" + std::to_string(n)}, {"expiresIn", 300}}
                      .dump()};
}
ScriptedReply exchange_pending() { return {.body = R"({"status":"pending"})"}; }
// A finished exchange carrying the given token, which may be empty (see AnEmptyTokenIsKeptAsItIs).
ScriptedReply exchange_signed_in(std::string token) {
  return {.body = json{{"status", "signed-in"}, {"token", token}}.dump()};
}

// Each case gets a fresh app, state and recording server. The browser opener and keychain are the
// test platform's, so cases can make them fail and read what they received.
class BrowserSignIn : public ::testing::Test {
 protected:
  // Builds the app with only the URL opener plugin, then an AppState that talks to the recording
  // server through a client trusting its CA, with a 5-second limit, and keeps the token through
  // the platform's keychain under kItem.
  void SetUp() override {
    shell::AppBuilder builder(platform);
    builder.plugin<shell::UrlOpener>(opener);
    auto built = builder.build(shell::AppContext{});
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);

    auto client = quorvel::HttpClient::create({.time_limit = 5s, .root_certificates = server.ca_pem()});
    ASSERT_TRUE(client);
    state = std::make_unique<quorvel::AppState>(
        server.base_url(), "Quorvel/1.0.0 (Macintosh; macOS unknown)", *client,
        std::make_unique<quorvel::KeychainStore>(platform->secrets, kItem.first, kItem.second), std::nullopt);

    // Starts from the product's own hooks and replaces only the tray refresh and the panel show.
    // Both then record into effects, so a case can check which ran and in what order.
    hooks = quorvel::default_sign_in_hooks(*app);
    hooks.refresh_tray_menu = [this] { effects.push_back("refresh"); };
    hooks.show_panel_on_main_thread = [this] { effects.push_back("show"); };
    // reply rather than reply_once, so any number of cancels and logouts are answered.
    server.reply(kCancel, {.body = "{}"});
    server.reply(kLogout, {.body = "{}"});
  }

  // Spawns the start on the test platform without running it, so a case can interleave it with
  // other work. start() below runs it to the end.
  Spawned<shell::Result<quorvel::MatchingCode>> start_task() {
    return {*platform, quorvel::start_google_sign_in(*app, *state, hooks)};
  }
  // finish() yields an empty optional when the task did not end, so dereferencing it assumes the
  // start completed.
  shell::Result<quorvel::MatchingCode> start() { return *start_task().finish(); }
  Spawned<shell::Result<void>> finish_task() { return {*platform, quorvel::finish_google_sign_in(*app, *state, hooks)}; }
  shell::Result<void> finish() { return *finish_task().finish(); }
  // ASSERT_TRUE can only return from a void function, which is why the check sits in its own
  // helper.
  void cancel() { ASSERT_TRUE(quorvel::testing::run_task(platform_ref(), cancel_task())); }
  // Wraps the cancel so that the awaitable yields a value for run_task to check.
  asio::awaitable<bool> cancel_task() {
    co_await quorvel::cancel_pending_sign_in(state->sign_in, *state);
    co_return true;
  }
  shell::testing::TestPlatform& platform_ref() { return *platform; }

  // Copies the pending attempt out under the lock, so cases never hold the lock while the platform
  // runs.
  std::optional<quorvel::PendingSignIn> pending() { return *state->sign_in.pending.lock(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.path);
    return out;
  }
  // Looks at the test platform's secrets directly, bypassing the KeychainStore, so it shows what
  // was actually written.
  std::optional<std::string> stored() {
    auto found = platform->secrets.items.find(kItem);
    if (found == platform->secrets.items.end()) return std::nullopt;
    return found->second;
  }
  // Pumps until the finish sleeps or ends.
  void until_sleeping(Spawned<shell::Result<void>>& finishing) {
    // The finish is known to be between passes once the manual clock has at least one sleeper.
    // Ending early also stops the wait, so a finish that returns at once cannot hang the pump.
    ASSERT_TRUE(finishing.run_until([&] { return platform->manual().sleeping() > 0 || finishing.done(); }));
  }
  // The compact body expected for cancel and exchange calls: id, secret and verifier, in that
  // order.
  std::string credentials_of(int n, const std::string& verifier) {
    return json{{"id", "attempt-" + std::to_string(n)}, {"secret", attempt_secret(n)}, {"verifier", verifier}}.dump();
  }

  // Declared first, so it is destroyed last, after the state and app that send requests to it.
  HttpsServer server;
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::testing::TestUrlOpener> opener = std::make_shared<shell::testing::TestUrlOpener>();
  std::optional<shell::App> app;
  std::unique_ptr<quorvel::AppState> state;
  quorvel::SignInHooks hooks;
  std::vector<std::string> effects;
};

// ---- The pieces -------------------------------------------------------------------------------

TEST(ProofKey, TheChallengeOfTheRfcExample) {
  // The known verifier and challenge pair for the SHA-256 method: the challenge is the unpadded
  // URL-safe base64 of the verifier's SHA-256 digest.
  EXPECT_EQ(quorvel::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  quorvel::RandomBytes bytes{};
  bytes.fill(0xFB);
  std::string verifier = quorvel::unpadded_url_safe_base64(bytes);
  // 43 characters is what 32 bytes come to without padding, ceil(256 / 6).
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // 0xFB repeated gives the 6-bit groups 62 and 63. URL-safe base64 writes these as '-' and '_'
  // where the standard alphabet has '+' and '/'.
  EXPECT_NE(verifier.find('-'), std::string::npos);  // 0xFB bytes hit the URL-safe characters
}

// A string "code" in a JSON object is passed on as it stands, even when empty. Every other shape
// gives INTERNAL_ERROR: non-JSON, an empty body, an array, a missing code, or a code that is a
// number or null.
TEST(ErrorCodeFromBody, TheServicesCodeOrInternalError) {
  struct Case {
    std::string body, code;
  };
  for (const Case& c : {Case{R"({"code":"OAUTH_PROVIDER_DISABLED"})", "OAUTH_PROVIDER_DISABLED"},
                        Case{R"({"code":"","message":"x"})", ""}, Case{"<html>bad gateway</html>", "INTERNAL_ERROR"},
                        Case{"", "INTERNAL_ERROR"}, Case{R"(["code"])", "INTERNAL_ERROR"},
                        Case{R"({"message":"x"})", "INTERNAL_ERROR"}, Case{R"({"code":429})", "INTERNAL_ERROR"},
                        Case{R"({"code":null})", "INTERNAL_ERROR"}})
    EXPECT_EQ(quorvel::error_code_from_body(c.body), c.code) << c.body;
}

TEST(ReadStarted, AStrictReadOfTheThreeTexts) {
  // Key order does not matter and keys other than id, secret and code are ignored, even non-string
  // ones.
  auto read = quorvel::read_started(R"({"code":"C","extra":[1],"secret":"S","id":"I"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "I");
  EXPECT_EQ(read->secret, "S");
  EXPECT_EQ(read->code, "C");
  // A three-element array is also read, positionally, as id, secret, code.
  auto listed = quorvel::read_started(R"(["I","S","C"])");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->code, "C");
  // Duplicate keys are tolerated when they are not among the three read ones, including duplicates
  // inside nested objects.
  EXPECT_TRUE(quorvel::read_started(R"({"id":"I","secret":"S","code":"C","x":1,"x":2,"n":{"id":1,"id":2}})"));
  // Refused: a missing or non-string code, a duplicated id, arrays of the wrong length or with a
  // non-string element, non-JSON text and a bare JSON string. Each gives INTERNAL_ERROR.
  for (std::string body : {R"({"id":"I","secret":"S"})", R"({"id":"I","secret":"S","code":7})",
                           R"({"id":"I","id":"J","secret":"S","code":"C"})", R"(["I","S"])", R"(["I","S","C","D"])",
                           R"(["I","S",3])", "not json", R"("text")"}) {
    auto refused = quorvel::read_started(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), "INTERNAL_ERROR");
  }
}

TEST(SignInCredentials, CompactInTheirOrder) {
  quorvel::PendingSignIn attempt{.id = "i", .secret = "s\"", .verifier = "v"};
  std::string out = "x";
  // Appends to out rather than replacing it; the leading "x" proves that. The quote in the secret
  // comes out escaped.
  quorvel::write_sign_in_credentials(attempt, out);
  EXPECT_EQ(out, R"(x{"id":"i","secret":"s\"","verifier":"v"})");
  EXPECT_EQ(quorvel::matching_code_json({"ABC-123"}), R"({"code":"ABC-123"})");
}

// ---- Start ------------------------------------------------------------------------------------

TEST_F(BrowserSignIn, StartOpensTheBrowserAndHandsBackTheCode) {
  // reply_once queues a single answer, so a second start in this case would find no scripted start
  // reply.
  server.reply_once(kStart, started(1));
  auto code = start();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->code, "CODE-1");

  auto attempt = pending();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->id, "attempt-1");
  EXPECT_EQ(attempt->secret, attempt_secret(1));
  EXPECT_EQ(attempt->verifier.size(), 43u);
  // Nothing advances the manual clock during the start, so started_at is the instant the start
  // ran.
  EXPECT_EQ(attempt->started_at, platform->manual().now());
  // The start counts once through its own cancel, once for itself.
  EXPECT_EQ(attempt->generation, 2u);
  EXPECT_EQ(state->sign_in.generation.load(), 2u);

  auto calls = server.requests_to(kStart);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The start sends only the challenge derived from the verifier; the verifier itself goes out
  // later, with exchange and cancel.
  EXPECT_EQ(calls[0].body, R"({"challenge":")" + quorvel::pkce_challenge(attempt->verifier) + R"("})");
  // The start is sent without a bearer token.
  EXPECT_FALSE(calls[0].header("Authorization"));
  // The browser is sent to the service's Google route with the attempt id as desktopAttempt, and
  // to nothing else.
  EXPECT_EQ(opener->opened(),
            std::vector<std::string>{server.base_url() + "/api/auth/oauth/google?desktopAttempt=attempt-1"});
  EXPECT_EQ(paths(), std::vector<std::string>{kStart});  // nothing was pending, so no cancel
}

// The second start first cancels the first attempt with its full credentials and only then makes
// its own start call. Its fresh verifier replaces the old one.
TEST_F(BrowserSignIn, AStartWithdrawsThePendingAttemptBeforeItsOwnCall) {
  server.reply_once(kStart, started(1));
  server.reply_once(kStart, started(2));
  ASSERT_TRUE(start());
  std::string first_verifier = pending()->verifier;
  ASSERT_TRUE(start());
  EXPECT_EQ(paths(), (std::vector<std::string>{kStart, kCancel, kStart}));
  EXPECT_EQ(server.requests_to(kCancel)[0].body, credentials_of(1, first_verifier));
  EXPECT_EQ(pending()->id, "attempt-2");
  EXPECT_NE(pending()->verifier, first_verifier);
}

TEST_F(BrowserSignIn, OfTwoOverlappingStartsTheEarlierCancelsItsOwnAttempt) {
  // The gate holds the first start's reply until it is opened, so the second start can run to the
  // end while the first is still in flight.
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = started(1);
  held.hold = gate;
  server.reply_once(kStart, held);
  server.reply_once(kStart, started(2));

  auto earlier = start_task();
  // Waits until the first start's request has reached the server before spawning the second.
  ASSERT_TRUE(platform->run_until([&] { return server.requests_to(kStart).size() == 1; }));
  auto later = start_task();
  auto later_code = later.finish();
  // The outer check is that the task ended; the inner one is that the start succeeded.
  ASSERT_TRUE(later_code && *later_code);
  EXPECT_EQ((*later_code)->code, "CODE-2");

  // Once released, the earlier start finds a newer attempt in place. It cancels its own attempt-1
  // on the service and reports DESKTOP_SIGN_IN_CANCELLED, leaving attempt-2 pending and the
  // browser opened just once.
  gate->open();
  auto earlier_code = earlier.finish();
  ASSERT_TRUE(earlier_code);
  ASSERT_FALSE(*earlier_code);
  EXPECT_EQ(earlier_code->error(), "DESKTOP_SIGN_IN_CANCELLED");

  auto cancels = server.requests_to(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(json::parse(cancels[0].body)["id"], "attempt-1");
  EXPECT_EQ(pending()->id, "attempt-2");
  EXPECT_EQ(opener->opened().size(), 1u);
}

// The service created the attempt, but the browser could not be opened. The start cancels that
// attempt with its id, clears it locally and reports BROWSER_OPEN_FAILED rather than the opener's
// text.
TEST_F(BrowserSignIn, AFailingBrowserOpenWithdrawsTheAttempt) {
  opener->fail_with = "no browser";
  server.reply_once(kStart, started(1));
  auto code = start();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "BROWSER_OPEN_FAILED");
  EXPECT_EQ(paths(), (std::vector<std::string>{kStart, kCancel}));
  EXPECT_EQ(json::parse(server.requests_to(kCancel)[0].body)["id"], "attempt-1");
  EXPECT_FALSE(pending());
}

TEST_F(BrowserSignIn, StartFailures) {
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // An error status with a service code passes the code on. A 502 with plain text, a body without
  // code and a non-JSON body all give INTERNAL_ERROR. None of them leaves an attempt pending or
  // opens the browser.
  for (const Case& c : {Case{{.status = 403, .body = R"({"code":"OAUTH_PROVIDER_DISABLED"})"}, "OAUTH_PROVIDER_DISABLED"},
                        Case{{.status = 502, .body = "Bad gateway"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"id":"i","secret":"s"})"}, "INTERNAL_ERROR"},
                        Case{{.body = "not json"}, "INTERNAL_ERROR"}}) {
    server.reply_once(kStart, c.reply);
    auto code = start();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), c.error);
    EXPECT_FALSE(pending());
  }
  EXPECT_TRUE(opener->opened().empty());

  // Clears the recorded requests so the next check sees only what the failing start sends.
  server.forget_requests();
  // With no randomness the start fails before any request is made, and reports INTERNAL_ERROR
  // rather than the hook's text.
  hooks.random_bytes = [] { return shell::Result<quorvel::RandomBytes>(shell::fail("no entropy")); };
  auto no_random = start();
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), "INTERNAL_ERROR");
  EXPECT_TRUE(server.requests().empty());
}

// ---- Finish -----------------------------------------------------------------------------------

TEST_F(BrowserSignIn, AFinishWithoutAStartMakesNoCall) {
  // With nothing pending the finish reports DESKTOP_SIGN_IN_CANCELLED without contacting the
  // service.
  auto finished = finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "DESKTOP_SIGN_IN_CANCELLED");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BrowserSignIn, PollsEveryTwoSecondsUntilSignedIn) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  std::string verifier = pending()->verifier;
  server.reply_once(kExchange, exchange_pending());
  server.reply_once(kExchange, exchange_signed_in("tok-google"));

  auto finishing = finish_task();
  until_sleeping(finishing);
  ASSERT_EQ(server.requests_to(kExchange).size(), 1u);  // the first pass at once
  // Exactly one sleeper, waking 2 seconds after the first pass.
  EXPECT_EQ(platform->manual().deadlines(), std::vector<shell::Instant>{platform->manual().now() + 2s});
  // 1999 ms is one short of the deadline, so no second exchange goes out yet.
  platform->advance(1999ms);
  EXPECT_EQ(server.requests_to(kExchange).size(), 1u);
  // The last millisecond wakes the finish; its second pass gets the signed-in reply.
  platform->advance(1ms);
  auto finished = finishing.finish();
  ASSERT_TRUE(finished && *finished) << (finished ? finished->error() : "not ended");

  auto exchanges = server.requests_to(kExchange);
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& call : exchanges) {
    // Every pass sends the same credentials and no bearer token.
    EXPECT_EQ(call.body, credentials_of(1, verifier));
    EXPECT_FALSE(call.header("Authorization"));
  }
  // The token reaches both the in-memory session and the keychain, and the attempt is cleared. The
  // tray refresh runs before the panel is shown, and no logout is sent.
  EXPECT_EQ(quorvel::session_token(state->session), "tok-google");
  EXPECT_EQ(stored(), "tok-google");
  EXPECT_FALSE(pending());
  EXPECT_EQ(effects, (std::vector<std::string>{"refresh", "show"}));
  EXPECT_TRUE(server.requests_to(kLogout).empty());
}

// An empty token is neither refused nor treated as signed out; it is kept and stored as it came.
TEST_F(BrowserSignIn, AnEmptyTokenIsKeptAsItIs) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  server.reply_once(kExchange, exchange_signed_in(""));
  ASSERT_TRUE(finish());
  EXPECT_EQ(quorvel::session_token(state->session), "");
  EXPECT_EQ(stored(), "");
}

TEST_F(BrowserSignIn, ACancelWhileTheFinishSleepsEndsItAtTheNextPass) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  server.reply(kExchange, exchange_pending());
  auto finishing = finish_task();
  until_sleeping(finishing);
  // The cancel goes to the service at once. The sleeping finish notices it only when it wakes.
  cancel();
  platform->advance(2s);
  // After waking, the finish ends as cancelled without a second exchange, and neither hook runs.
  auto finished = finishing.finish();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*finished);
  EXPECT_EQ(finished->error(), "DESKTOP_SIGN_IN_CANCELLED");
  EXPECT_EQ(server.requests_to(kExchange).size(), 1u);
  EXPECT_EQ(server.requests_to(kCancel).size(), 1u);
  EXPECT_TRUE(effects.empty());
}

TEST_F(BrowserSignIn, AnAttemptIsPolledUpTo299SecondsOfAge) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  const shell::Instant started_at = pending()->started_at;
  // 299.999 seconds are 299 whole seconds: still polled, and a sign-in then is honoured.
  platform->manual().set_now(started_at + 299s + 999ms);
  server.reply_once(kExchange, exchange_signed_in("late"));
  ASSERT_TRUE(finish());
  EXPECT_EQ(quorvel::session_token(state->session), "late");
}

TEST_F(BrowserSignIn, From300SecondsOnTheAttemptIsGivenUp) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  const shell::Instant started_at = pending()->started_at;
  // At an age of exactly 300 seconds the finish gives up before any exchange. It cancels the
  // attempt on the service, clears it and reports DESKTOP_SIGN_IN_INVALID.
  platform->manual().set_now(started_at + 300s);
  auto finished = finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "DESKTOP_SIGN_IN_INVALID");
  EXPECT_TRUE(server.requests_to(kExchange).empty());
  EXPECT_EQ(server.requests_to(kCancel).size(), 1u);
  EXPECT_FALSE(pending());

  // Reached while polling: 298 s, a pending reply, then 300 s at the next pass.
  server.reply_once(kStart, started(2));
  // The first attempt was already cleared, so this start sends no cancel of its own.
  ASSERT_TRUE(start());
  platform->manual().set_now(pending()->started_at + 298s);
  server.reply(kExchange, exchange_pending());
  auto finishing = finish_task();
  until_sleeping(finishing);
  // 298 + 2 reaches 300 seconds. The second pass gives up instead of exchanging, adding the second
  // attempt's cancel to the first one's.
  platform->advance(2s);
  auto polled = finishing.finish();
  ASSERT_TRUE(polled);
  ASSERT_FALSE(*polled);
  EXPECT_EQ(polled->error(), "DESKTOP_SIGN_IN_INVALID");
  EXPECT_EQ(server.requests_to(kExchange).size(), 1u);
  EXPECT_EQ(server.requests_to(kCancel).size(), 2u);
}

TEST_F(BrowserSignIn, ATokenTheKeychainRefusesIsLoggedOut) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  // Makes the keychain refuse to store, with this text as the reason.
  platform->secrets.fail_store = "The collection is locked";
  server.reply_once(kExchange, exchange_signed_in("tok-unkept"));
  auto finished = finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "KEYCHAIN_ERROR");

  // The token the keychain refused is logged out with a bearer header, an empty body and no
  // Content-Type, and the session stays signed out.
  auto logouts = server.requests_to(kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("Authorization"), "Bearer tok-unkept");
  EXPECT_TRUE(logouts[0].body.empty());
  EXPECT_FALSE(logouts[0].header("Content-Type"));
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  // Neither hook runs, and the attempt stays pending with its id.
  EXPECT_TRUE(effects.empty());
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->id, "attempt-1");
}

TEST_F(BrowserSignIn, ATokenThatArrivesAfterACancelIsLoggedOut) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  // Holds the exchange reply so the cancel can land while the exchange is in flight.
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = exchange_signed_in("tok-too-late");
  held.hold = gate;
  server.reply_once(kExchange, held);
  auto finishing = finish_task();
  ASSERT_TRUE(platform->run_until([&] { return server.requests_to(kExchange).size() == 1; }));
  cancel();
  gate->open();
  // The exchange still comes back signed in, but the cancel came first. The token is logged out,
  // never kept in the session or the keychain, and the finish reports DESKTOP_SIGN_IN_CANCELLED.
  auto finished = finishing.finish();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*finished);
  EXPECT_EQ(finished->error(), "DESKTOP_SIGN_IN_CANCELLED");
  auto logouts = server.requests_to(kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("Authorization"), "Bearer tok-too-late");
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(BrowserSignIn, ExchangeFailuresLeaveTheAttemptPending) {
  server.reply_once(kStart, started(1));
  ASSERT_TRUE(start());
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // Error statuses pass the service's code on, even an empty one. Non-JSON bodies, a differently
  // cased status, a non-string status, a missing status, and signed-in without a string token all
  // give INTERNAL_ERROR. Each case is a separate finish on the same attempt, which stays pending
  // throughout.
  for (const Case& c : {Case{{.status = 410, .body = R"({"code":"DESKTOP_SIGN_IN_EXPIRED"})"}, "DESKTOP_SIGN_IN_EXPIRED"},
                        Case{{.status = 400, .body = R"({"code":""})"}, ""},
                        Case{{.status = 500, .body = "oops"}, "INTERNAL_ERROR"},
                        Case{{.body = "oops"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"status":"Pending"})"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"status":1})"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"token":"t"})"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"status":"signed-in"})"}, "INTERNAL_ERROR"},
                        Case{{.body = R"({"status":"signed-in","token":5})"}, "INTERNAL_ERROR"}}) {
    server.reply_once(kExchange, c.reply);
    auto finished = finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), c.error) << c.reply.body;
    ASSERT_TRUE(pending());
  }
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  EXPECT_TRUE(server.requests_to(kLogout).empty());
  EXPECT_TRUE(effects.empty());
}

TEST_F(BrowserSignIn, ACancelWithNothingPendingMakesNoCallButCounts) {
  // With nothing pending, the cancel sends nothing but still raises the generation, here to 1.
  cancel();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state->sign_in.generation.load(), 1u);
}

}  // namespace
