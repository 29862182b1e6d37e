// The application process on the GTK backend, with real processes on one session bus: the
// second launch handing over to the first, exit with a status, and restart by exec. This test
// program starts itself in the role of the app (ApplicationRole.Run).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/linux/backend.h"

// The process environment, passed whole to execve in start() so the SHELL_TEST_* and
// XDG_CONFIG_HOME values set in the child after fork reach the re-executed program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; when the file is missing the stream fails and the iterator range
// is empty, so the result is "".
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes to "<path>.tmp" beside the target and renames it over the target, so a test polling with
// fs::exists or read never sees a marker that is only half written.
void write_marker(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  std::ofstream(temp) << text;
  fs::rename(temp, path);
}

// Checks done, then sleeps 20 ms, until done holds (true) or a check fails after the deadline
// (false); with the default 20 s that is roughly a thousand checks at most.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The app's part: builds the application from the real backend and runs it. What its setup
// does depends on the role.
TEST(ApplicationRole, Run) {
  // Only a child made by Application::start() has SHELL_TEST_ROLE set; in a plain run of the
  // program this test skips itself and does nothing.
  const char* role_text = std::getenv("SHELL_TEST_ROLE");
  if (!role_text) GTEST_SKIP() << "runs only as a process started by the tests below";
  std::string role = role_text;
  fs::path out = std::getenv("SHELL_TEST_OUT");
  std::string filter = "--gtest_filter=ApplicationRole.Run";
  // These four arguments, not the real command line, go to the backend; they are what a later
  // launch hands over, and ASecondLaunchHandsOver... expects exactly these four, one per line.
  std::vector<std::string> args = {"application_test", filter, "--from", role};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // argv points into the strings of args, which live until the end of this test body and so
  // outlast the app built and run below.
  shell::Backend backend = shell::linux_backend(static_cast<int>(args.size()), argv.data());
  shell::AppBuilder builder(backend.platform);
  // Runs in the primary instance when a later launch hands over: it writes each received argument
  // on its own line, then "cwd " and the later launch's working folder, to the "handed-over"
  // marker.
  builder.plugin(backend.single_instance([out](const shell::App&, std::vector<std::string> got, std::string cwd) {
    std::string text;
    for (const auto& arg : got) text += arg + "\n";
    write_marker(out / "handed-over", text + "cwd " + cwd + "\n");
  }));
  builder.plugin(backend.key_value_store());
  // Every role first writes "<role>.setup"; "exiting" and the first pass of "restarting" store a
  // preference and then exit with 7 or restart, the restarted pass writes its pid and exits with
  // 0, and "first" and "second" only keep running.
  builder.setup([out, role](const shell::App& app) -> shell::Result<void> {
    write_marker(out / (role + ".setup"), "set up\n");
    // The "restarted" marker is written before restart(), so the same process after exec finds it
    // and takes the second branch instead of restarting again.
    if (role == "exiting" || (role == "restarting" && !fs::exists(out / "restarted"))) {
      auto store = app.plugin<shell::KeyValueStore>().open("preferences.json", {});
      if (!store) return shell::fail(store.error());
      // Left to the delayed save, which the end of the process must not lose.
      (*store)->set("openShortcut", R"("Control+Alt+J")");
      if (role == "exiting") {
        app.exit(7);
      } else {
        write_marker(out / "restarted", "once\n");
        app.restart();
      }
    } else if (role == "restarting") {
      write_marker(out / "after-restart", "pid " + std::to_string(getpid()) + "\n");
      app.exit(0);
    }
    return {};
  });
  shell::AppContext context;
  // Every child of one fixture gets the id made in SetUp, so all of them build their app under the
  // same identifier; preferences() also reads the store from a folder named by it.
  context.package.identifier = std::getenv("SHELL_TEST_ID");
  auto app = builder.build(std::move(context));
  // _Exit skips the test framework's report and static destructors; the parent then sees exit
  // status 3 when the app cannot be built.
  if (!app) std::_Exit(3);
  app->run();
}

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a role process, which also links the fixture's tests, from running them and forking
    // children of its own.
    if (std::getenv("SHELL_TEST_ROLE")) GTEST_SKIP() << "a role process";
    const char* display = std::getenv("DISPLAY");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The children need an X display and a D-Bus session bus; when either variable is unset or
    // empty, every test of the fixture is skipped.
    if (!display || !*display || !bus || !*bus) GTEST_SKIP() << "needs a display and a session bus";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the folder it made.
    char pattern[] = "/tmp/application-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    out = pattern;
    // The pid of the test process goes into the identifier, so two test processes running at once
    // use different identifiers.
    id = "test.shell.application.p" + std::to_string(getpid());
  }
  void TearDown() override {
    // waitpid with WNOHANG returns 0 for a child still running; such a child is sent SIGTERM and
    // then reaped. Children already reaped by wait_for_exit were removed from started.
    for (pid_t pid : started) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!out.empty()) fs::remove_all(out);
  }

  pid_t start(const std::string& role, const fs::path& cwd) {
    // In the parent, returns the child's pid (only a positive one is recorded) or -1 when fork
    // failed. The child moves to cwd, sets its role and paths, and re-executes this program
    // through /proc/self/exe filtered to ApplicationRole.Run.
    pid_t child = fork();
    if (child != 0) {
      if (child > 0) started.push_back(child);
      return child;
    }
    // 120 and 121 mark a failed chdir and a failed exec, so they show as such in the status
    // wait_for_exit returns.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    setenv("SHELL_TEST_ROLE", role.c_str(), 1);
    setenv("SHELL_TEST_OUT", out.c_str(), 1);
    setenv("SHELL_TEST_ID", id.c_str(), 1);
    // Keeps every store of the children inside out; the key-value store's file then lies at
    // out/config/<id>/preferences.json.
    setenv("XDG_CONFIG_HOME", (out / "config").c_str(), 1);
    char filter[] = "--gtest_filter=ApplicationRole.Run";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    execve(self, argv, environ);
    _exit(121);
  }

  // The exit status, or -1 when the process did not end in time.
  int wait_for_exit(pid_t pid) {
    int status = 0;
    // waitpid with WNOHANG returns the pid only once the child has ended, filling status; wait_for
    // polls this every 20 ms.
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    std::erase(started, pid);
    // A normal exit gives its status, such as 7 for the "exiting" role; a death by signal gives
    // 200 plus the signal number, such as 215 for SIGTERM (15).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  }

  nlohmann::json preferences() {
    // With exceptions off, a missing or broken file parses to a discarded value, which then simply
    // compares unequal to the expected object instead of throwing.
    return nlohmann::json::parse(read(out / "config" / id / "preferences.json"), nullptr, false);
  }

  fs::path out;
  std::string id;
  std::vector<pid_t> started;
};

