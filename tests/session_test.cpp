// The session: the token in memory and in the secret store, and call_api's side effects.

#include <gtest/gtest.h>

#include "shell/core/json.h"
#include "shell/testing/test_plugins.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace {

using quorvel::testing::HttpsServer;
using quorvel::testing::ScriptedReply;
using namespace std::chrono_literals;

// Tests for the session token, kept both in memory and in a secret store, and for how call_api
// changes them. KeychainStore is tested directly over an in-memory secret store, with a shared
// marker store that carries a failed sign-out from one store instance to the next. SessionTest
// builds an AppState whose HttpClient trusts the local HTTPS server's CA and whose KeychainStore
// writes into platform.secrets. call() runs call_api's task to completion, and stored() and
// token() then read the secret store and the in-memory session, so each test can check that both
// agree after every call.
const std::string kService = "app.quorvel.companion";
// The (service, account) key under which MemorySecretStore's items map holds the token; tests
// index secrets.items with it to see exactly what reached the store.
const std::pair<std::string, std::string> kItem{kService, "session"};

// ---- KeychainStore ----------------------------------------------------------------------------

TEST(KeychainStore, KeepsTheTokenUnderTheIdentifierAndAccount) {
  shell::testing::MemorySecretStore secrets;
  quorvel::KeychainStore store(secrets, kService, "session");
  // A store with no item loads as nullopt, not as an empty string; the empty token saved at the
  // end shows that the two results stay distinct.
  EXPECT_EQ(store.load(), std::nullopt);
  ASSERT_TRUE(store.save("tok-1"));
  EXPECT_EQ(secrets.items.at(kItem), "tok-1");
  ASSERT_TRUE(store.save("tok-2"));  // replaces
  EXPECT_EQ(store.load(), "tok-2");
  // Two saves leave a single entry, so a save overwrites the item under the same key rather than
  // adding a second one.
  EXPECT_EQ(secrets.items.size(), 1u);
  store.remove();
  EXPECT_TRUE(secrets.items.empty());
  store.remove();  // a missing item is no error
  ASSERT_TRUE(store.save(""));
  EXPECT_EQ(store.load(), "");
}

TEST(KeychainStore, FailuresReadAsNoneAndSaveReportsThem) {
  shell::testing::MemorySecretStore secrets;
  quorvel::KeychainStore store(secrets, kService, "session");
  // The stored bytes are not valid UTF-8, and load reports this as no token rather than as an
  // error.
  secrets.items[kItem] = "not \xFF utf-8";
  EXPECT_EQ(store.load(), std::nullopt);

  secrets.items[kItem] = "tok";
  // fail_store makes the next write fail with this text; save returns it as the error, and the old
  // item is left untouched, as the load below checks.
  secrets.fail_store = "Cannot create an item in a locked collection";
  auto refused = store.save("new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot create an item in a locked collection");
  EXPECT_EQ(store.load(), "tok");

  secrets.fail_store.reset();
  // With the store marked unavailable, load reads as none and save fails with its own message,
  // while remove raises nothing and leaves the item in place.
  secrets.available_ = false;
  EXPECT_EQ(store.load(), std::nullopt);
  auto unavailable = store.save("new");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "The Keychain is not available");
  store.remove();
  EXPECT_EQ(secrets.items.at(kItem), "tok");
}

