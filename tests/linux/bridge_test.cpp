// The page bridge, the events and the page scheme through a real WebKit web view, driven by
// the fixture page in tests/linux/fixtures.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/linux/web_page/page_bridge_script.h"
#include "tests/linux/gtk_test_support.h"

namespace {

using shell::gtk::WebWindow;

// The product's policy with fetch() allowed to the page's own origin, so the tests can look at
// the responses.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

// The reply is taken by value into the coroutine frame, so it outlives the handler that spawned
// it; it is answered after 30 ms on the runtime's thread, recorded in answered_on.
asio::awaitable<void> answer_later(shell::Runtime& runtime, shell::Reply reply, std::thread::id* answered_on) {
  co_await runtime.sleep(std::chrono::milliseconds(30));
  *answered_on = std::this_thread::get_id();
  reply.resolve("\"from the runtime\"");
}

class Bridge : public ::testing::Test {
 protected:
  // Builds an app with two invisible windows, "panel" and "other", the fixture pages and the
  // policy, grants the event commands to panel only, and waits until both pages have loaded and
  // the fixture script is ready.
  void SetUp() override {
    if (!gtk_test::start_gtk()) GTEST_SKIP() << "no display";
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"bridge_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    shell::AppBuilder builder(platform);
    // Every invoke goes to handle, which records the command name in handled before answering.
    builder.invoke_handler([this](const shell::App& app, shell::Invoke& call) { return handle(app, call); });
    shell::AppContext context;
    context.package.product_name = "Bridge";
    context.package.identifier = "test.shell.bridge";
    for (const char* label : {"panel", "other"}) {
      shell::WindowConfig window;
      window.label = label;
      window.visible = false;
      context.windows.push_back(window);
    }
    context.security.content_security_policy = kPolicy;
    context.assets = &gtk_test::FixturePages::assets();
    // Each event command is granted to the panel window only, so "other" is refused listen in
    // EventsReachOnlyListenersInPanel.
    for (const char* command : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"})
      context.permissions.grants.push_back({command, {"panel"}, {}, true, std::nullopt});
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = web_window("panel");
    other = web_window("other");
    ASSERT_TRUE(panel && other);
    // page_loaded is waited for first; only then is the fixture's own script asked whether it is
    // ready.
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded() && other->page_loaded(); }));
    ASSERT_TRUE(gtk_test::fixture_page_ready(panel->web_view()) && gtk_test::fixture_page_ready(other->web_view()));
  }

  std::shared_ptr<WebWindow> web_window(std::string_view label) {
    // nullptr when the window is missing or not a WebWindow.
    return std::dynamic_pointer_cast<WebWindow>(app->window(label));
  }

  // Returns true when the command is handled here, answered now, later, or not at all; false
  // leaves it unhandled, which the page sees as "command <name> not found".
  bool handle(const shell::App& owner, shell::Invoke& call) {
    handled.push_back(call.command);
    if (call.command == "echo") {
      call.reply.resolve(call.args_json);
      // True when resolve() answered the reply before handle returns, which is what "inline" means
      // for the bridge.
      answered_inline = call.reply.answered();
      return true;
    }
    if (call.command == "later") {
      // The reply moves into the coroutine, so the call stays open after handle returns and is
      // answered from the runtime.
      owner.runtime().spawn(answer_later(owner.runtime(), std::move(call.reply), &answered_on));
      return true;
    }
    if (call.command == "fail") {
      call.reply.reject("it failed");
      return true;
    }
    if (call.command == "bad_json") {
      // A reply that does not parse as JSON reaches the page as a rejection, not as text.
      call.reply.resolve("{not json");
      return true;
    }
    if (call.command == "bad_utf8") {
      // The 0xFF byte is not valid UTF-8, which the bridge also treats as a reply that is not
      // JSON.
      call.reply.resolve("\"a\xFF\"");
      return true;
    }
    if (call.command == "nul_json") {
      // JSON up to the NUL, which would end the text there.
      call.reply.resolve(std::string("\"a\"\0 x", 6));
      return true;
    }
    if (call.command == "large") {
      // A missing size reads as 0; the reply is a JSON string of size x's, so size + 2 bytes with
      // the quotes.
      auto size = nlohmann::json::parse(call.args_json).value("size", std::size_t{0});
      std::string text = nlohmann::json(std::string(size, 'x')).dump();
      // Half of them answer from the runtime, as a service call does.
      if (++large_calls % 2) {
        call.reply.resolve(text);
      } else {
        // A lambda coroutine invoked at once; its parameters are copied into the coroutine frame,
        // so reply and text live until it runs, with no capture needed.
        owner.runtime().spawn([](shell::Reply reply, std::string text) -> asio::awaitable<void> {
          reply.resolve(text);
          co_return;
        }(std::move(call.reply), std::move(text)));
      }
      return true;
    }
    if (call.command == "wait") {
      // Answered from the runtime after a while, as a call that waits on the network is, with a
      // body of some size.
      auto ms = nlohmann::json::parse(call.args_json).value("ms", 0);
      owner.runtime().spawn([](shell::Runtime& runtime, shell::Reply reply, int ms) -> asio::awaitable<void> {
        co_await runtime.sleep(std::chrono::milliseconds(ms));
        // The body is 2000 spaces followed by "waited <ms>"; the page trims it before comparing.
        reply.resolve(nlohmann::json({{"status", 200}, {"body", std::string(2000, ' ') + "waited " + std::to_string(ms)}}).dump());
      }(owner.runtime(), std::move(call.reply), ms));
      return true;
    }
    // Handled, but nobody answers: the shell answers for it.
    return call.command == "dropped";
  }

  // Runs body as an async function in the window's view and returns the JSON text of its result,
  // or "exception: " and the error when it throws or passes the limit.
  std::string run(const std::shared_ptr<WebWindow>& window, const std::string& body,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto outcome = gtk_test::run_script(window->web_view(), body, limit);
    return outcome.ok ? outcome.json : "exception: " + outcome.error;
  }

  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::optional<shell::App> app;
  std::shared_ptr<WebWindow> panel, other;
  std::vector<std::string> handled;
  bool answered_inline = false;
  std::thread::id answered_on;
  int large_calls = 0;
};