TEST_F(Application, ASecondLaunchHandsOverAndEndsWithZeroBeforeSetup) {
  fs::create_directories(out / "second cwd");
  // The first instance starts in out and must reach its setup before the second starts, so that
  // one is already running to hand over to.
  pid_t first = start("first", out);
  ASSERT_TRUE(wait_for([&] { return fs::exists(out / "first.setup"); })) << "the first instance never set up";

  pid_t second = start("second", out / "second cwd");
  EXPECT_EQ(wait_for_exit(second), 0);
  // The second launch must end with status 0 without reaching its setup: no "second.setup" marker
  // is written.
  EXPECT_FALSE(fs::exists(out / "second.setup")) << "the second instance got as far as its setup";
  ASSERT_TRUE(wait_for([&] { return fs::exists(out / "handed-over"); })) << "the first instance was not told";
  EXPECT_EQ(read(out / "handed-over"), "application_test\n--gtest_filter=ApplicationRole.Run\n--from\nsecond\ncwd " +
                                           (out / "second cwd").string() + "\n");
  // A result of 0 from waitpid with WNOHANG means the first child has not ended.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";
}

TEST_F(Application, ExitEndsWithTheStatusAfterSavingTheStores) {
  pid_t app = start("exiting", out);
  EXPECT_EQ(wait_for_exit(app), 7);
  // The stored value is read from disk after the process has ended, so the save must have happened
  // before exit.
  EXPECT_EQ(preferences(), nlohmann::json({{"openShortcut", "Control+Alt+J"}}));
}

TEST_F(Application, RestartStartsTheExecutableAgainAsThePrimaryInstance) {
  pid_t app = start("restarting", out);
  // Exec keeps the process id: the same child ends, as the restarted app.
  EXPECT_EQ(wait_for_exit(app), 0);
  ASSERT_TRUE(fs::exists(out / "after-restart")) << "the restarted app did not set up as the primary instance";
  // The pid written after the restart equals the one fork returned, so the app was replaced by
  // exec in the same process rather than started as a new one.
  EXPECT_EQ(read(out / "after-restart"), "pid " + std::to_string(app) + "\n");
  // No hand-over happened: the restarted process became the primary instance instead of finding
  // another one.
  EXPECT_FALSE(fs::exists(out / "handed-over"));
  EXPECT_EQ(preferences(), nlohmann::json({{"openShortcut", "Control+Alt+J"}}));
}

}  // namespace
