// The fake service that local runs and the end-to-end tests talk to.
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "src/api/http_client.h"
#include "tests/support/files.h"
#include "tests/support/run_task.h"
#include "tools/dev-service/dev_service.h"

namespace {

using nlohmann::json;

// Result of one request made by call: status stays 0 when no response arrived, body holds the
// parsed JSON or a discarded value when the reply is not JSON, and text keeps the raw reply for
// failure messages and non-JSON checks.
struct Answer {
  int status = 0;
  json body;
  std::string text;
};

using quorvel::testing::read_file;

// Builds a PKCE-style S256 challenge: SHA-256 of the verifier, base64url without padding; the
// 32-byte digest becomes 43 characters plus the terminator, so 64 bytes is ample.
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// Each test gets its own temporary state directory, a service on a free port and a TLS client that
// trusts only that service's CA; every line the service prints is kept so tests can read sign-in
// codes from it.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hashing and base64 helpers need libsodium initialised; it returns 1 when already
    // initialised, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer;
    // afterwards pattern holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "dev-service-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    state_dir_ = pattern;
    start_service();
  }
  void TearDown() override {
    // The client goes before the service it is connected to, and the directory is removed only
    // once the service no longer uses it.
    client_.reset();
    service_.reset();
    std::filesystem::remove_all(state_dir_);
  }

  // Also used mid-test to restart over the same state directory: the old client and service are
  // destroyed before the new service starts, so a test sees only what the service persisted there.
  void start_service() {
    client_.reset();
    service_.reset();
    dev_service::Options options;
    options.state_dir = state_dir_;
    // Port 0 lets the service pick a free port, which port() reports for the clients.
    options.port = 0;
    // Guarded by lines_mutex_ because last_code_for reads lines_ while the service may still be
    // printing.
    options.print_line = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(line);
    };
    auto started = dev_service::DevService::start(options);
    // ASSERT in a void helper only returns from it; the fixture then has no service, and SetUp's
    // caller sees the fatal failure.
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    client_ = make_client();
  }

  // A fresh client means a fresh connection, so a request that the service holds open does not
  // block the fixture's shared client.
  std::unique_ptr<httplib::SSLClient> make_client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->port());
    client->set_ca_cert_path(service_->ca_certificate().c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }

  // Only GET and PATCH are named; any other method is sent as POST, and with no body an empty
  // string is posted.
  Answer call(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt,
              std::optional<std::string> token = std::nullopt, httplib::SSLClient* client = nullptr) {
    if (!client) client = client_.get();
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", "Bearer " + *token);
    std::string text = body ? body->dump() : "";
    httplib::Result result = method == "GET"     ? client->Get(path.c_str(), headers)
                             : method == "PATCH" ? client->Patch(path.c_str(), headers, text, "application/json")
                                                 : client->Post(path.c_str(), headers, text, "application/json");
    Answer answer;
    // A transport failure is recorded as a non-fatal test failure and returns status 0, so the
    // caller's own checks then fail with context.
    if (!result) {
      ADD_FAILURE() << method << " " << path << " failed: " << httplib::to_string(result.error());
      return answer;
    }
    answer.status = result->status;
    answer.text = result->body;
    // Parsing without exceptions yields a discarded value for non-JSON replies, which
    // expect_error's is_object check reports instead of throwing.
    answer.body = json::parse(result->body, nullptr, false);
    return answer;
  }

  // Scans newest line first, so after repeated requests the latest code for that address wins;
  // regex_match needs the whole line to match and captures the six digits.
  std::optional<std::string> last_code_for(const std::string& email) {
    std::lock_guard lock(lines_mutex_);
    std::regex line("sign-in code for " + email + ": ([0-9]{6})");
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      std::smatch match;
      if (std::regex_match(*it, match, line)) return match[1];
    }
    return std::nullopt;
  }

  // Requests a code, reads it from the printed lines and verifies it as a desktop client; returns
  // an empty string when no token comes back.
  std::string sign_in(const std::string& email = "demo@quorvel.test") {
    EXPECT_EQ(call("POST", "/api/auth/otp/request", json{{"email", email}}).status, 204);
    auto code = last_code_for(email);
    EXPECT_TRUE(code);
    Answer verified = call("POST", "/api/auth/otp/verify", json{{"email", email}, {"code", *code}, {"client", "desktop"}});
    EXPECT_EQ(verified.status, 200) << verified.text;
    return verified.body.value("token", "");
  }

  // Checks the service's error envelope: statusCode repeats the HTTP status, code names the error
  // and message is a string.
  static void expect_error(const Answer& answer, int status, const std::string& code) {
    EXPECT_EQ(answer.status, status) << answer.text;
    ASSERT_TRUE(answer.body.is_object()) << answer.text;
    EXPECT_EQ(answer.body["statusCode"], status);
    EXPECT_EQ(answer.body["code"], code);
    EXPECT_TRUE(answer.body["message"].is_string());
  }

  // Kept across start_service restarts, so a restarted service finds its earlier CA and data.
  std::filesystem::path state_dir_;
  std::unique_ptr<dev_service::DevService> service_;
  std::unique_ptr<httplib::SSLClient> client_;
  std::mutex lines_mutex_;
  // Accumulates across restarts; only last_code_for reads it.
  std::vector<std::string> lines_;
};