TEST(KeychainStore, ASignOutWhoseDeleteFailedSticksUntilTheItemIsGone) {
  shell::testing::MemorySecretStore secrets;
  // The marker is a key-value store shared by every KeychainStore that next_start builds, so a
  // flag written by one instance is seen by the next.
  auto marker = std::make_shared<shell::testing::MemoryKeyValueStore::MemoryStore>();
  // Each call builds a fresh KeychainStore over the same secrets and marker, so only what those
  // two hold carries over from one call to the next.
  auto next_start = [&] { return quorvel::KeychainStore(secrets, kService, "session", {marker}); };
  // True only when the marker holds "signedOut" set to "true"; a missing key or any other value
  // counts as unmarked.
  auto marked = [&] { return marker->saved.contains("signedOut") && marker->saved.at("signedOut") == "true"; };

  ASSERT_TRUE(next_start().save("tok-1"));
  EXPECT_TRUE(marker->saved.empty());  // nothing is written while no delete failed

  // A locked keyring refuses the delete; a stopped one cannot be reached at all.
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "locked" : "stopped");
    // Each pass restores the token and makes deletes fail. When reachable is true the store is up
    // and refuses the delete; when it is false the store cannot be reached at all.
    secrets.items[kItem] = "tok-1";
    secrets.fail_remove = "Cannot delete an item in a locked collection";
    secrets.available_ = reachable;
    // The failed delete leaves the secret in place but sets the marker, so the sign-out is still
    // remembered.
    next_start().remove();
    EXPECT_TRUE(marked());
    EXPECT_EQ(secrets.items.at(kItem), "tok-1");
    EXPECT_EQ(next_start().load(), std::nullopt);  // still failing: still marked, never read
    EXPECT_TRUE(marked());

    // Once deletes work again, the next load retries the pending delete. The item and the mark
    // both go, and the load still returns none, never the old token.
    secrets.fail_remove.reset();
    secrets.available_ = true;
    EXPECT_EQ(next_start().load(), std::nullopt);  // the delete goes through at this start
    EXPECT_FALSE(secrets.items.contains(kItem));
    EXPECT_FALSE(marked());
    EXPECT_EQ(next_start().load(), std::nullopt);
  }

  // A new sign-in overwrites the item that had to go, and the start after it reads it.
  secrets.fail_remove = "locked";
  next_start().remove();
  ASSERT_TRUE(marked());
  // Saving over a marked item clears the mark, so the next start reads the new token. The marker
  // then holds "false" instead of losing the key, as the check below shows.
  ASSERT_TRUE(next_start().save("tok-2"));
  EXPECT_FALSE(marked());
  EXPECT_EQ(next_start().load(), "tok-2");
  EXPECT_EQ(marker->saved.at("signedOut"), "false");
  EXPECT_EQ(marker->saved.size(), 1u);  // the marker holds no secret
}

// ---- Session operations -----------------------------------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  // Any given token is written to the secret store before AppState is built, so the in-memory
  // token and the stored one start equal. The HttpClient trusts the test server's CA and has a 5 s
  // limit.
  std::unique_ptr<quorvel::AppState> make_state(std::string base_url, std::optional<std::string> token) {
    if (token) platform.secrets.items[kItem] = *token;
    auto client = quorvel::HttpClient::create({.time_limit = 5s, .root_certificates = server.ca_pem()});
    EXPECT_TRUE(client);
    return std::make_unique<quorvel::AppState>(
        std::move(base_url), "Quorvel/1.0.0 (Macintosh; macOS unknown)", *client,
        std::make_unique<quorvel::KeychainStore>(platform.secrets, kService, "session"), std::move(token));
  }
  // Replaces the whole state with one that already holds the token, without going through any
  // sign-in call.
  void sign_in(std::string token) { state = make_state(server.base_url(), std::move(token)); }
  // Each test starts signed out, talking to its own fixture server.
  void SetUp() override { state = make_state(server.base_url(), std::nullopt); }

  // Runs call_api's task on the test platform until it ends. If it never ends, the test records a
  // failure and the caller gets an error reading "did not end".
  shell::Result<quorvel::ApiReply> call(std::string method, std::string path,
                                        std::optional<std::string> body = std::nullopt) {
    auto result =
        quorvel::testing::run_task(platform, quorvel::call_api(*state, std::move(method), std::move(path), std::move(body)));
    EXPECT_TRUE(result) << "the call did not end";
    return result.value_or(shell::fail("did not end"));
  }
  // Reads platform.secrets directly, bypassing KeychainStore, so it shows exactly what is left
  // under kItem; nullopt means no item.
  std::optional<std::string> stored() {
    auto found = platform.secrets.items.find(kItem);
    if (found == platform.secrets.items.end()) return std::nullopt;
    return found->second;
  }
  // Reads the in-memory token; tests compare it with stored() to check the memory and the store
  // agree.
  std::optional<std::string> token() { return quorvel::session_token(state->session); }

  // Members are destroyed in reverse order, so state and its client go away before the server.
  HttpsServer server;
  shell::testing::TestPlatform platform;
  std::unique_ptr<quorvel::AppState> state;
};