TEST_F(Bridge, InlineCommandsAnswerBeforeTheHandlerReturns) {
  EXPECT_EQ(nlohmann::json::parse(run(panel, "return await window.__shell.invoke('echo', {a: 1, text: 'é \"q\"'});")),
            nlohmann::json({{"a", 1}, {"text", "é \"q\""}}));
  EXPECT_TRUE(answered_inline);
  // Without args the command still gets an object: echo returns "{}".
  EXPECT_EQ(run(panel, "return await window.__shell.invoke('echo');"), "{}");
}

TEST_F(Bridge, TaskRepliesArriveLaterFromTheRuntime) {
  EXPECT_EQ(run(panel, "return await window.__shell.invoke('later');"), R"("from the runtime")");
  // answered_on was set, and on a thread other than this one, which runs the GTK main loop.
  EXPECT_NE(answered_on, std::thread::id());
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

TEST_F(Bridge, RejectionsCarryTheErrorText) {
  struct Case {
    const char* call;
    const char* error;
  };
  // Each call's rejection text, from the handler (fail), from the shell for unknown, unanswered or
  // malformed replies, from the permissions, and from the event plugin's argument check.
  const Case cases[] = {
      {"invoke('fail')", "it failed"},
      {"invoke('nope')", "command nope not found"},
      {"invoke('dropped')", "the command ended without a reply"},
      {"invoke('bad_json')", "the command's reply is not JSON"},
      {"invoke('bad_utf8')", "the command's reply is not JSON"},
      {"invoke('nul_json')", "the command's reply is not JSON"},
      {"invoke('plugin:opener|open_url', {url: 'https://example.com'})",
       "plugin:opener|open_url not allowed by the app's permissions"},
      {"invoke('plugin:event|listen', 'x')",
       "invalid args `event` for command `plugin:event|listen`: arguments are not an object"},
  };
  for (const auto& c : cases) {
    // typeof in the result shows that each rejection value is a plain string, not an Error.
    std::string body = std::string("try { await window.__shell.") + c.call +
                       "; return 'resolved'; } catch (error) { return typeof error + ': ' + error; }";
    // The expected value is serialized by nlohmann::json so that it matches run's JSON text,
    // quotes and escapes included.
    EXPECT_EQ(run(panel, body), nlohmann::json(std::string("string: ") + c.error).dump()) << c.call;
  }
}

// Replies of several megabytes, inline and from the runtime, and a rejection that echoes a
// 10 MB command name, leave the app answering.
TEST_F(Bridge, LargeRepliesAndErrorTextsArriveWhole) {
  // 2 MiB per reply; 50 replies make the 100 MB of the comment below.
  constexpr int kSize = 2 * 1024 * 1024;
  // 100 MB through the bridge, which takes its time on a busy machine.
  EXPECT_EQ(run(panel, "const replies = await Promise.all(Array.from({length: 50}, () =>"
                       "  window.__shell.invoke('large', {size: " + std::to_string(kSize) + "})));"
                       "return replies.every(text => text.length === " + std::to_string(kSize) +
                       " && /^x*$/.test(text)) ? 50 : replies.map(text => text.length);",
                std::chrono::seconds(90)),
            "50");
  // The 10-million-character name comes back whole inside the "not found" text.
  EXPECT_EQ(run(panel, "const name = 'n'.repeat(10000000);"
                       "try { await window.__shell.invoke(name); return 'resolved'; }"
                       "catch (error) { return error === 'command ' + name + ' not found'; }"),
            "true");
  // After these, a small call still answers.
  EXPECT_EQ(run(panel, "return await window.__shell.invoke('echo', {still: 'here'});"), R"({"still":"here"})");
}

// Three bursts of 500 calls that wait, a second apart; the app answers after each. The calls are
// answered after ten quiet seconds on the bridge, while new calls come: WebKit gives up its own
// JavaScript context of the UI process after ten quiet seconds and makes another at its next use.
TEST_F(Bridge, BurstsOfWaitingCallsAreAllAnswered) {
  // Call i of a burst waits 14000 + 10·i ms, 14000 to 18990 ms; an echo after each burst must
  // answer at once, giving [0,1,2]; after 11 s more the page keeps invoking every 250 ms until all
  // 1500 replies are in, and each burst counts those whose status and trimmed body match.
  EXPECT_EQ(run(panel, "const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));"
                       "const bursts = [], after = [];"
                       "for (let burst = 0; burst < 3; ++burst) {"
                       "  bursts.push(Promise.all(Array.from({length: 500}, (_, i) =>"
                       "    window.__shell.invoke('wait', {ms: 14000 + 10 * i, path: '/api/time-entries?i=' + i}))));"
                       "  await sleep(1000);"
                       "  after.push((await window.__shell.invoke('echo', {burst})).burst);"
                       "}"
                       "await sleep(11000);"
                       "const all = Promise.all(bursts);"
                       "let answered = false; all.then(() => { answered = true; });"
                       "while (!answered) { await window.__shell.invoke('echo', {}); await sleep(250); }"
                       "const replies = await all;"
                       "return [after, replies.map(burst => burst.filter((reply, i) =>"
                       "  reply.status === 200 && reply.body.trim() === 'waited ' + (14000 + 10 * i)).length)];",
                std::chrono::seconds(60)),
            "[[0,1,2],[500,500,500]]");
  // The app still answers after the bursts.
  EXPECT_EQ(run(panel, "return await window.__shell.invoke('echo', {still: 'here'});"), R"({"still":"here"})");
}

// A NUL does not end a text on its way in or out, and a lone surrogate, which UTF-8 cannot carry,
// reads as U+FFFD instead of spoiling the whole message.
TEST_F(Bridge, TextsKeepNulAndLoneSurrogatesReadAsReplacement) {
  // A NUL in a value survives both ways, and a lone surrogate in a value or in a key comes back as
  // U+FFFD.
  EXPECT_EQ(run(panel, "const back = await window.__shell.invoke('echo', {nul: 'a\\0b', lone: 'x\\ud800y', ['k\\udc00']: 1});"
                       "return [back.nul === 'a\\0b', back.lone === 'x\\ufffdy', back['k\\ufffd']];"),
            "[true,true,1]");
  // The NUL in the command name also comes back inside the error text.
  EXPECT_EQ(run(panel, "try { await window.__shell.invoke('a\\0b'); } catch (error) { return error === 'command a\\0b not found'; }"),
            "true");
}

// The bridge takes one JSON text {cmd, args}; anything else a page posts is refused, and the
// answer is text as ever.
TEST_F(Bridge, MalformedMessagesAreRefusedBeforeTheApp) {
  struct Case {
    const char* message;
    const char* error;
  };
  // The message goes straight to the WebKit handler, around __shell: a number, a JavaScript object
  // that is not JSON text, a JSON string and an array text are all "not an object"; a missing,
  // empty or non-string cmd is "no command name".
  const Case cases[] = {
      {"42", "invalid bridge message: not an object"},
      {"{cmd: 'echo'}", "invalid bridge message: not an object"},
      {"'echo'", "invalid bridge message: not an object"},
      {"'[1]'", "invalid bridge message: not an object"},
      {"JSON.stringify({args: {}})", "invalid bridge message: no command name"},
      {"JSON.stringify({cmd: ''})", "invalid bridge message: no command name"},
      {"JSON.stringify({cmd: 7})", "invalid bridge message: no command name"},
  };
  for (const auto& c : cases) {
    std::string body = std::string("try { await window.webkit.messageHandlers.shell.postMessage(") + c.message +
                       "); return 'resolved'; } catch (error) { return error.message; }";
    // The rejection's message is "error:" followed by the JSON text of the error, such as
    // error:"invalid bridge message: not an object".
    EXPECT_EQ(run(panel, body), nlohmann::json("error:" + nlohmann::json(c.error).dump()).dump()) << c.message;
  }
  // None of the malformed messages reached the app's handler.
  EXPECT_TRUE(handled.empty());
}

TEST_F(Bridge, EventsReachOnlyListenersInPanel) {
  EXPECT_EQ(run(panel, "return await window.listenFor('ping');"), R"("listening")");
  EXPECT_EQ(run(other, "return await window.listenFor('ping');"),
            R"("refused: plugin:event|listen not allowed by the app's permissions")");

  // The app emits to both windows, but only panel has a listener; other's listen was refused.
  ASSERT_TRUE(app->emit_to("panel", "ping"));
  ASSERT_TRUE(app->emit_to("other", "ping"));
  // The page itself can send one as well, through the granted emit command.
  EXPECT_EQ(run(panel, "return await window.__shell.invoke('plugin:event|emit', {event: 'ping', payload: 5});"),
            "null");
  // panel hears two pings, the app's with a null payload and its own with 5; the wait ends once
  // both are in.
  ASSERT_TRUE(gtk_test::pump_until([&] { return run(panel, "return window.heard.length;") == "2"; }));
  EXPECT_EQ(run(panel, "return window.heard;"), R"([["ping",null],["ping",5]])");
  EXPECT_EQ(run(other, "return window.heard;"), "[]");
}

TEST_F(Bridge, AScriptSentBeforeThePageLoadedRunsOnceItHas) {
  shell::WindowConfig config;
  config.label = "late";
  config.visible = false;
  // A window made after launch, whose page has not loaded yet.
  auto created = platform->create_window(*app, config);
  ASSERT_TRUE(created);
  auto late = std::dynamic_pointer_cast<WebWindow>(*created);
  ASSERT_FALSE(late->page_loaded());
  late->evaluate_script("window.early = (window.early || 0) + 7;");
  ASSERT_TRUE(gtk_test::pump_until([&] { return late->page_loaded(); }));
  // "7" shows the script sent early ran exactly once, after the page had loaded.
  EXPECT_EQ(run(late, "return window.early;"), "7");
}

// The web processes that this test process started.
std::vector<pid_t> web_processes() {
  // Scans the numeric entries of /proc; the name lies between the first "(" and the last ")" of
  // stat, and the state and parent pid follow the ")". The kernel cuts a process name to 15
  // characters, hence the shortened prefix.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = gtk_test::read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != getpid()) continue;
    if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Bridge, APageWhoseProcessEndsIsLoadedAgainAndAnswers) {
  for (int round = 0; round < 2; ++round) {
    // window.before is set on the page before its processes die; after the reload it must be
    // undefined.
    ASSERT_EQ(run(panel, "window.before = true; return await window.__shell.invoke('echo', {before: true});"),
              R"({"before":true})");
    auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    // Kills every web process this test process started, so the page cannot survive in any of
    // them.
    for (pid_t process : processes) kill(process, SIGKILL);
    // First the page must read as not loaded, so the next wait sees a new load and not the old
    // state.
    ASSERT_TRUE(gtk_test::pump_until([&] { return !panel->page_loaded(); })) << "round " << round;
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded() && other->page_loaded(); })) << "round " << round;
    EXPECT_EQ(run(panel, "return [window.before === undefined, document.readyState];"), R"([true,"complete"])");
    EXPECT_EQ(run(panel, "return await window.__shell.invoke('echo', {back: true});"), R"({"back":true})");
  }
}