TEST_F(DevServiceTest, KeepsItsCaAcrossStartsAndServesOnlyOverTrustedTls) {
  std::string ca = read_file(service_->ca_certificate());
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  // Only the others-read bit is masked, so this checks that the CA key is not world-readable.
  EXPECT_EQ(std::filesystem::status(state_dir_ / "ca-key.pem").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // A restart over the same state directory must reuse the stored CA rather than mint a new one.
  start_service();
  EXPECT_EQ(read_file(service_->ca_certificate()), ca);
  EXPECT_EQ(call("GET", "/api/auth/status").status, 200);

  httplib::SSLClient untrusting("127.0.0.1", service_->port());
  // A client with no usable CA file cannot verify the service's certificate, so the request fails
  // outright.
  untrusting.set_ca_cert_path("/nonexistent.pem");
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/api/auth/status"));
}

// The app's own client, trusting the built-in roots and the service's CA as the dev build does,
// sends a burst of calls at once, each on a connection of its own: every call is answered within
// the app's time limit.
TEST_F(DevServiceTest, AnswersABurstOfTheAppsCallsAtOnce) {
  constexpr int kBurst = 500;
  // The service's CA PEM is appended to the built-in roots, with a newline between so the two PEM
  // lists stay separate.
  auto made = quorvel::HttpClient::create(
      {.root_certificates = quorvel::built_in_root_certificates() + "\n" + read_file(service_->ca_certificate())});
  ASSERT_TRUE(made) << made.error();
  auto http = *made;
  shell::testing::TestPlatform platform;
  std::vector<std::unique_ptr<quorvel::testing::Spawned<shell::Result<quorvel::HttpResponse>>>> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(std::make_unique<quorvel::testing::Spawned<shell::Result<quorvel::HttpResponse>>>(
        platform, http->send({.method = "GET", .url = service_->base_url() + "/api/auth/status"})));
  int answered = 0;
  std::string failure;
  for (auto& call : burst) {
    // An empty response means the call did not finish within 30 seconds; a finished call holding
    // an error keeps its message, the last one seen, in failure.
    auto response = call->finish(std::chrono::seconds(30));
    if (response && *response && (*response)->status == 200) ++answered;
    else if (response && !*response) failure = response->error();
  }
  EXPECT_EQ(answered, kBurst) << failure;
}

TEST_F(DevServiceTest, EmailedCodeSignsInOnceAndLogoutEndsTheSession) {
  // With no token the status reports a null user rather than an error.
  EXPECT_EQ(call("GET", "/api/auth/status").body, json({{"user", nullptr}}));
  EXPECT_EQ(call("GET", "/api/auth/providers").body["oauth"], json::array({"google"}));

  // The code is then looked up under the trimmed, lower-case address, so the service must
  // normalise the email before printing.
  ASSERT_EQ(call("POST", "/api/auth/otp/request", json{{"email", "  Demo@Quorvel.TEST "}}).status, 204);
  auto code = last_code_for("demo@quorvel.test");
  ASSERT_TRUE(code);
  // Picks a wrong code that can never equal the real one: 000000 unless the real code is 000000,
  // then 111111.
  std::string wrong = *code == "000000" ? "111111" : "000000";
  expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "demo@quorvel.test"}, {"code", wrong}}), 400,
               "OTP_INVALID");
  // Five digits fails the format check before any code comparison, giving VALIDATION_FAILED rather
  // than OTP_INVALID.
  expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "demo@quorvel.test"}, {"code", "12345"}}), 400,
               "VALIDATION_FAILED");

  Answer verified = call("POST", "/api/auth/otp/verify",
                         json{{"email", "demo@quorvel.test"}, {"code", *code}, {"client", "desktop"}});
  ASSERT_EQ(verified.status, 200) << verified.text;
  std::string token = verified.body["token"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(verified.body["user"]["email"], "demo@quorvel.test");
  // The same correct code used a second time is refused as expired: a code signs in once.
  expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "demo@quorvel.test"}, {"code", *code}}), 400,
               "OTP_EXPIRED");

  EXPECT_EQ(call("GET", "/api/auth/status", std::nullopt, token).body["user"]["email"], "demo@quorvel.test");
  EXPECT_EQ(call("POST", "/api/auth/logout", std::nullopt, token).status, 204);
  // After logout the old token is treated the same as no token at all.
  expect_error(call("GET", "/api/settings", std::nullopt, token), 401, "UNAUTHENTICATED");
  expect_error(call("GET", "/api/settings"), 401, "UNAUTHENTICATED");

  // The control log records each call with its method and whether it was signed in; the logout
  // counts as signed in because its token was still valid when it arrived.
  json calls = call("GET", "/__control/log").body["calls"];
  auto logout = std::find_if(calls.begin(), calls.end(), [](const json& c) { return c["path"] == "/api/auth/logout"; });
  ASSERT_NE(logout, calls.end());
  EXPECT_EQ((*logout)["method"], "POST");
  EXPECT_EQ((*logout)["signedIn"], true);
}