TEST_F(SessionTest, StoreWritesTheKeychainFirstAndClearDeletesIt) {
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  ASSERT_TRUE(quorvel::store_session_token(state->session, "tok-1"));
  EXPECT_TRUE(quorvel::is_signed_in(state->session));
  EXPECT_EQ(stored(), "tok-1");

  // With the store refusing writes, store_session_token fails and neither copy changes, which
  // shows the keychain is written before memory is updated.
  platform.secrets.fail_store = "The keyring is locked";
  auto refused = quorvel::store_session_token(state->session, "tok-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The keyring is locked");
  EXPECT_EQ(token(), "tok-1");  // the previous token stays
  EXPECT_EQ(stored(), "tok-1");

  // Clearing removes the token from memory and from the store; a second clear while signed out
  // raises nothing.
  quorvel::clear_session(state->session);
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  EXPECT_EQ(stored(), std::nullopt);
  quorvel::clear_session(state->session);  // while signed out: no error
}

TEST_F(SessionTest, TheEmptyTokenCountsAsSignedIn) {
  // Signed-in means a token is present, whatever its content, so even "" counts.
  ASSERT_TRUE(quorvel::store_session_token(state->session, ""));
  EXPECT_TRUE(quorvel::is_signed_in(state->session));
}

TEST_F(SessionTest, ThePoisonedSessionLockNamesItself) {
  try {
    // The guard is destroyed while the exception unwinds. The test then expects any later use of
    // the lock to throw a ProgrammingError named "session lock".
    auto held = state->session.token.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  try {
    (void)quorvel::is_signed_in(state->session);
    FAIL() << "no error";
  } catch (const shell::ProgrammingError& error) {
    EXPECT_STREQ(error.what(), "session lock");
  }
}

// ---- call_api ---------------------------------------------------------------------------------

TEST_F(SessionTest, SendsTheSessionTokenWhenOneIsHeld) {
  // The first request is sent signed out and carries no Authorization header; the second, after
  // sign_in, sends "Bearer " followed by the token.
  ASSERT_TRUE(call("GET", "/api/me"));
  sign_in("tok-1");
  ASSERT_TRUE(call("GET", "/api/me"));
  auto got = server.requests_to("/api/me");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].header("Authorization"));
  EXPECT_EQ(got[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(SessionTest, AFailedSendChangesNothing) {
  sign_in("tok-1");
  // A percent escape in the path and the PUT method are both refused before any request is sent,
  // and each error names the path or the method. The session is untouched, and the server sees no
  // request.
  auto refused = call("GET", "/api/auth/logout?x=%41");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a Quorvel API path: /api/auth/logout?x=%41");
  auto wrong_method = call("PUT", "/api/auth/logout");
  ASSERT_FALSE(wrong_method);
  EXPECT_EQ(wrong_method.error(), "Not a method the panel uses: PUT");
  EXPECT_EQ(token(), "tok-1");
  EXPECT_EQ(stored(), "tok-1");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, ALogoutCallClearsTheSessionWhateverTheStatus) {
  struct Case {
    std::string path;
    int status;
    bool clears;
  };
  // The logout route still matches after normalising away a query, a fragment or a "./" segment. A
  // trailing slash or a longer last segment makes it a different path. Every status clears the
  // session.
  for (const Case& c : {Case{"/api/auth/logout", 200, true}, Case{"/api/auth/logout", 401, true},
                        Case{"/api/auth/logout", 500, true}, Case{"/api/auth/logout?all=1", 204, true},
                        Case{"/api/auth/./logout", 200, true}, Case{"/api/auth/logout#now", 200, true},
                        Case{"/api/auth/logout/", 200, false}, Case{"/api/auth/logouts", 200, false}}) {
    sign_in("tok-1");
    // The reply is registered under the normalised path, which is what the server receives.
    server.reply_once(quorvel::normalize_api_path(c.path).path, {.status = c.status, .body = "{}"});
    auto reply = call("POST", c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(quorvel::is_signed_in(state->session), !c.clears) << c.path;
    EXPECT_EQ(stored().has_value(), !c.clears) << c.path;
  }
}

TEST_F(SessionTest, ALogoutThatCannotReachTheServiceStillSignsOut) {
  // The port of a server destroyed at the end of this block, so connections to it fail.
  int closed_port = 0;
  {
    HttpsServer gone;
    closed_port = gone.port();
  }
  state = make_state("https://127.0.0.1:" + std::to_string(closed_port), "tok-1");
  auto reply = call("POST", "/api/auth/logout");
  ASSERT_FALSE(reply);
  // The unreachable logout fails with NETWORK_ERROR, yet the token is still dropped from both
  // memory and the store.
  EXPECT_EQ(reply.error(), "NETWORK_ERROR");
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
  EXPECT_EQ(stored(), std::nullopt);

  // Other calls that fail leave the session alone.
  state = make_state("https://127.0.0.1:" + std::to_string(closed_port), "tok-1");
  ASSERT_FALSE(call("GET", "/api/me"));
  EXPECT_EQ(token(), "tok-1");
}

TEST_F(SessionTest, ACodeSignInMovesTheTokenIntoTheKeychainAndOutOfTheReply) {
  const std::string secret = "tok-from-code-7f3a";
  // Every path normalises to the verify route, so each one reaches the single reply registered for
  // that route.
  for (std::string path : {"/api/auth/otp/verify", "/api/auth/otp/./verify", "/api/auth/otp/verify#x",
                           "/api/auth/otp/verify?next=1"}) {
    state = make_state(server.base_url(), std::nullopt);
    server.reply_once("/api/auth/otp/verify",
                      {.body = R"({"zeta":1,"token":")" + secret + R"(","user":{"name":"Ada","id":7}})"});
    auto reply = call("POST", path, R"({"email":"ada@example.com","code":"123456"})");
    ASSERT_TRUE(reply) << path << ": " << reply.error();
    EXPECT_EQ(reply->status, 200);
    // The page gets the body without its token, with keys sorted at every level and spacing
    // removed: "user" comes before "zeta", and "id" before "name".
    EXPECT_EQ(reply->body, R"({"user":{"id":7,"name":"Ada"},"zeta":1})") << path;
    EXPECT_EQ(reply->body.find(secret), std::string::npos);
    EXPECT_EQ(token(), secret) << path;
    EXPECT_EQ(stored(), secret) << path;
  }

  // A reply holding only the token reaches the page as "{}".
  state = make_state(server.base_url(), std::nullopt);
  server.reply_once("/api/auth/otp/verify", {.body = R"({"token":"only"})"});
  auto only = call("POST", "/api/auth/otp/verify", "{}");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->body, "{}");
  EXPECT_EQ(token(), "only");
}

TEST_F(SessionTest, AnUnusableCodeSignInReplyStoresNothing) {
  // Non-JSON, a non-object, a missing token, a token that is not a string, and an empty body all
  // fail with INTERNAL_ERROR and leave the app signed out with nothing stored.
  for (std::string body : {"not json", "[1,2]", R"({"user":1})", R"({"token":42})", R"({"token":null})", ""}) {
    server.reply_once("/api/auth/otp/verify", {.body = body});
    auto reply = call("POST", "/api/auth/otp/verify", "{}");
    ASSERT_FALSE(reply) << body;
    EXPECT_EQ(reply.error(), "INTERNAL_ERROR") << body;
    EXPECT_FALSE(quorvel::is_signed_in(state->session));
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// The reply is written out again without its token, by a recursive writer that a deep enough
// value would run out of stack in.
TEST_F(SessionTest, ACodeSignInReplyNestedPastTheLimitStoresNothing) {
  // Nests levels-1 arrays under "user" inside the outer object, so the depth equals levels; for
  // example, 3 gives {"token":"tok","user":[[]]}.
  auto reply_body = [](int levels) {  // the reply's own object is one level
    return R"({"token":"tok","user":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const int limit = shell::kJsonNestingLimit;
  server.reply_once("/api/auth/otp/verify", {.body = reply_body(limit)});
  auto at_limit = call("POST", "/api/auth/otp/verify", "{}");
  ASSERT_TRUE(at_limit) << at_limit.error();
  // At exactly the limit the reply is accepted and rewritten without its token.
  EXPECT_EQ(at_limit->body, R"({"user":)" + std::string(limit - 1, '[') + std::string(limit - 1, ']') + "}");
  EXPECT_EQ(stored(), "tok");

  // One level past the limit, and a depth of 100000, are both refused with INTERNAL_ERROR. Each
  // pass starts from an empty store and a signed-out state.
  for (int levels : {limit + 1, 100'000}) {
    state = make_state(server.base_url(), std::nullopt);
    platform.secrets.items.clear();
    server.reply_once("/api/auth/otp/verify", {.body = reply_body(levels)});
    auto reply = call("POST", "/api/auth/otp/verify", "{}");
    ASSERT_FALSE(reply) << levels;
    EXPECT_EQ(reply.error(), "INTERNAL_ERROR");
    EXPECT_FALSE(quorvel::is_signed_in(state->session));
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(SessionTest, ACodeSignInTheKeychainRefusesKeepsTheAppSignedOut) {
  // The store's refusal becomes the call's error in place of the reply, and the token does not go
  // into memory either.
  platform.secrets.available_ = false;
  server.reply_once("/api/auth/otp/verify", {.body = R"({"token":"tok"})"});
  auto reply = call("POST", "/api/auth/otp/verify", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The Keychain is not available");
  EXPECT_FALSE(quorvel::is_signed_in(state->session));

  platform.secrets.available_ = true;
  platform.secrets.fail_store = "The collection is locked";
  server.reply_once("/api/auth/otp/verify", {.body = R"({"token":"tok"})"});
  reply = call("POST", "/api/auth/otp/verify", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The collection is locked");
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
}

TEST_F(SessionTest, OnlyAPlain200IsASignInYetNoReplyOfThatRouteShowsItsToken) {
  struct Case {
    int status;
    std::string body;
    std::string page_sees;
  };
  // On any status but 200, including 201 and 302, a top-level token member is removed whatever its
  // type, and no sign-in happens. Only bodies that have such a member are rewritten and compacted;
  // the others pass byte for byte, spacing included.
  const Case cases[] = {
      {201, R"({"token":"x","user":{"id":7}})", R"({"user":{"id":7}})"},
      {400, R"({"code":"INVALID_CODE","token":"x"})", R"({"code":"INVALID_CODE"})"},
      {429, R"({"token":42,"retryAfter":30})", R"({"retryAfter":30})"},
      {302, R"({"token":"x"})", "{}"},
      {500, R"({"token":{"nested":"x"}, "code":"INTERNAL"})", R"({"code":"INTERNAL"})"},
      // Bodies without a token member pass byte for byte.
      {400, R"({ "code" : "INVALID_CODE" })", R"({ "code" : "INVALID_CODE" })"},
      {403, R"(["token","x"])", R"(["token","x"])"},
      {502, "<html>token</html>", "<html>token</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.reply_once("/api/auth/otp/verify", {.status = c.status, .body = c.body});
    // The reply is registered under the normalised path, and the call uses the "./" form, so
    // matching goes through normalisation.
    auto reply = call("POST", "/api/auth/otp/./verify", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (quorvel::ApiReply{static_cast<std::uint16_t>(c.status), c.page_sees}));
    EXPECT_FALSE(quorvel::is_signed_in(state->session));
    EXPECT_EQ(stored(), std::nullopt);
  }
  // A 401 of this route loses its token and still ends the session it names.
  sign_in("tok-1");
  // A 401 with SESSION_EXPIRED on this route has its token stripped and still ends the current
  // session, as the 401 test below requires.
  server.reply_once("/api/auth/otp/verify", {.status = 401, .body = R"({"code":"SESSION_EXPIRED","token":"x"})"});
  auto expired = call("POST", "/api/auth/otp/verify", "{}");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->body, R"({"code":"SESSION_EXPIRED"})");
  EXPECT_FALSE(quorvel::is_signed_in(state->session));
}

// Another reply of the route whose body the app cannot read as JSON, but the page's reader
// could: JSON.parse takes a lone surrogate escape and a number past a double's range. Such a body,
// and any other that begins as an object or an array would, never reaches the page.
TEST_F(SessionTest, ACodeSignInReplyOnlyThePagesReaderTakesIsAnError) {
  const std::string member = R"("token":"tok-in-the-body")";
  // Each of these begins with an object or an array, so the call fails with INTERNAL_ERROR at
  // every status instead of passing the body on. The last one fails on depth alone.
  const std::string refused[] = {
      "{" + member + R"(,"x":"\ud800"})",
      "{" + member + R"(,"n":1e400})",
      R"({"user":{)" + member + R"(,"x":"\udc00"}})",
      "[{" + member + R"(,"n":-1e400}])",
      " \t\r\n{" + member + R"(,"n":1e400})",
      "\xEF\xBB\xBF{" + member + R"(,"x":"\ud800"})",
      "{" + member + R"(,"x":"\ud800"} and more)",
      "{" + member + "} and more",
      std::string(100'000, '[') + std::string(100'000, ']'),
  };
  // Nothing in these can be read as an object with a token.
  const std::string passed[] = {R"("\ud800")", "1e400", R"(<html>{"token":"tok-in-the-body"}</html>)", "Bad Gateway",
                                ""};
  sign_in("tok-1");
  for (int status : {400, 401, 500}) {
    for (const std::string& body : refused) {
      SCOPED_TRACE(std::to_string(status) + " " + body.substr(0, 60));
      server.reply_once("/api/auth/otp/verify", {.status = status, .body = body});
      auto reply = call("POST", "/api/auth/otp/verify", "{}");
      // An accepted reply becomes text that can never equal INTERNAL_ERROR, so a body that slips
      // through fails and shows its first 60 characters.
      EXPECT_EQ(reply ? "the page sees " + reply->body.substr(0, 60) : reply.error(), "INTERNAL_ERROR");
    }
    for (const std::string& body : passed) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      server.reply_once("/api/auth/otp/verify", {.status = status, .body = body});
      auto reply = call("POST", "/api/auth/otp/verify", "{}");
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, (quorvel::ApiReply{static_cast<std::uint16_t>(status), body}));
    }
  }
  // None of these replies touched the existing session, not even under 401, because none was read
  // as an object carrying an ending code.
  EXPECT_EQ(token(), "tok-1");
  EXPECT_EQ(stored(), "tok-1");
}

TEST_F(SessionTest, A401ThatSaysTheSessionEndedClearsIt) {
  struct Case {
    std::string path;
    std::string body;
    bool clears;
  };
  // A 401 clears the session only when the body is an object whose code is exactly UNAUTHENTICATED
  // or SESSION_EXPIRED. Lowercase, other codes, no code, a numeric code, plain text or an array
  // leave it alone. The body passes unchanged in every case.
  for (const Case& c : {Case{"/api/me", R"({"code":"UNAUTHENTICATED"})", true},
                        Case{"/api/me", R"({"message":"x","code":"SESSION_EXPIRED"})", true},
                        Case{"/api/auth/otp/verify", R"({"code":"SESSION_EXPIRED"})", true},
                        Case{"/api/me", R"({"code":"unauthenticated"})", false},
                        Case{"/api/me", R"({"code":"FORBIDDEN"})", false}, Case{"/api/me", R"({})", false},
                        Case{"/api/me", R"({"code":1})", false}, Case{"/api/me", "Unauthorized", false},
                        Case{"/api/me", R"(["UNAUTHENTICATED"])", false}}) {
    sign_in("tok-1");
    server.reply_once(c.path, {.status = 401, .body = c.body});
    auto reply = call("GET", c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (quorvel::ApiReply{401, c.body}));
    EXPECT_EQ(quorvel::is_signed_in(state->session), !c.clears) << c.body;
    EXPECT_EQ(stored().has_value(), !c.clears) << c.body;
  }
}

TEST_F(SessionTest, OtherRepliesPassUnchanged) {
  sign_in("tok-1");
  // The code alone ends nothing: a 403 carrying SESSION_EXPIRED leaves the token in place, because
  // only a 401 counts.
  server.reply_once("/api/me", {.status = 403, .body = R"({"code":"SESSION_EXPIRED"})"});
  auto reply = call("GET", "/api/me");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (quorvel::ApiReply{403, R"({"code":"SESSION_EXPIRED"})"}));
  EXPECT_EQ(token(), "tok-1");
}

}  // namespace
