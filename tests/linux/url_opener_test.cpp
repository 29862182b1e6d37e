// The URL opener through GIO's default handler, with a handler of the test's own registered
// for a scheme of its own.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/linux/linux_plugins.h"

namespace {

namespace fs = std::filesystem;

class UrlOpener : public ::testing::Test {
 protected:
  // GIO reads the XDG folders once per process, so they are set before its first use.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/url-opener-XXXXXX";
    if (!mkdtemp(pattern)) return;
    root() = pattern;
    fs::create_directories(root() / "data/applications");
    fs::create_directories(root() / "config");
    fs::path handler = root() / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root() / "opened").string() << "'\n";
    chmod(handler.c_str(), 0755);
    std::ofstream(root() / "data/applications/shell-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener fixture\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/shelltest;\nNoDisplay=true\n";
    std::ofstream(root() / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/shelltest=shell-test-opener.desktop\n";
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root()); }
  static fs::path& root() {
    static fs::path path;
    return path;
  }

  shell::gtk::GioUrlOpener opener;
};

TEST_F(UrlOpener, HandsTheAddressToTheDefaultHandlerOfItsScheme) {
  ASSERT_FALSE(root().empty());
  auto opened = opener.open_url("shelltest://sign-in?attempt=a1&code=%20x");
  ASSERT_TRUE(opened) << opened.error();
  fs::path log = root() / "opened";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(log);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "shelltest://sign-in?attempt=a1&code=%20x\n");
}

TEST_F(UrlOpener, AnAddressNothingOpensComesBackWithTheSystemsText) {
  const char* address = "shelltest-unclaimed:nothing";
  auto opened = opener.open_url(address);
  ASSERT_FALSE(opened);
  // GIO words it by the VFS it runs on ("Operation not supported" without gvfs, "The specified
  // location is not supported" with it), so the text to see is the one GIO gives here.
  GError* error = nullptr;
  ASSERT_FALSE(g_app_info_launch_default_for_uri(address, nullptr, &error));
  ASSERT_NE(error, nullptr);
  std::string systems_text = error->message;
  g_error_free(error);
  EXPECT_FALSE(systems_text.empty());
  EXPECT_EQ(opened.error(), systems_text);
}

}  // namespace