TEST_F(DevServiceTest, CodesAreLimitedToThreeRequestsAndFiveWrongAttempts) {
  // Three requests for one address succeed and the fourth is rate limited; a badly formed address
  // is still rejected as invalid.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/api/auth/otp/request", json{{"email", "a@b.co"}}).status, 204);
  expect_error(call("POST", "/api/auth/otp/request", json{{"email", "a@b.co"}}), 429, "OTP_RATE_LIMITED");
  expect_error(call("POST", "/api/auth/otp/request", json{{"email", "not-an-address"}}), 400, "VALIDATION_FAILED");

  // The code from the last of the three requests is the one that would sign in.
  std::string right = *last_code_for("a@b.co");
  std::string wrong = right == "000000" ? "111111" : "000000";
  // Four wrong codes are plain OTP_INVALID; the fifth trips the limit, and after that even the
  // right code is refused.
  for (int i = 0; i < 4; ++i)
    expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "a@b.co"}, {"code", wrong}}), 400, "OTP_INVALID");
  expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "a@b.co"}, {"code", wrong}}), 429,
               "OTP_TOO_MANY_ATTEMPTS");
  expect_error(call("POST", "/api/auth/otp/verify", json{{"email", "a@b.co"}, {"code", right}}), 429,
               "OTP_TOO_MANY_ATTEMPTS");
}

