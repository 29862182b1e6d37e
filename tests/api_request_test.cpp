// The service request pipeline: path and method guards, the URL rules, the headers, and
// send_request against an in-process HTTPS server.

#include <gtest/gtest.h>

#include <set>

#include "src/api/http_client.h"
#include "src/api/request.h"
#include "src/api/session.h"
#include "src/shared/app_state.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace {

using quorvel::testing::HttpsServer;
using quorvel::testing::ScriptedReply;
using namespace std::chrono_literals;

// The User-Agent that every request in these tests is built with and compared against.
const std::string kUserAgent = "Quorvel/1.0.0 (Macintosh; macOS unknown)";

// ---- Path guard -------------------------------------------------------------------------------

struct PathCase {
  std::string path;
  bool passes;
};

class PathGuard : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathGuard, RefusesWithThePathUnchanged) {
  const PathCase& c = GetParam();
  // The error quotes the input unchanged, so a refusal shows exactly what was passed.
  auto checked = quorvel::check_api_path(c.path);
  EXPECT_EQ(checked.has_value(), c.passes) << c.path;
  if (!c.passes) {
    EXPECT_EQ(checked.error(), "Not a Quorvel API path: " + c.path);
  }
}

// Cases are grouped by rule. The /api/ prefix must match exactly, in case and position. "..",
// "//", a backslash, "@" and "%" are refused anywhere, the query included. White space and control
// characters are refused after UTF-8 decoding, and text that is not UTF-8 is refused. "/api/"
// alone, a "." segment, a fragment and a format character all pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, PathGuard,
    ::testing::Values(
        // 1. the prefix, byte for byte
        PathCase{"", false}, PathCase{"/api", false}, PathCase{"/API/x", false}, PathCase{"api/x", false},
        PathCase{" /api/x", false}, PathCase{"/api/", true},
        // 2. ".." anywhere
        PathCase{"/api/../x", false}, PathCase{"/api/a..b", false}, PathCase{"/api/x?q=..", false},
        // 3. "//" anywhere
        PathCase{"/api//x", false}, PathCase{"/api/x?next=//host", false},
        // 4.-6. backslash, "@", "%"
        PathCase{"/api/x\\y", false}, PathCase{"/api/x@y", false}, PathCase{"/api/x?u=a@b", false},
        PathCase{"/api/x%2F", false}, PathCase{"/api/x?q=%41", false},
        // 7. White_Space and control characters, decoded as UTF-8
        PathCase{"/api/a b", false}, PathCase{"/api/a\tb", false}, PathCase{"/api/a\nb", false},
        PathCase{"/api/a\rb", false}, PathCase{"/api/a\xC2\xA0" "b", false},
        PathCase{"/api/a\xC2\x85" "b", false}, PathCase{"/api/a\xE2\x80\xA8" "b", false},
        PathCase{"/api/a\xE3\x80\x80" "b", false}, PathCase{"/api/a\xE1\x9A\x80" "b", false},
        PathCase{std::string("/api/a\0b", 8), false}, PathCase{"/api/a\x7F" "b", false},
        PathCase{"/api/a\xC2\x9F" "b", false}, PathCase{"/api/x?q=a b", false},
        // text that is not UTF-8 cannot be checked
        PathCase{"/api/\xFF", false},
        // what passes
        PathCase{"/api/a\xE2\x80\x8B" "b", true},  // U+200B is a format character
        PathCase{"/api/caf\xC3\xA9", true}, PathCase{"/api/./x", true}, PathCase{"/api/x#frag", true},
        PathCase{"/api/x.y?a=1&b=2", true}, PathCase{"/api/time-entries/timer", true}));

TEST(MethodGuard, OnlyTheFourMethodsByteForByte) {
  // Only these four methods, byte for byte, so case matters.
  for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) EXPECT_TRUE(quorvel::check_api_method(method));
  for (const char* method : {"get", "Post", "PUT", "HEAD", "OPTIONS", ""}) {
    auto checked = quorvel::check_api_method(method);
    ASSERT_FALSE(checked) << method;
    // The error appends the method as given; for the empty method that is the bare prefix.
    EXPECT_EQ(checked.error(), std::string("Not a method the panel uses: ") + method);
  }
}

