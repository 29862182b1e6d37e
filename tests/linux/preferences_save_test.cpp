// `set_shortcut` against the real preferences file when it cannot be written: a folder that has
// become read-only and a full disk (a 64 KiB tmpfs). Nothing may change live: the keys, the
// binding, the file and the store's unsaved state all stay as they were.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "shell/core/app.h"
#include "shell/linux/system_services/json_file_store.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/shortcuts/shortcuts.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using quorvel::ShortcutKind;

constexpr const char* kStored = "{\n  \"openShortcut\": \"Control+Alt+K\",\n  \"panelNote\": \"kept\"\n}\n";

using quorvel::testing::read_file;

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// How the disk refuses the write.
enum class Fault { read_only, full };

// A folder of the child's own: a 64 KiB tmpfs in a private mount namespace (a user namespace
// too when not root). False where the sandbox allows neither.
bool mount_private_tmpfs(const fs::path& folder) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (uid != 0) {
    // Root inside the namespace, as the owner of the folder.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  // Mounts made here stay out of the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

// Makes writes into `folder` fail as `fault` says. Without a mount of its own the full disk is a
// file size limit (the same failing write), and the read-only folder needs a user that file
// modes stop.
std::optional<std::string> break_folder(const fs::path& folder, Fault fault, bool mounted) {
  if (fault == Fault::read_only) {
    if (mounted) {
      if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0) return "remount failed";
    } else {
      if (geteuid() == 0) return "skip";
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    return std::nullopt;
  }
  if (!mounted) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 16;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    return std::nullopt;
  }
  // Fills every block that is left.
  std::ofstream filler(folder / "filler", std::ios::binary);
  std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  return std::nullopt;
}

void mend_folder(const fs::path& folder, Fault fault, bool mounted) {
  if (fault == Fault::read_only) {
    if (mounted)
      mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=64k");
    else
      fs::permissions(folder, fs::perms::owner_all);
    return;
  }
  if (mounted) {
    fs::remove(folder / "filler");
  } else {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
}

// The whole scenario, run in a child process; what it found wrong comes back as text, "skip" when
// this sandbox cannot make the fault.
std::string scenario(const fs::path& folder, Fault fault, ShortcutKind kind, std::optional<std::string> accelerator) {
  std::string problems;
  auto check = [&](bool holds, const std::string& what) {
    if (!holds) problems += what + "\n";
  };
  fs::create_directories(folder);
  bool mounted = mount_private_tmpfs(folder);
  if (!write_text(folder / "preferences.json", kStored)) return "cannot write the first file";

  auto platform = std::make_shared<shell::testing::TestPlatform>();
  auto stores = std::make_shared<shell::gtk::JsonFileStores>(folder);
  auto hot_keys = std::make_shared<shell::testing::TestGlobalShortcuts>(shell::GlobalShortcuts::Handler{});
  shell::AppBuilder builder(platform);
  builder.plugin<shell::KeyValueStore>(stores);
  builder.plugin<shell::LoginItemManager>(std::make_shared<shell::testing::TestLoginItems>());
  builder.plugin<shell::GlobalShortcuts>(hot_keys);
  auto built = builder.build(shell::AppContext{});
  if (!built) return "the app was not built: " + built.error();
  shell::App app = *built;
  app.manage(quorvel::load_shortcuts(app));
  auto key = [&](const char* text) { return hot_keys->parse(text).value_or(shell::HotKey{}); };

  if (auto broken = break_folder(folder, fault, mounted)) return *broken;
  auto outcome = quorvel::set_shortcut(app, kind, accelerator);
  check(!outcome, "the change was reported as saved");
  if (!outcome) {
    std::string reason = fault == Fault::full ? (mounted ? "No space left on device" : "File too large")
                                              : (mounted ? "Read-only file system" : "Permission denied");
    check(outcome.error() == "Cannot write " + (folder / "preferences.json").string() + ": " + reason,
          "the error reads: " + outcome.error());
  }
  // Time enough for any delayed save.
  platform->advance(std::chrono::seconds(1));
  mend_folder(folder, fault, mounted);
  platform->advance(std::chrono::seconds(1));
  stores->flush_all();

  auto bindings = *app.state<quorvel::ShortcutState>().bindings.lock();
  check(bindings.open && bindings.open->accelerator == "Control+Alt+K", "the open binding changed");
  check(bindings.toggle && bindings.toggle->accelerator == "Control+Alt+S", "the toggle binding changed");
  check(bindings.conflicts.empty(), "a kind became a conflict");
  check(hot_keys->registered(key("Control+Alt+K")) && hot_keys->registered(key("Control+Alt+S")),
        "the old keys are not registered");
  check(!hot_keys->registered(key("Control+Alt+J")), "the new keys are registered");
  check(read_file(folder / "preferences.json") == kStored, "the file changed: " + read_file(folder / "preferences.json"));
  auto store = quorvel::open_preferences_store(app);
  check(store && (*store)->get(quorvel::shortcut_store_key(kind)) ==
                     (kind == ShortcutKind::open ? std::optional<std::string>(R"("Control+Alt+K")") : std::nullopt),
        "the store holds the unsaved value");

  // Once the disk takes writes again, the change goes through.
  auto later = quorvel::set_shortcut(app, kind, accelerator);
  check(later.has_value(), "the change failed on a mended disk: " + (later ? std::string() : later.error()));
  check(read_file(folder / "preferences.json").find("\"panelNote\": \"kept\"") != std::string::npos,
        "the other keys were not kept");
  return problems;
}

// Runs `scenario` in a child process, so that its namespaces and limits end with it.
std::string in_child(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string report = body();
    (void)!write(ends[1], report.data(), report.size());
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child ended badly";
  return report;
}

}  // namespace

TEST(PreferencesSave, AFailedWriteChangesNothingLive) {
  struct Case {
    const char* name;
    Fault fault;
    ShortcutKind kind;
    std::optional<std::string> accelerator;
  };
  const Case cases[] = {
      {"a new open key on a full disk", Fault::full, ShortcutKind::open, "Control+Alt+J"},
      {"the toggle key turned off on a full disk", Fault::full, ShortcutKind::toggle, std::nullopt},
      {"a new open key in a read-only folder", Fault::read_only, ShortcutKind::open, "Control+Alt+J"},
      {"the toggle key turned off in a read-only folder", Fault::read_only, ShortcutKind::toggle, std::nullopt},
  };
  fs::path scratch = fs::temp_directory_path() / ("preferences_save_test." + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = scratch / std::to_string(&c - cases);
    std::string report = in_child([&] { return scenario(folder, c.fault, c.kind, c.accelerator); });
    if (report == "skip") {
      std::printf("skipped (%s): root without a mount namespace cannot make a folder read-only\n", c.name);
      continue;
    }
    EXPECT_EQ(report, "");
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}