TEST_F(DevServiceTest, TimerStartsStopsResumesAndRenames) {
  std::string token = sign_in();
  // Stopping with nothing running is a conflict, not a no-op.
  expect_error(call("POST", "/api/time-entries/timer/stop", std::nullopt, token), 409, "NO_ACTIVE_TIMER");
  EXPECT_EQ(call("GET", "/api/time-entries/timer", std::nullopt, token).body, json({{"timer", nullptr}}));

  json projects = call("GET", "/api/projects", std::nullopt, token).body;
  json tasks = call("GET", "/api/tasks", std::nullopt, token).body;
  ASSERT_TRUE(projects.is_array());
  ASSERT_TRUE(tasks.is_array());
  const json& project = projects[0];
  EXPECT_TRUE(project["client"].contains("name"));
  // The seed data must hold a task without a project and a task belonging to the first project, so
  // both kinds of task are covered.
  EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [](const json& t) { return t["projectId"].is_null(); }));
  auto own_task = std::find_if(tasks.begin(), tasks.end(), [&](const json& t) { return t["projectId"] == project["id"]; });
  ASSERT_NE(own_task, tasks.end());

  Answer started = call("POST", "/api/time-entries/timer/start",
                        json{{"description", "Write tests"}, {"projectId", project["id"]}, {"taskId", (*own_task)["id"]},
                             {"stopRunning", true}},
                        token);
  ASSERT_EQ(started.status, 201) << started.text;
  EXPECT_EQ(started.body["running"], true);
  EXPECT_EQ(started.body["project"]["name"], project["name"]);
  EXPECT_EQ(started.body["task"]["name"], (*own_task)["name"]);
  // The running timer reported afterwards is the entry just started.
  EXPECT_EQ(call("GET", "/api/time-entries/timer", std::nullopt, token).body["timer"]["id"], started.body["id"]);

  // A start without stopRunning while a timer runs is refused, so every other start here passes
  // stopRunning true to replace the running timer.
  expect_error(call("POST", "/api/time-entries/timer/start", json::object(), token), 409, "ACTIVE_TIMER_EXISTS");
  // 2001 characters exceeds the description limit.
  expect_error(call("POST", "/api/time-entries/timer/start",
                    json{{"description", std::string(2001, 'x')}, {"stopRunning", true}}, token),
               400, "VALIDATION_FAILED");
  expect_error(call("POST", "/api/time-entries/timer/start", json{{"projectId", "nope"}, {"stopRunning", true}}, token),
               404, "PROJECT_NOT_FOUND");

  // Replaces the running "Write tests" timer; an omitted description comes back null, not empty.
  Answer blank = call("POST", "/api/time-entries/timer/start", json{{"stopRunning", true}}, token);
  ASSERT_EQ(blank.status, 201) << blank.text;
  EXPECT_TRUE(blank.body["description"].is_null());

  // Stops the blank entry, which is the one running now.
  Answer stopped = call("POST", "/api/time-entries/timer/stop", std::nullopt, token);
  ASSERT_EQ(stopped.status, 200) << stopped.text;
  EXPECT_EQ(stopped.body["running"], false);

  std::string first = started.body["id"];
  // Resuming the finished first entry creates a new running entry with a new id that copies its
  // description.
  Answer resumed = call("POST", "/api/time-entries/" + first + "/resume", json{{"stopRunning", true}}, token);
  ASSERT_EQ(resumed.status, 201) << resumed.text;
  EXPECT_NE(resumed.body["id"], first);
  EXPECT_EQ(resumed.body["description"], "Write tests");
  EXPECT_EQ(resumed.body["running"], true);
  expect_error(call("POST", "/api/time-entries/missing/resume", json{{"stopRunning", true}}, token), 404,
               "TIME_ENTRY_NOT_FOUND");

  // A null description in a PATCH clears it on the first, finished entry.
  Answer renamed = call("PATCH", "/api/time-entries/" + first, json{{"description", nullptr}}, token);
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_TRUE(renamed.body["description"].is_null());

  json recent = call("GET", "/api/time-entries?pageSize=50", std::nullopt, token).body;
  ASSERT_FALSE(recent["items"].empty());
  EXPECT_EQ(recent["items"][0]["id"], resumed.body["id"]);  // newest first
  // Totals appear only when the list is filtered to a date.
  EXPECT_FALSE(recent.contains("totals"));
  EXPECT_EQ(call("GET", "/api/time-entries?pageSize=2", std::nullopt, token).body["items"].size(), 2u);
}