TEST(MethodGuard, ThePathGuardRunsFirst) {
  // With both the path and the method bad, the path error is returned.
  auto built = quorvel::build_api_request("https://h", kUserAgent, "PUT", "/apix", std::nullopt, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Not a Quorvel API path: /apix");
  built = quorvel::build_api_request("https://h", kUserAgent, "put", "/api/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(built);
  // With a good path, the method error is returned.
  EXPECT_EQ(built.error(), "Not a method the panel uses: put");
}

// ---- URL rules --------------------------------------------------------------------------------

struct UrlCase {
  std::string path;
  std::string sent;  // path and query as they leave
};

class UrlRules : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRules, NormalisesLikeTheUrlStandard) {
  // target() is the path and query as sent. Dot segments are resolved, the fragment is dropped,
  // and non-ASCII bytes are percent-encoded. A different ASCII set is encoded in the query than in
  // the path: a backtick is encoded in the path but kept in the query, "'" is encoded only in the
  // query, and "|" and "[]" stay in the path.
  EXPECT_EQ(quorvel::normalize_api_path(GetParam().path).target(), GetParam().sent) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRules,
    ::testing::Values(UrlCase{"/api/./x", "/api/x"}, UrlCase{"/api/x/.", "/api/x/"}, UrlCase{"/api/.", "/api/"},
                      UrlCase{"/api/x/./.?q=1", "/api/x/?q=1"}, UrlCase{"/api/a.b/.c", "/api/a.b/.c"},
                      UrlCase{"/api/x#frag", "/api/x"}, UrlCase{"/api/x?a=1#b?c", "/api/x?a=1"},
                      UrlCase{"/api/x?", "/api/x?"}, UrlCase{"/api/x?q=./.", "/api/x?q=./."},
                      UrlCase{"/api/caf\xC3\xA9?q=\xC3\xA9", "/api/caf%C3%A9?q=%C3%A9"},
                      UrlCase{"/api/a\xE2\x80\x8B", "/api/a%E2%80%8B"},
                      UrlCase{"/api/a\"<>`{}|^[]", "/api/a%22%3C%3E%60%7B%7D|%5E[]"},
                      UrlCase{"/api/x?a='\"<>`{}^", "/api/x?a=%27%22%3C%3E`{}^"},
                      UrlCase{"/api/time-entries?from=2024-01-01&limit=10", "/api/time-entries?from=2024-01-01&limit=10"}));

TEST(ApiRoute, EverySpellingOfARouteIsThatRoute) {
  EXPECT_EQ(quorvel::api_route("/api/auth/otp/./verify"), "/api/auth/otp/verify");
  EXPECT_EQ(quorvel::api_route("/api/auth/otp/verify#x"), "/api/auth/otp/verify");
  EXPECT_EQ(quorvel::api_route("/api/auth/logout?all=1"), "/api/auth/logout");
  EXPECT_EQ(quorvel::api_route("/api/auth/./desktop/start"), "/api/auth/desktop/start");
  EXPECT_EQ(quorvel::api_route("/api/auth/logout/"), "/api/auth/logout/");
  EXPECT_EQ(quorvel::api_route("/api/auth/logout/."), "/api/auth/logout/");
  // A query, a fragment and "." segments are removed, and a trailing slash is kept. A path the
  // guard refuses, here with "..", gives nullopt.
  EXPECT_EQ(quorvel::api_route("/api/auth/../logout"), std::nullopt);
}

// ---- Headers ----------------------------------------------------------------------------------

TEST(RequestHeaders, InOrderAndOnlyWhatTheCallGives) {
  // The URL is the base joined to the normalised path, so "/api/./x#f" leaves as "/api/x".
  auto full = quorvel::build_api_request("https://quorvel.test", kUserAgent, "POST", "/api/./x#f", "tok", "{}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->url, "https://quorvel.test/api/x");
  // The headers come in a fixed order: User-Agent, Accept, then Authorization only with a token
  // and Content-Type only with a body. The bearer header is marked sensitive.
  ASSERT_EQ(full->headers.size(), 4u);
  EXPECT_EQ(full->headers[0].name, "User-Agent");
  EXPECT_EQ(full->headers[0].value, kUserAgent);
  EXPECT_EQ(full->headers[1].name, "Accept");
  EXPECT_EQ(full->headers[1].value, "application/json");
  EXPECT_EQ(full->headers[2].name, "Authorization");
  EXPECT_EQ(full->headers[2].value, "Bearer tok");
  EXPECT_TRUE(full->headers[2].sensitive);
  EXPECT_EQ(full->headers[3].name, "Content-Type");
  EXPECT_EQ(full->headers[3].value, "application/json");
  EXPECT_EQ(full->body, "{}");

  auto bare = quorvel::build_api_request("https://quorvel.test", kUserAgent, "DELETE", "/api/x", std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(bare);
  // Without a token or a body, only User-Agent and Accept remain, and no body is set.
  ASSERT_EQ(bare->headers.size(), 2u);
  EXPECT_EQ(bare->headers[1].name, "Accept");
  EXPECT_FALSE(bare->body);

  // The method is not consulted: a GET that is given a body sends it.
  auto get_with_body =
      quorvel::build_api_request("https://quorvel.test", kUserAgent, "GET", "/api/x", std::nullopt, "[1]");
  ASSERT_TRUE(get_with_body);
  EXPECT_EQ(get_with_body->headers.back().name, "Content-Type");
  EXPECT_EQ(get_with_body->body, "[1]");
}

TEST(RequestHeaders, AValueWithAControlByteFailsAsANetworkError) {
  // Newline, carriage return, DEL and NUL in the token each make the build fail. The failure is
  // reported as NETWORK_ERROR, not as a header error.
  for (std::string token : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7F"), std::string("a\0b", 3)}) {
    auto built = quorvel::build_api_request("https://h.test", kUserAgent, "GET", "/api/x", token, std::nullopt);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "NETWORK_ERROR");
  }
  // A tab is allowed, as in any header value.
  EXPECT_TRUE(quorvel::build_api_request("https://h.test", kUserAgent, "GET", "/api/x", "a\tb", std::nullopt));
  // A User-Agent carrying CRLF is refused the same way.
  auto bad_agent = quorvel::build_api_request("https://h.test", "Quorvel\r\nX: 1", "GET", "/api/x", std::nullopt,
                                              std::nullopt);
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(bad_agent.error(), "NETWORK_ERROR");
}

TEST(RequestHeaders, AJoinedUrlThatDoesNotParseIsANetworkError) {
  // A base with no scheme joins into a string that does not parse as a URL.
  auto built = quorvel::build_api_request("quorvel.test", kUserAgent, "GET", "/api/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "NETWORK_ERROR");
}

TEST(RequestBuilder, KeepsTheFirstFailure) {
  quorvel::RequestBuilder request("GET", "https://h.test/api/x");
  // The first header fails, and the calls after it still chain.
  request.header("X-One", "bad\n").header("X-Two", "fine");
  quorvel::with_json_header(request, "Accept");
  auto built = std::move(request).build();
  ASSERT_FALSE(built);
  // build reports the error of the first bad header, not of a later step.
  EXPECT_EQ(built.error(), "a header value that cannot be sent");
}

// ---- Against the server -----------------------------------------------------------------------

class SendRequest : public ::testing::Test {
 protected:
  // The default state's client allows 20 s per request.
  void SetUp() override { state = make_state(20s); }

  std::unique_ptr<quorvel::AppState> make_state(std::chrono::milliseconds limit,
                                                std::optional<std::string> roots = std::nullopt) {
    // Each state gets its own client, with the given time limit and roots; the roots default to
    // the test server's CA.
    auto client = quorvel::HttpClient::create({.time_limit = limit, .root_certificates = roots.value_or(server.ca_pem())});
    EXPECT_TRUE(client) << client.error();
    return std::make_unique<quorvel::AppState>(server.base_url(), kUserAgent, *client, nullptr, std::nullopt);
  }

  shell::Result<quorvel::ApiReply> send(const quorvel::AppState& on, std::string method, std::string path,
                                        std::optional<std::string> token = std::nullopt,
                                        std::optional<std::string> body = std::nullopt) {
    // Runs send_request on the platform. A call that never ends becomes a failure, so the
    // assertions still run.
    auto result = quorvel::testing::run_task(
        platform, quorvel::send_request(on, std::move(method), std::move(path), std::move(token), std::move(body)));
    EXPECT_TRUE(result) << "the call did not end";
    return result.value_or(shell::fail("did not end"));
  }
  shell::Result<quorvel::ApiReply> send(std::string method, std::string path,
                                        std::optional<std::string> token = std::nullopt,
                                        std::optional<std::string> body = std::nullopt) {
    return send(*state, std::move(method), std::move(path), std::move(token), std::move(body));
  }

  // Declared first, so that it outlives the clients: they close their connections first.
  HttpsServer server;
  shell::testing::TestPlatform platform;
  std::unique_ptr<quorvel::AppState> state;
};

// Lower-cases each name so the set comparison ignores case. The cast to unsigned char keeps
// tolower defined for bytes above 127.
std::set<std::string> lower_names(const quorvel::testing::RecordedRequest& request) {
  std::set<std::string> names;
  for (auto name : request.header_names()) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  return names;
}

TEST_F(SendRequest, SendsOnlyItsHeadersAndTheTransportsOwn) {
  server.reply("/api/time-entries", {.status = 201, .body = R"({"id":1})"});
  // A body of over 4 KiB, so the exact header set is checked on a large upload.
  std::string big_body = "{\"title\":\"" + std::string(4096, 'x') + "\"}";
  auto reply = send("POST", "/api/time-entries", "secret-token", big_body);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"id":1})");

  auto got = server.requests_to("/api/time-entries");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, big_body);
  // No Expect, no Accept-Encoding, nothing else of curl's own.
  EXPECT_EQ(lower_names(got[0]), (std::set<std::string>{"host", "user-agent", "accept", "authorization",
                                                        "content-type", "content-length"}));
  EXPECT_EQ(got[0].header("User-Agent"), kUserAgent);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");

  // A GET without a token or a body.
  ASSERT_TRUE(send("GET", "/api/time-entries"));
  got = server.requests_to("/api/time-entries");
  ASSERT_EQ(got.size(), 2u);
  // Only host, user-agent and accept are sent, and no body.
  EXPECT_EQ(lower_names(got[1]), (std::set<std::string>{"host", "user-agent", "accept"}));
  EXPECT_TRUE(got[1].body.empty());
}

