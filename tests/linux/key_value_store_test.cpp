// The JSON file store behind the key-value store plugin: where files live, what opens, the
// delayed and explicit saves, and writes that a crash cannot tear.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/core/json.h"
#include "shell/linux/system_services/json_file_store.h"
#include "shell/testing/manual_runtime.h"
#include "shell/testing/test_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::gtk::JsonFileStore;

// Reads the whole file byte for byte, with no newline translation, so a test can compare it
// exactly with the text it wrote.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so a test can place a file in a subfolder that does not exist
// yet; the text is written as given, with no newline added.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh folder under /tmp and a manual runtime whose clock moves only when the
// test advances it.
class JsonStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates a folder of that unique name, so tests
    // never share files; it returns null on failure, which stops the setup.
    char pattern[] = "/tmp/kv-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
  }
  // Removes the folder with all it holds, including any temp file a failed save left.
  void TearDown() override { fs::remove_all(folder); }

  // Opens a store in the fixture's folder on its runtime; a failed open is reported with the
  // store's message and hands back a null pointer.
  std::shared_ptr<JsonFileStore> open(const std::string& name, JsonFileStore::Faults faults = {}) {
    auto store = JsonFileStore::open(folder / name, runtime, {}, std::move(faults));
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }
  // Tasks start when the runtime is first polled, so their sleeps begin before time moves.
  void advance(shell::Duration time) {
    runtime.poll();
    // Polling from the callback lets tasks woken while the clock moves run before advance returns.
    runtime.advance(time, [&] { runtime.poll(); });
  }
  // Parsing makes comparisons ignore spacing and key order; a missing or unparsable file throws.
  nlohmann::json on_disk(const std::string& name) { return nlohmann::json::parse(read(folder / name)); }

  fs::path folder;
  shell::testing::ManualRuntime runtime;
};

// A get returns the value's JSON text: a stored null comes back as "null", unlike an absent key,
// and nested values come back compacted.
TEST_F(JsonStore, AMissingFileOpensEmptyAndAnExistingObjectKeepsItsKeys) {
  auto fresh = open("fresh.json");
  EXPECT_FALSE(fresh->get("openShortcut"));
  EXPECT_FALSE(fs::exists(folder / "fresh.json")) << "opening writes nothing";

  write(folder / "kept.json", R"({"openShortcut": null, "other": {"nested": [1, 2]}})");
  auto kept = open("kept.json");
  EXPECT_EQ(kept->get("openShortcut"), "null");
  EXPECT_EQ(kept->get("other"), R"({"nested":[1,2]})");
}

TEST_F(JsonStore, AFileThatIsNotAJsonObjectIsAnErrorAndStaysUntouched) {
  // An empty file and a bare null are refused too, not read as an empty store; each case
  // overwrites the same path.
  for (const std::string text : {"[1, 2]", "\"text\"", "{\"broken\": ", "", "null"}) {
    write(folder / "bad.json", text);
    auto store = JsonFileStore::open(folder / "bad.json", runtime, {});
    ASSERT_FALSE(store) << text;
    EXPECT_EQ(store.error(), "Cannot read " + (folder / "bad.json").string() + ": the file is not a JSON object");
    // Moving time after a failed open shows that no delayed save writes over the file.
    advance(1s);
    EXPECT_EQ(read(folder / "bad.json"), text);
  }
}