TEST_F(DevServiceTest, EntryListsCheckTheirQueriesAndTotalADay) {
  std::string token = sign_in();
  json all = call("GET", "/api/time-entries?pageSize=200", std::nullopt, token).body["items"];
  ASSERT_FALSE(all.empty());
  // The first ten characters of startAt are its YYYY-MM-DD date, e.g. 2024-03-05 from an ISO
  // timestamp; the expected total sums durationSec of every listed entry on that day.
  std::string day = all[0]["startAt"].get<std::string>().substr(0, 10);
  std::int64_t expected = 0;
  std::size_t count = 0;
  for (const json& entry : all) {
    if (entry["startAt"].get<std::string>().substr(0, 10) != day) continue;
    expected += entry["durationSec"].get<std::int64_t>();
    ++count;
  }
  json listed = call("GET", "/api/time-entries?date=" + day + "&pageSize=200", std::nullopt, token).body;
  EXPECT_EQ(listed["items"].size(), count);
  EXPECT_EQ(listed["totals"]["durationSec"], expected);
  // A date with no entries still reports a total, of 0.
  EXPECT_EQ(call("GET", "/api/time-entries?date=1999-01-01", std::nullopt, token).body["totals"]["durationSec"], 0);

  // Rejected in turn: a page size below 1, one above 200, a non-number, an impossible calendar
  // date and a date not in YYYY-MM-DD form.
  for (std::string query : {"pageSize=0", "pageSize=201", "pageSize=ten", "date=2024-02-30", "date=24-1-1"})
    expect_error(call("GET", "/api/time-entries?" + query, std::nullopt, token), 400, "VALIDATION_FAILED");

  // The seed data includes a locked entry, which cannot be edited.
  json locked = *std::find_if(all.begin(), all.end(), [](const json& e) { return e["locked"] == true; });
  expect_error(call("PATCH", "/api/time-entries/" + locked["id"].get<std::string>(), json{{"description", "x"}}, token),
               409, "TIME_ENTRY_LOCKED");
}

// The panel adds the running entry's elapsedSec to the day's total, which therefore holds the
// finished entries only.
TEST_F(DevServiceTest, ADaysTotalHoldsItsFinishedEntriesWhileOneRuns) {
  std::string token = sign_in();
  Answer started = call("POST", "/api/time-entries/timer/start", json{{"description", "Running"}, {"stopRunning", true}}, token);
  ASSERT_EQ(started.status, 201) << started.text;
  std::string day = started.body["startAt"].get<std::string>().substr(0, 10);
  // The control clock moves the service's time forward 120 seconds, so the running entry has at
  // least that much elapsed.
  ASSERT_EQ(call("POST", "/__control/clock", json{{"advanceSeconds", 120}}).status, 204);

  json listed = call("GET", "/api/time-entries?date=" + day + "&pageSize=200", std::nullopt, token).body;
  std::int64_t finished = 0;
  const json* running = nullptr;
  // Splits the day into the one running entry and the finished ones, whose durations form the
  // expected total.
  for (const json& entry : listed["items"]) {
    if (entry["running"] == true) {
      running = &entry;
    } else {
      finished += entry["durationSec"].get<std::int64_t>();
    }
  }
  ASSERT_NE(running, nullptr);
  // A running entry has no duration yet; its time so far is in elapsedSec.
  EXPECT_TRUE((*running)["durationSec"].is_null());
  EXPECT_GE((*running)["elapsedSec"].get<std::int64_t>(), 120);
  EXPECT_EQ(listed["totals"]["durationSec"], finished);
  EXPECT_EQ(call("GET", "/api/time-entries/timer", std::nullopt, token).body["timer"]["elapsedSec"],
            (*running)["elapsedSec"]);

  // The clock control refuses a missing amount, a negative one and a fractional one.
  for (json refused : {json::object(), json{{"advanceSeconds", -1}}, json{{"advanceSeconds", 1.5}}})
    expect_error(call("POST", "/__control/clock", refused), 400, "VALIDATION_FAILED");
}