TEST_F(SendRequest, EveryMethodCarriesTheBodyItIsGiven) {
  server.reply("/api/x", {.body = "{}"});
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    ASSERT_TRUE(send(method, "/api/x", std::nullopt, R"({"m":1})")) << method;
    auto last = server.requests().back();
    EXPECT_EQ(last.method, method);
    EXPECT_EQ(last.body, R"({"m":1})") << method;
    // 7 is the byte length of {"m":1}.
    EXPECT_EQ(last.header("Content-Length"), "7");
  }
  ASSERT_TRUE(send("DELETE", "/api/x"));
  EXPECT_FALSE(server.requests().back().header("Content-Type"));
  // A DELETE without a body sends neither Content-Type nor Content-Length.
  EXPECT_FALSE(server.requests().back().header("Content-Length"));

  // The test server reads no body of a GET, so it is seen by its headers, on a connection of
  // its own (the unread bytes would spoil the next request on a shared one).
  auto client = quorvel::HttpClient::create({.root_certificates = server.ca_pem(), .fresh_connection_per_request = true});
  ASSERT_TRUE(client);
  quorvel::AppState own(server.base_url(), kUserAgent, *client, nullptr, std::nullopt);
  ASSERT_TRUE(send(own, "GET", "/api/x", std::nullopt, R"({"m":1})"));
  auto get = server.requests().back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.header("Content-Length"), "7");
  // The GET's body is seen through its headers: a length of 7 and the JSON type.
  EXPECT_EQ(get.header("Content-Type"), "application/json");
}