// A page loaded from another origin gets the bridge's refusal text, and the handler is never
// called.
TEST_F(Bridge, APageFromElsewhereReachesNoCommand) {
  bool loaded = false;
  // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
  // cast.
  gulong handler = g_signal_connect(panel->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                                                      gpointer flag) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
  }), &loaded);
  webkit_web_view_load_html(panel->web_view(), "<p>elsewhere</p>", "http://elsewhere.invalid/");
  ASSERT_TRUE(gtk_test::pump_until([&] { return loaded; }));
  g_signal_handler_disconnect(panel->web_view(), handler);
  EXPECT_EQ(run(panel, "try { await window.__shell.invoke('echo'); return 'resolved'; } catch (e) { return e; }"),
            R"("commands are not allowed on this page")");
  EXPECT_TRUE(handled.empty());
}

TEST_F(Bridge, TheServedDocumentRefusesInlineScripts) {
  // A load still running from set-up also finishes (cancelled) once this one starts, so wait for
  // this document itself to be complete. No script is run before then: one sent to the page
  // being left can wait in the back-forward cache for good.
  bool arrived = false;
  gulong handler = g_signal_connect(panel->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view,
                                                                                      WebKitLoadEvent event,
                                                                                      gpointer flag) {
    // The URI can be null during a load, so it is checked before comparing.
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED && uri && std::string_view(uri).ends_with("/inline.html"))
      *static_cast<bool*>(flag) = true;
  }), &arrived);
  webkit_web_view_load_uri(panel->web_view(), "shell://localhost/inline.html");
  ASSERT_TRUE(gtk_test::pump_until([&] { return arrived; }));
  g_signal_handler_disconnect(panel->web_view(), handler);
  // Repeated until this document reports itself complete and its external script has run.
  ASSERT_TRUE(gtk_test::pump_until([&] {
    return run(panel, "return location.pathname === '/inline.html' && document.readyState === 'complete' && "
                      "window.externalRan === true;") == "true";
  }));
  // The policy blocked the inline script while the external one from the page's own origin ran.
  EXPECT_EQ(run(panel, "return [window.inlineRan === true, window.externalRan === true];"), "[false,true]");
}