TEST_F(DevServiceTest, DesktopSignInCompletesWhenTheBrowserPageIsOpened) {
  // A 43-character verifier; the service receives only its S256 challenge and later checks the
  // verifier against it.
  std::string verifier(43, 'v');
  Answer started = call("POST", "/api/auth/desktop/start", json{{"challenge", s256(verifier)}});
  ASSERT_EQ(started.status, 200) << started.text;
  std::string id = started.body["id"];
  std::string secret = started.body["secret"];
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_FALSE(started.body["code"].get<std::string>().empty());
  json credentials{{"id", id}, {"secret", secret}, {"verifier", verifier}};

  // Before the browser page is opened the attempt is still pending.
  EXPECT_EQ(call("POST", "/api/auth/desktop/exchange", credentials).body, json({{"status", "pending"}}));
  json wrong_verifier = credentials;
  wrong_verifier["verifier"] = std::string(43, 'w');
  // A verifier that does not hash to the challenge is refused with 403.
  expect_error(call("POST", "/api/auth/desktop/exchange", wrong_verifier), 403, "DESKTOP_SIGN_IN_INVALID");

  // Opening the sign-in page for the attempt completes it as the demo user, and the page shows the
  // attempt's code for the user to compare.
  Answer page = call("GET", "/api/auth/oauth/google?desktopAttempt=" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find(started.body["code"].get<std::string>()), std::string::npos);

  Answer exchanged = call("POST", "/api/auth/desktop/exchange", credentials);
  ASSERT_EQ(exchanged.status, 200) << exchanged.text;
  EXPECT_EQ(exchanged.body["status"], "signed-in");
  std::string token = exchanged.body["token"];
  EXPECT_EQ(call("GET", "/api/auth/status", std::nullopt, token).body["user"]["email"], "demo@quorvel.test");
  // A second exchange of the same attempt is gone (410): the token is handed out once.
  expect_error(call("POST", "/api/auth/desktop/exchange", credentials), 410, "DESKTOP_SIGN_IN_INVALID");

  // An unknown attempt id has no page to open.
  EXPECT_EQ(call("GET", "/api/auth/oauth/google?desktopAttempt=unknown").status, 410);
  expect_error(call("POST", "/api/auth/desktop/start", json{{"challenge", "short"}}), 400, "VALIDATION_FAILED");
}

TEST_F(DevServiceTest, CancelledDesktopAttemptCannotBeCompleted) {
  std::string verifier(43, 'c');
  json started = call("POST", "/api/auth/desktop/start", json{{"challenge", s256(verifier)}}).body;
  json credentials{{"id", started["id"]}, {"secret", started["secret"]}, {"verifier", verifier}};
  // Cancelling takes the same id, secret and verifier as an exchange.
  EXPECT_EQ(call("POST", "/api/auth/desktop/cancel", credentials).status, 204);
  expect_error(call("POST", "/api/auth/desktop/exchange", credentials), 410, "DESKTOP_SIGN_IN_CANCELLED");
  // Once cancelled, neither the browser page nor a later exchange can complete the attempt.
  EXPECT_EQ(call("GET", "/api/auth/oauth/google?desktopAttempt=" + started["id"].get<std::string>()).status, 410);
  expect_error(call("POST", "/api/auth/desktop/exchange", credentials), 410, "DESKTOP_SIGN_IN_CANCELLED");
}

