// The sticky sign-out's marker as the app keeps it, in session.json of its config folder: a file
// there that cannot be read never lets a start load the token.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/linux/system_services/json_file_store.h"
#include "shell/testing/test_platform.h"
#include "src/api/session.h"

namespace {

namespace fs = std::filesystem;

const std::pair<std::string, std::string> kItem{"app.example.session", "session"};

class SignOutMarkerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sign-out-marker-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  // One start of the app: its key-value store reads the folder anew.
  std::unique_ptr<quorvel::CredentialStore> start() {
    shell::AppBuilder builder(platform);
    builder.plugin<shell::KeyValueStore>(std::make_shared<shell::gtk::JsonFileStores>(folder));
    shell::AppContext context;
    context.package.identifier = kItem.first;
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << built.error();
    return quorvel::make_keychain_store(*built);
  }
  std::string marker() {
    std::ifstream in(folder / "session.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool says_signed_out(bool signed_out) {
    auto json = nlohmann::json::parse(marker(), nullptr, false);
    return json.is_object() && json.value("signedOut", !signed_out) == signed_out;
  }
  std::optional<std::string> item() {
    auto found = platform->secrets.items.find(kItem);
    if (found == platform->secrets.items.end()) return std::nullopt;
    return found->second;
  }

  fs::path folder;
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
};

TEST_F(SignOutMarkerFile, OneThatCannotBeReadIsASignOutAndIsReplacedByAGoodOne) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"garbage", [](const fs::path& file) { std::ofstream(file) << "{\"signedOut\": tr"; }},
      {"nested 100,000 deep",
       [](const fs::path& file) {
         std::ofstream(file) << R"({"signedOut": true, "x": )" << std::string(100'000, '[')
                             << std::string(100'000, ']') << "}";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder / "session.json");
    c.make(folder / "session.json");
    const std::string unreadable = marker();
    platform->secrets.items[kItem] = "tok-left-behind";
    platform->secrets.fail_remove = "Cannot delete an item in a locked collection";

    // The keyring still refuses the delete: signed out, and the marker now says so.
    EXPECT_EQ(start()->load(), std::nullopt);
    EXPECT_EQ(item(), "tok-left-behind");
    EXPECT_NE(marker(), unreadable);
    EXPECT_TRUE(says_signed_out(true)) << marker();
    EXPECT_EQ(start()->load(), std::nullopt);

    // Once it takes the delete, the next start clears both.
    platform->secrets.fail_remove.reset();
    EXPECT_EQ(start()->load(), std::nullopt);
    EXPECT_EQ(item(), std::nullopt);
    EXPECT_TRUE(says_signed_out(false)) << marker();

    // A sign-in and a sign-out whose delete fails again stick as ever.
    ASSERT_TRUE(start()->save("tok-new"));
    EXPECT_EQ(start()->load(), "tok-new");
    platform->secrets.fail_remove = "locked";
    start()->remove();
    EXPECT_TRUE(says_signed_out(true)) << marker();
    EXPECT_EQ(start()->load(), std::nullopt);
    EXPECT_EQ(item(), "tok-new");
    platform->secrets.fail_remove.reset();
  }
}

// A folder in its place cannot be replaced: every start stays signed out and tries the delete.
TEST_F(SignOutMarkerFile, AFolderInItsPlaceKeepsEveryStartSignedOut) {
  fs::create_directories(folder / "session.json" / "inside");
  platform->secrets.items[kItem] = "tok-left-behind";
  platform->secrets.fail_remove = "Cannot delete an item in a locked collection";
  for (int launch = 0; launch < 2; ++launch) EXPECT_EQ(start()->load(), std::nullopt) << launch;
  EXPECT_EQ(item(), "tok-left-behind");
  platform->secrets.fail_remove.reset();
  EXPECT_EQ(start()->load(), std::nullopt);
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder / "session.json" / "inside"));
}

}  // namespace
