// Launch at login as an XDG autostart entry, in a temporary $XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/core/app.h"
#include "shell/linux/system_services/autostart.h"
#include "shell/testing/test_platform.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using quorvel::testing::read_file;

// Each test gets a fresh folder under the temporary folder with XDG_CONFIG_HOME pointing at
// root/config, which is not created, so no autostart folder exists at first.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("autostart-test-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same pid may have left.
    fs::remove_all(root);
    fs::create_directories(root);
    config = root / "config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  // The entry the tests expect: <config>/autostart/<name>.desktop.
  fs::path entry() const { return config / "autostart" / "Quorvel.desktop"; }

  fs::path root, config;
  // Made with the entry's name and the executable written into its Exec key.
  shell::gtk::XdgAutostart login_item{"Quorvel", "/opt/quorvel/quorvel"};
};

}  // namespace

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  // No autostart folder yet: off, and turning off is no error.
  ASSERT_EQ(login_item.is_enabled(), false);
  ASSERT_TRUE(login_item.disable());

  ASSERT_TRUE(login_item.enable());
  EXPECT_EQ(login_item.entry_path(), entry());
  // The Exec value is the path in double quotes; the X-GNOME key set to true marks the entry on.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=\"/opt/quorvel/quorvel\"\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(login_item.is_enabled(), true);
  // Written in place of a temp file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  // Enabling twice keeps one entry.
  ASSERT_TRUE(login_item.enable());
  EXPECT_EQ(login_item.is_enabled(), true);

  ASSERT_TRUE(login_item.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(login_item.is_enabled(), false);
  ASSERT_TRUE(login_item.disable());
}

TEST_F(Autostart, AnEntrySwitchedOffInPlaceReadsAsOff) {
  fs::create_directories(entry().parent_path());
  // Two ways to switch an entry off in place: Hidden=true, or the GNOME key set to false with
  // spaces around "=" and a CRLF line end; both read as off.
  for (const char* text : {"[Desktop Entry]\nType=Application\nHidden=true\n",
                           "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\nExec=quorvel\n"}) {
    std::ofstream(entry()) << text;
    EXPECT_EQ(login_item.is_enabled(), false) << text;
  }
  // The keys count only in the entry's own group.
  std::ofstream(entry()) << "[Desktop Entry]\nExec=quorvel\n[Desktop Action Other]\nHidden=true\n";
  EXPECT_EQ(login_item.is_enabled(), true);
}

// Traced: inside the quoted Exec value a space stays as it is, "%" becomes "%%", and "$", the
// double quote, the backquote and the backslash each get an escaping backslash that is itself
// doubled, so "$" is written as \\$ and "\" as \\\\.
TEST_F(Autostart, TheExecutableIsQuotedForTheExecKey) {
  EXPECT_NE(shell::gtk::autostart_entry("Quorvel", "/opt/My Apps/quor$vel%1\"x`\\").find(
                "\nExec=\"/opt/My Apps/quor\\\\$vel%%1\\\\\"x\\\\`\\\\\\\\\"\n"),
            std::string::npos)
      << shell::gtk::autostart_entry("Quorvel", "/opt/My Apps/quor$vel%1\"x`\\");
}

TEST_F(Autostart, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
  // With XDG_CONFIG_HOME unset, the entry goes under $HOME/.config, here root/.config.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", root.c_str(), 1);
  ASSERT_TRUE(login_item.enable());
  EXPECT_TRUE(fs::exists(root / ".config" / "autostart" / "Quorvel.desktop"));
}

TEST_F(Autostart, FailuresCarryTheSystemsText) {
  // The autostart folder cannot be made where a file stands.
  fs::create_directories(config);
  // A plain file named "autostart" stands where the folder must be: the query still reads as off
  // without an error, while enable fails with a text naming the folder.
  std::ofstream(config / "autostart") << "not a folder";
  EXPECT_EQ(login_item.is_enabled(), false);
  auto refused = login_item.enable();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("autostart"), std::string::npos) << refused.error();

  // An entry that cannot be read or removed.
  fs::remove(config / "autostart");
  // A folder at the entry's path, holding a child so that it is not empty, can be neither read as
  // an entry nor removed: the query fails with a text naming the file, and disable fails too.
  fs::create_directories(entry() / "inside");
  auto query = login_item.is_enabled();
  ASSERT_FALSE(query);
  EXPECT_NE(query.error().find("Quorvel.desktop"), std::string::npos) << query.error();
  EXPECT_FALSE(login_item.disable());
}

TEST_F(Autostart, TheProductNameComesFromTheConfiguration) {
  auto platform = std::make_shared<shell::testing::TestPlatform>();
  shell::AppBuilder builder(platform);
  // Made with only the executable; the name of the entry file comes from the package's product
  // name once the app is built.
  auto plugin = std::make_shared<shell::gtk::XdgAutostart>("/usr/bin/quorvel");
  builder.plugin<shell::LoginItemManager>(plugin);
  shell::AppContext context;
  context.package.product_name = "Quorvel";
  ASSERT_TRUE(builder.build(std::move(context)));
  // entry_path is checked only after build, where the configured product name has become the
  // entry's file name.
  EXPECT_EQ(plugin->entry_path(), entry());
  ASSERT_TRUE(plugin->enable());
  EXPECT_NE(read_file(entry()).find("Exec=\"/usr/bin/quorvel\"\n"), std::string::npos);
}