TEST_F(DevServiceTest, ControlsFailAndStallPathsUntilReset) {
  std::string token = sign_in();
  // With times 1 the fault fires once, so the next call to the path is answered normally.
  ASSERT_EQ(call("POST", "/__control/fail",
                 json{{"path", "/api/time-entries/timer"}, {"status", 503}, {"code", "SERVICE_UNAVAILABLE"}, {"times", 1}})
                .status,
            204);
  expect_error(call("GET", "/api/time-entries/timer", std::nullopt, token), 503, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(call("GET", "/api/time-entries/timer", std::nullopt, token).status, 200);

  // Without times the fault stays in place, and a body given as text replaces the JSON error reply
  // verbatim.
  call("POST", "/__control/fail", json{{"path", "/api/settings"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
  Answer gateway = call("GET", "/api/settings", std::nullopt, token);
  EXPECT_EQ(gateway.status, 502);
  EXPECT_EQ(gateway.text, "<html>bad gateway</html>");
  EXPECT_EQ(call("GET", "/api/settings", std::nullopt, token).status, 502);

  // A stalled call is released by the reset; nothing here waits for the stall itself.
  ASSERT_EQ(call("POST", "/__control/stall", json{{"path", "/api/projects"}, {"seconds", 600}}).status, 204);
  // The stalled request runs on its own client and thread, so the shared client stays free to send
  // the reset.
  auto stalled_client = make_client();
  auto stalled = std::async(std::launch::async, [&] {
    return call("GET", "/api/projects", std::nullopt, token, stalled_client.get()).status;
  });
  // 200 ms without an answer shows the call is being held.
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(call("POST", "/__control/reset").status, 204);
  EXPECT_EQ(stalled.get(), 401);  // the reset dropped its session too

  // The reset also dropped the sessions, the faults and the log.
  expect_error(call("GET", "/api/settings", std::nullopt, token), 401, "UNAUTHENTICATED");
  token = sign_in();
  // A fresh sign-in after the reset sees the default settings again.
  EXPECT_EQ(call("GET", "/api/settings", std::nullopt, token).body["timezone"], "UTC");
  json calls = call("GET", "/__control/log").body["calls"];
  // The failures injected on the timer path before the reset no longer appear in the log.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const json& c) { return c["path"] == "/api/time-entries/timer"; }));
}

TEST_F(DevServiceTest, TheUpdateFeedOffersTheAppsVersionUntilATestPublishesAnother) {
  Answer current = call("GET", "/updates/latest.json");
  ASSERT_EQ(current.status, 200) << current.text;
  // With nothing published, the feed offers the app's own version with no platforms and no file to
  // download.
  EXPECT_EQ(current.body["version"], QUORVEL_DEV_SERVICE_APP_VERSION);
  EXPECT_EQ(current.body["platforms"], json::object());
  EXPECT_EQ(call("GET", "/updates/quorvel-" QUORVEL_DEV_SERVICE_APP_VERSION).status, 404);

  const std::filesystem::path file = state_dir_ / "quorvel-next";
  // 300 KiB of one byte value stands in for the executable to be downloaded.
  const std::string executable(300 * 1024, '\x7f');
  std::ofstream(file, std::ios::binary) << executable;
  const std::string signature = "untrusted comment: signature from minisign secret key\nRUQ=\n";
  // Publishes version 9.9.9 from the file with the given download mode: whole, cut or stall are
  // accepted.
  auto publish = [&](std::string download) {
    return call("POST", "/__control/update",
                json{{"version", "9.9.9"}, {"file", file.string()}, {"signature", signature}, {"download", download}});
  };
  ASSERT_EQ(publish("whole").status, 204);
  Answer newer = call("GET", "/updates/latest.json");
  EXPECT_EQ(newer.body["version"], "9.9.9");
  // The address names the host the request came to, so a relay in between is kept.
  const std::string url = "https://127.0.0.1:" + std::to_string(service_->port()) + "/updates/quorvel-9.9.9";
  EXPECT_EQ(newer.body["platforms"]["linux-x86_64"]["url"], url);
  // The feed carries the whole signature text in standard base64; the encoded length counts the
  // terminating NUL, which the resize then drops.
  std::string encoded(sodium_base64_encoded_len(signature.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(signature.data()),
                    signature.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);
  EXPECT_EQ(newer.body["platforms"]["linux-x86_64"]["signature"], encoded);
  Answer download = call("GET", "/updates/quorvel-9.9.9");
  EXPECT_EQ(download.status, 200);
  // EXPECT_TRUE keeps a mismatch from printing both 300 KiB strings.
  EXPECT_TRUE(download.text == executable);

  // A download that breaks off ends early; one that stalls waits until the reset.
  ASSERT_EQ(publish("cut").status, 204);
  auto cut_client = make_client();
  // A cut download breaks off, so the client sees the request fail.
  EXPECT_FALSE(cut_client->Get("/updates/quorvel-9.9.9"));
  ASSERT_EQ(publish("stall").status, 204);
  auto stalled_client = make_client();
  // The stalled download runs on its own client and thread, so the reset can still be sent.
  auto stalled = std::async(std::launch::async, [&] { return bool(stalled_client->Get("/updates/quorvel-9.9.9")); });
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(call("POST", "/__control/reset").status, 204);
  // The reset ends the held download with a failure and withdraws the published version.
  EXPECT_FALSE(stalled.get());
  EXPECT_EQ(call("GET", "/updates/latest.json").body["version"], QUORVEL_DEV_SERVICE_APP_VERSION);

  // An unknown download mode, and a file that does not exist, are both refused with 400.
  EXPECT_EQ(publish("slowly").status, 400);
  EXPECT_EQ(call("POST", "/__control/update",
                 json{{"version", "9.9.9"}, {"file", (state_dir_ / "absent").string()}, {"signature", signature}})
                .status,
            400);
  ASSERT_EQ(publish("whole").status, 204);
  // An empty update request withdraws the published version, and the feed offers the app's own
  // version again.
  ASSERT_EQ(call("POST", "/__control/update", json::object()).status, 204);
  EXPECT_EQ(call("GET", "/updates/latest.json").body["version"], QUORVEL_DEV_SERVICE_APP_VERSION);
}

}  // namespace