TEST_F(Bridge, AssetsComeWithTheirContentTypes) {
  struct Case {
    const char* path;
    const char* content_type;
    std::string body;
  };
  // "/" and an unknown path get index.html; "/inline" without an extension gets inline.html; each
  // asset comes with its type and its exact bytes.
  const Case cases[] = {
      {"/index.html", "text/html", gtk_test::FixturePages::file("/index.html")},
      {"/", "text/html", gtk_test::FixturePages::file("/index.html")},
      {"/no/such/page", "text/html", gtk_test::FixturePages::file("/index.html")},
      {"/inline", "text/html", gtk_test::FixturePages::file("/inline.html")},
      {"/assets/page.js", "text/javascript", gtk_test::FixturePages::file("/assets/page.js")},
      {"/assets/page.css", "text/css", gtk_test::FixturePages::file("/assets/page.css")},
      {"/assets/font.woff2", "font/woff2", gtk_test::FixturePages::file("/assets/font.woff2")},
  };
  for (const auto& c : cases) {
    std::string body = std::string("const r = await fetch('") + c.path +
                       "'); const bytes = new Uint8Array(await r.arrayBuffer());"
                       "return [r.status, r.headers.get('content-type'), bytes.length];";
    // The expected byte count is the size of the fixture file itself, so a body that was cut or
    // padded fails.
    EXPECT_EQ(run(panel, body), nlohmann::json({200, c.content_type, c.body.size()}).dump()) << c.path;
  }
}

