// Automation runs: with automation allowed, WebKitWebDriver drives the app's own web view
// (which does not load the page by itself) and the page bridge works under it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "tests/linux/gtk_test_support.h"

namespace {

// Binds a TCP socket to port 0 on loopback, reads back the port the kernel assigned, and closes
// the socket; the port stays free only until something else takes it.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One WebDriver conversation, run off the main thread while the main loop serves the app.
struct DriverSession {
  // The port the WebKitWebDriver child listens on.
  int port;
  // url_after and script_value hold the JSON text of the driver's "value" answers; failure stays
  // empty unless the conversation stopped early.
  std::string url_after;
  std::string script_value;
  std::string failure;

  // Sends GET or DELETE without a body, or otherwise POST with the JSON body; any reply whose body
  // parses as JSON counts, whatever its HTTP status, and no answer or a non-JSON body gives
  // nullopt.
  std::optional<nlohmann::json> call(httplib::Client& client, const char* method, const std::string& path,
                                     const nlohmann::json& body = nlohmann::json::object()) {
    httplib::Result response = std::string(method) == "GET" ? client.Get(path)
                               : std::string(method) == "DELETE"
                                   ? client.Delete(path)
                                   : client.Post(path, body.dump(), "application/json");
    if (!response) return std::nullopt;
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // Waits for the driver, opens a session, navigates to the app's page, reads the URL back, runs a
  // script through the page bridge and deletes the session, recording results in the fields.
  void run() {
    httplib::Client client("127.0.0.1", port);
    // A 30 s read timeout covers the driver's slower answers, such as the session start and the
    // async script.
    client.set_read_timeout(30, 0);
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The driver starts at the same time as this thread, so /status is polled every 50 ms for up
    // to 15 s before giving up.
    while (!call(client, "GET", "/status")) {
      if (std::chrono::steady_clock::now() > ready) {
        failure = "the driver never answered";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto session = call(client, "POST", "/session", {{"capabilities", nlohmann::json::object()}});
    if (!session || !(*session)["value"].contains("sessionId")) {
      failure = "no session: " + (session ? session->dump() : std::string("no answer"));
      return;
    }
    std::string base = "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    // The navigation's own answer is not checked; the URL read back here and the web view's URI
    // checked after the conversation show whether it happened.
    call(client, "POST", base + "/url", {{"url", "shell://localhost/index.html"}});
    if (auto url = call(client, "GET", base + "/url")) url_after = (*url)["value"].dump();
    // execute/async passes a callback as the last argument; the script calls it with the JSON text
    // of echo's reply, or with "rejected: ..." so that a rejection shows in script_value instead
    // of a timeout.
    auto value = call(client, "POST", base + "/execute/async",
                      {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "window.__shell.invoke('echo', {x: 1}).then((v) => done(JSON.stringify(v)), (e) => done('rejected: ' + e));"},
                       {"args", nlohmann::json::array()}});
    // dump() of a JSON string keeps its quotes and escapes, which is why the expected value is
    // "{\"x\":1}" in quotes.
    if (value) script_value = (*value)["value"].dump();
    // Ends the session before the driver process is terminated.
    call(client, "DELETE", base);
  }
};

TEST(Automation, TheDriverDrivesTheAppsOwnViewAndItsBridge) {
  if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
  // g_find_program_in_path returns a newly allocated path or NULL; it is used by the child's execl
  // and freed after the fork.
  gchar* driver = g_find_program_in_path("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  int inspector_port = free_port();
  int driver_port = free_port();
  // Read by WebKit when the first web context starts.
  setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector_port)).c_str(), 1);
  ASSERT_TRUE(gtk_test::start_gtk());

  // automation = true lets the driver take the view; unique = false keeps this test process out of
  // any single-instance hand-over.
  auto platform = std::make_shared<shell::gtk::LinuxPlatform>(
      std::vector<std::string>{"automation_test", "--automation"},
      shell::gtk::LinuxOptions{.unique = false, .automation = true});
  shell::AppBuilder builder(platform);
  // echo resolves with the args text as received, so {x: 1} comes back as {"x":1}.
  builder.invoke_handler([](const shell::App&, shell::Invoke& call) {
    if (call.command != "echo") return false;
    call.reply.resolve(call.args_json);
    return true;
  });
  shell::AppContext context;
  context.package.product_name = "Automation";
  context.package.version_text = "1.2.3";
  context.package.identifier = "test.shell.automation";
  shell::WindowConfig panel;
  panel.label = "panel";
  // An invisible panel: the driver reaches the view through the inspector server, not through
  // anything on screen.
  panel.visible = false;
  context.windows.push_back(panel);
  context.assets = &gtk_test::FixturePages::assets();
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->launch_for_test());
  auto window = std::dynamic_pointer_cast<shell::gtk::WebWindow>(app->window("panel"));
  ASSERT_TRUE(window);
  EXPECT_EQ(webkit_web_view_get_uri(window->web_view()), nullptr) << "the driver opens the page, not the app";

  std::string port_arg = "--port=" + std::to_string(driver_port);
  std::string target_arg = "--target=127.0.0.1:" + std::to_string(inspector_port);
  // The child becomes WebKitWebDriver, listening on driver_port and attached to the inspector
  // server; 127 marks a failed exec.
  pid_t driver_pid = fork();
  if (driver_pid == 0) {
    execl(driver, driver, port_arg.c_str(), target_arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  g_free(driver);
  ASSERT_GT(driver_pid, 0);

  DriverSession session{driver_port, {}, {}, {}};
  std::atomic<bool> finished = false;
  // The conversation runs on its own thread because the main thread must keep pumping the GTK main
  // loop that serves the web view; finished is atomic because it is written there and read here.
  std::thread conversation([&] {
    session.run();
    finished = true;
  });
  bool done = gtk_test::pump_until([&] { return finished.load(); }, std::chrono::seconds(60));
  // After 60 s without an end, the driver is killed so that the blocking HTTP calls on the
  // conversation thread fail and join can return.
  if (!done) kill(driver_pid, SIGKILL);
  conversation.join();
  // In every case the driver is stopped and reaped before the results are checked, so no child
  // outlives the test.
  kill(driver_pid, SIGTERM);
  waitpid(driver_pid, nullptr, 0);

  ASSERT_TRUE(done);
  ASSERT_TRUE(session.failure.empty()) << session.failure;
  EXPECT_EQ(session.url_after, R"("shell://localhost/index.html")");
  EXPECT_EQ(session.script_value, R"("{\"x\":1}")");
  // The view itself, not only the driver's answer, shows the page the driver opened.
  EXPECT_STREQ(webkit_web_view_get_uri(window->web_view()), "shell://localhost/index.html");
}

}  // namespace