// A value nested past the limit would end the app in the library's recursive writer at every
// start; such a file is refused as any unreadable file is.
TEST_F(JsonStore, AFileNestedPastTheLimitIsRefusedBeforeAnythingWalksIt) {
  // For levels = 3 the text is {"openShortcut": [[]]}: two arrays inside the object, three levels
  // in all.
  auto nested = [](int levels) {  // the file's own object is one level
    return R"({"openShortcut": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const int limit = shell::kJsonNestingLimit;
  write(folder / "limit.json", nested(limit));
  auto at_limit = open("limit.json");
  ASSERT_TRUE(at_limit);
  // At the limit the value reads back whole, as limit - 1 nested empty arrays, compacted.
  EXPECT_EQ(at_limit->get("openShortcut"), std::string(limit - 1, '[') + std::string(limit - 1, ']'));
  // One level past the limit and a far deeper file are refused with the message a malformed file
  // gets, and stay byte for byte as written.
  for (int levels : {limit + 1, 100'000}) {
    write(folder / "deep.json", nested(levels));
    auto store = JsonFileStore::open(folder / "deep.json", runtime, {});
    ASSERT_FALSE(store) << levels;
    EXPECT_EQ(store.error(), "Cannot read " + (folder / "deep.json").string() + ": the file is not a JSON object");
    EXPECT_EQ(read(folder / "deep.json"), nested(levels));
  }
}

TEST_F(JsonStore, SetsSaveAfterAHundredMillisecondsOfQuiet) {
  auto store = open("preferences.json");
  store->set("openShortcut", R"("Control+Alt+K")");
  // At 99 ms the delay has not run out, so no file exists; one more millisecond makes 100 and the
  // save happens.
  advance(99ms);
  EXPECT_FALSE(fs::exists(folder / "preferences.json"));
  advance(1ms);
  EXPECT_EQ(on_disk("preferences.json"), nlohmann::json({{"openShortcut", "Control+Alt+K"}}));

  // Each set restarts the quiet time.
  store->set("toggleShortcut", "null");
  // Trace: the set at 0 arms a save due at 100 ms; the set at 60 ms moves it to 160 ms, so at 120
  // ms the file still holds the first save, and at 160 ms it holds both changes, with 5 stored as
  // a number.
  advance(60ms);
  store->set("openShortcut", "5");
  advance(60ms);
  EXPECT_EQ(on_disk("preferences.json")["openShortcut"], "Control+Alt+K");
  advance(40ms);
  EXPECT_EQ(on_disk("preferences.json"), nlohmann::json({{"openShortcut", 5}, {"toggleShortcut", nullptr}}));
}

TEST_F(JsonStore, AnExplicitSaveWritesAtOnceAndKeepsOtherKeys) {
  write(folder / "preferences.json", R"({"theirs": true})");
  auto store = open("preferences.json");
  store->set("toggleShortcut", R"("Control+Alt+S")");
  // save writes at once, with no time advanced, and keeps the key the file had before the store
  // opened.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(on_disk("preferences.json"), nlohmann::json({{"theirs", true}, {"toggleShortcut", "Control+Alt+S"}}));
  // The armed auto-save finds nothing new to write.
  write(folder / "preferences.json", R"({"replaced": 1})");
  // 200 ms is well past the 100 ms delay; the text written behind the store's back survives, so no
  // second write happened.
  advance(200ms);
  EXPECT_EQ(on_disk("preferences.json"), nlohmann::json({{"replaced", 1}}));
}

TEST_F(JsonStore, ACrashBetweenTheTempFileAndTheRenameLeavesTheOldFileWhole) {
  const std::string old_text = R"({"openShortcut": "Control+Alt+K"})";
  write(folder / "preferences.json", old_text);
  // The crash runs in a forked child so that _exit ends only the child; the parent then reads what
  // the child left on disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    shell::testing::ManualRuntime child_runtime;
    auto store = JsonFileStore::open(folder / "preferences.json", child_runtime, {},
                                     {.before_rename = [] { _exit(42); }});
    if (!store) _exit(1);
    (*store)->set("openShortcut", R"("Control+Alt+J")");
    (void)(*store)->save();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Any other exit code means the child stopped elsewhere, so an intact file would prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the child did not reach the rename";
  EXPECT_EQ(read(folder / "preferences.json"), old_text);
  // The abandoned temp file is not mistaken for the store, and the next save replaces the file.
  auto store = open("preferences.json");
  EXPECT_EQ(store->get("openShortcut"), R"("Control+Alt+K")");
  store->set("openShortcut", R"("Control+Alt+J")");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(on_disk("preferences.json"), nlohmann::json({{"openShortcut", "Control+Alt+J"}}));
}

TEST_F(JsonStore, AFailedSaveSaysWhyAndLeavesNoTempFile) {
  // Root ignores the folder's permission bits, so the write would succeed and the check would mean
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // The store opens before its folder exists, since opening a missing file reads and writes
  // nothing.
  auto store = open("sub/preferences.json");
  fs::create_directories(folder / "sub");
  // 0500 lets the owner list and enter the folder but not create files in it, so the save cannot
  // create its file there.
  chmod((folder / "sub").c_str(), 0500);
  store->set("openShortcut", "null");
  auto saved = store->save();
  // Permissions are restored before any assertion can end the test, so TearDown can still remove
  // the folder.
  chmod((folder / "sub").c_str(), 0700);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot write " + (folder / "sub/preferences.json").string() + ": Permission denied");
  // An empty folder means the failed save left no temp file behind.
  EXPECT_TRUE(fs::is_empty(folder / "sub"));
}

TEST_F(JsonStore, AFailedSaveOfAFolderInTheWaySaysWhy) {
  auto store = open("preferences.json");
  // A folder at the store's path makes the save fail; the cause in the message depends on the
  // system, so only its start is checked.
  fs::create_directories(folder / "preferences.json" / "in-the-way");
  store->set("openShortcut", "null");
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Cannot write " + (folder / "preferences.json").string() + ": "))
      << saved.error();
  // Nothing but the folder in the way may remain.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "preferences.json") << "a temp file was left behind";
}

// An absolute XDG_CONFIG_HOME is used as is; a relative one is ignored, as an unset one is, and
// HOME/.config is used instead.
TEST(ConfigFolder, FollowsXdgConfigHomeThenHome) {
  // Both variables are saved here and put back at the end, so later tests see the values they had.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved_xdg = xdg ? xdg : "";
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";

  setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(shell::gtk::config_directory("app.example.id"), fs::path("/tmp/xdg-config/app.example.id"));
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("HOME", "/tmp/home-dir", 1);
  EXPECT_EQ(shell::gtk::config_directory("app.example.id"), fs::path("/tmp/home-dir/.config/app.example.id"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(shell::gtk::config_directory("app.example.id"), fs::path("/tmp/home-dir/.config/app.example.id"));

  if (xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

// Builds an app with the key-value store plugin backed by stores in the fixture's own temp folder,
// so store names resolve there.
class StorePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-plugin-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    files = pattern;
    stores = std::make_shared<shell::gtk::JsonFileStores>(files);
    shell::AppBuilder builder(platform);
    builder.plugin<shell::KeyValueStore>(stores);
    shell::AppContext context;
    context.package.identifier = "app.example.store";
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
  }
  void TearDown() override { fs::remove_all(files); }

  fs::path files;
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::shared_ptr<shell::gtk::JsonFileStores> stores;
  std::optional<shell::App> app;
};

TEST_F(StorePlugin, HandsBackTheOpenStoreAndRefusesNamesOutsideItsFolder) {
  // Opening a name twice hands back the same store object, so both callers share one set of values
  // and one pending save.
  auto first = stores->open("preferences.json", {});
  ASSERT_TRUE(first) << first.error();
  auto again = stores->open("preferences.json", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  // Empty names, absolute paths, any .. that climbs out and a name ending in a slash are refused,
  // with the name in the message.
  for (const char* name : {"", "/etc/passwd", "../outside.json", "a/../../b.json", "sub/"}) {
    auto refused = stores->open(name, {});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string("Not a store file name: ") + name);
  }
}

TEST_F(StorePlugin, FlushWritesWhatTheDelayHasNotYetSaved) {
  auto store = stores->open("preferences.json", {});
  ASSERT_TRUE(store);
  (*store)->set("openShortcut", "null");
  EXPECT_FALSE(fs::exists(files / "preferences.json"));
  // flush_all writes what the delay still holds without any time being moved.
  stores->flush_all();
  EXPECT_EQ(nlohmann::json::parse(read(files / "preferences.json")), nlohmann::json({{"openShortcut", nullptr}}));
}

TEST(StoreFolder, IsTheConfigFolderOfTheAppsIdentifier) {
  char pattern[] = "/tmp/kv-xdg-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  fs::path xdg = pattern;
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  std::string saved = previous ? previous : "";
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);

  auto platform = std::make_shared<shell::testing::TestPlatform>();
  // Built with no folder, the stores end up in a folder named for the app's identifier under
  // XDG_CONFIG_HOME.
  auto stores = std::make_shared<shell::gtk::JsonFileStores>();
  shell::AppBuilder builder(platform);
  builder.plugin<shell::KeyValueStore>(stores);
  shell::AppContext context;
  context.package.identifier = "app.example.store";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  auto store = app->plugin<shell::KeyValueStore>().open("preferences.json", {});
  ASSERT_TRUE(store);
  (*store)->set("toggleShortcut", R"("Control+Alt+S")");
  ASSERT_TRUE((*store)->save());
  EXPECT_TRUE(fs::exists(xdg / "app.example.store" / "preferences.json"));

  // The variable is restored, or removed if it was unset, so later tests are not pointed at the
  // folder removed next.
  if (previous) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(xdg);
}

}  // namespace