TEST_F(Bridge, OnlyDocumentsCarryThePolicyWithNoncesAndHashes) {
  // Returns the JSON text of the content-security-policy header, or "null" when the response has
  // none.
  auto policy_of = [&](const char* path) {
    return run(panel, std::string("return (await fetch('") + path + "')).headers.get('content-security-policy');");
  };
  auto document = nlohmann::json::parse(policy_of("/index.html"));
  ASSERT_TRUE(document.is_string());
  std::string text = document.get<std::string>();
  // The document's script-src gains a nonce after 'self'.
  EXPECT_TRUE(text.starts_with("default-src 'self'; script-src 'self' 'nonce-")) << text;
  EXPECT_NE(text.find("'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"), std::string::npos) << text;
  EXPECT_NE(text.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << text;
  // Two fetches of the same document give different policy texts, since the nonces differ.
  EXPECT_NE(policy_of("/index.html"), document.dump()) << "nonces are fresh for every response";
  // A script asset carries no policy header, which the page reads as null.
  EXPECT_EQ(policy_of("/assets/page.js"), "null");
}

TEST(PageBridgeScript, IsTheScriptWhoseHashThePageTableCarries) {
  // sodium_init returns 0 on the first call and 1 when already done; a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::string_view script = shell::gtk::page_bridge_script();
  unsigned char digest[crypto_hash_sha256_BYTES];
  // SHA-256 of the bridge script's bytes, encoded in standard padded base64, must equal the single
  // hash source the page table lists for /index.html.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The macro's length already counts the closing NUL that sodium_bin2base64 writes.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  auto sources = quorvel_page_assets().hash_sources("/index.html");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].value, "'sha256-" + std::string(text) + "'");
}

}  // namespace