TEST_F(SendRequest, TheServiceSeesThePathAfterTheUrlRules) {
  ASSERT_TRUE(send("GET", "/api/./entries/.?q=caf\xC3\xA9#frag"));
  ASSERT_TRUE(send("GET", "/api/caf\xC3\xA9"));
  ASSERT_TRUE(send("GET", "/api/a|^[]{}\"?k='<x>'"));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  // Traced: "/api/./entries/.?q=café#frag" loses "./", turns the trailing "." into "/", encodes é
  // in the query, and drops the fragment.
  EXPECT_EQ(got[0].target, "/api/entries/?q=caf%C3%A9");
  EXPECT_EQ(got[1].target, "/api/caf%C3%A9");
  EXPECT_EQ(got[2].target, "/api/a|%5E[]%7B%7D%22?k=%27%3Cx%3E%27");
}

TEST_F(SendRequest, EveryStatusIsAReply) {
  // A redirect status with a Location that points back into the API.
  server.reply("/api/moved", {.status = 302, .body = "moved", .headers = {{"Location", "/api/elsewhere"}}});
  server.reply("/api/broken", {.status = 500, .body = R"({"code":"INTERNAL"})"});
  server.reply("/api/empty", {.status = 204});
  auto moved = send("GET", "/api/moved");
  ASSERT_TRUE(moved);
  // A 302 comes back as an ordinary reply with its body.
  EXPECT_EQ(*moved, (quorvel::ApiReply{302, "moved"}));
  auto broken = send("GET", "/api/broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, (quorvel::ApiReply{500, R"({"code":"INTERNAL"})"}));
  auto empty = send("GET", "/api/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (quorvel::ApiReply{204, ""}));
  // No redirect was followed.
  EXPECT_TRUE(server.requests_to("/api/elsewhere").empty());
  // Exactly the three requests sent; the client made no others.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(SendRequest, TheBodyIsDecodedWithReplacementCharacters) {
  struct Case {
    std::string sent, read;
  };
  for (const Case& c : {Case{"a\xFF" "b", "a\xEF\xBF\xBD" "b"}, Case{"x\xE2\x82", "x\xEF\xBF\xBD"},
                        Case{"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"\xF0\x9F\x98", "\xEF\xBF\xBD"}, Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    // The reply declares latin1, but the body is read as UTF-8. Invalid sequences become
    // replacement characters, and the valid cases come back as sent.
    server.reply_once("/api/text", {.body = c.sent, .content_type = "text/plain; charset=latin1"});
    auto reply = send("GET", "/api/text");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.read);
  }
}

TEST_F(SendRequest, RefusalsNeverReachTheNetwork) {
  auto refused = send("GET", "/api/x?to=%2F%2F");
  ASSERT_FALSE(refused);
  // "%2F%2F" is refused for its "%", so what it decodes to never matters.
  EXPECT_EQ(refused.error(), "Not a Quorvel API path: /api/x?to=%2F%2F");
  auto bad_method = send("PUT", "/api/x");
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error(), "Not a method the panel uses: PUT");
  auto bad_token = send("GET", "/api/x", "tok\nX-Injected: 1");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error(), "NETWORK_ERROR");
  // None of the three refusals produced a request at the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendRequest, TheTimeLimitRunsUntilTheLastByteOfTheBody) {
  // A client with a 300 ms limit for the whole exchange.
  auto quick = make_state(300ms);
  // The head and part of the body arrive, then nothing.
  server.reply("/api/stalls", {.body = R"({"entries":[1,2,3]})", .stall_after = 5});
  auto stalled = send(*quick, "GET", "/api/stalls");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "NETWORK_ERROR");

  // Bytes keep arriving, but the whole body would take a second.
  server.reply("/api/trickles", {.body = std::string(10, 'x'), .trickle = 100ms, .trickle_chunk = 1});
  auto trickled = send(*quick, "GET", "/api/trickles");
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error(), "NETWORK_ERROR");

  // No head at all.
  auto never = std::make_shared<quorvel::testing::Gate>();
  server.reply("/api/silent", {.body = "{}", .hold = never});
  auto silent = send(*quick, "GET", "/api/silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "NETWORK_ERROR");
  // Opened so the server's held reply can finish.
  never->open();
}

TEST_F(SendRequest, TransportFailuresAreNetworkErrors) {
  // A server whose certificate the built-in roots do not know.
  auto strict = make_state(20s, quorvel::built_in_root_certificates());
  auto untrusted = send(*strict, "GET", "/api/x");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "NETWORK_ERROR");
  // TLS verification fails before any request is recorded.
  EXPECT_TRUE(server.requests().empty());

  // Nobody listening.
  int port = 0;
  {
    HttpsServer gone;
    // The server is destroyed at the end of the block, leaving its port with nothing listening.
    port = gone.port();
  }
  auto client = quorvel::HttpClient::create({.root_certificates = server.ca_pem()});
  ASSERT_TRUE(client);
  quorvel::AppState closed("https://127.0.0.1:" + std::to_string(port), kUserAgent, *client, nullptr, std::nullopt);
  auto refused = send(closed, "GET", "/api/x");
  ASSERT_FALSE(refused);
  // A refused connection is reported as NETWORK_ERROR, like every other transport failure.
  EXPECT_EQ(refused.error(), "NETWORK_ERROR");
}

}  // namespace
