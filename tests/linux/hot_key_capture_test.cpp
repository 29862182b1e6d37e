// The settings' key capture in the real page and web view, on an X server of the test's own:
// keys typed with xdotool in several keyboard layouts are recorded by their place, the Super
// key is recorded although WebKitGTK sets no meta flag for it, and the recorded accelerator,
// grabbed, fires on the very key that was pressed.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/app_context.h"
#include "shell/core/app.h"
#include "shell/linux/hot_keys/global_shortcuts.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "tests/linux/gtk_test_support.h"
#include "tests/linux/x11_test_support.h"

namespace {

using namespace std::chrono_literals;

class HotKeyCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::display_available()) GTEST_SKIP() << "no display";
    if (!x11_test::have_tools("xdotool setxkbmap")) GTEST_SKIP() << "no xdotool or setxkbmap";
    // The keyboard layout and the focus are the server's: this test changes them on its own.
    ASSERT_TRUE(x11_test::PrivateServer::start("1024x768x24") && gtk_test::start_gtk()) << "Xvfb did not start";
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"hot_key_capture_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    shell::AppBuilder builder(platform);
    builder.invoke_handler([this](const shell::App&, shell::Invoke& call) { return answer(call); });
    hot_keys = std::make_shared<shell::gtk::X11GlobalShortcuts>(
        [this](const shell::App&, const shell::HotKey& key, shell::HotKeyState state) { log.record(key, state); });
    builder.plugin<shell::GlobalShortcuts>(hot_keys);
    shell::AppContext context = quorvel::build_app_context(quorvel_page_assets());
    context.package.identifier = "test.shell.hot_key_capture";
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = std::dynamic_pointer_cast<shell::gtk::WebWindow>(app->window("panel"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
    panel->present();
    gtk_widget_grab_focus(GTK_WIDGET(panel->web_view()));
    ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_has_focus(GTK_WIDGET(panel->web_view())); }, 10s));
    // The page draws once `config` has answered.
    ASSERT_TRUE(gtk_test::pump_until([&] { return click("button", "Settings"); }, 10s)) << "no Settings button";
    ASSERT_TRUE(gtk_test::pump_until([&] { return script("return !!document.querySelector('[aria-label^=\"Change the shortcut\"]')") == "true"; }, 10s))
        << "the settings did not open";
  }

  void TearDown() override {
    if (app) x11_test::switch_keyboard("us");
  }

  // The page's commands, as the native side answers them, without a service.
  bool answer(shell::Invoke& call) {
    if (call.command == "config") {
      call.reply.resolve(R"({"origin":"https://quorvel.test","version":"1.0.0"})");
    } else if (call.command == "preferences") {
      call.reply.resolve(nlohmann::json{{"openShortcut", open_shortcut},
                                        {"toggleShortcut", "Control+Alt+S"},
                                        {"launchAtLogin", false},
                                        {"conflicts", nlohmann::json::array()}}
                             .dump());
    } else if (call.command == "set_shortcut") {
      auto args = nlohmann::json::parse(call.args_json);
      if (args.value("kind", "") == "open" && args["accelerator"].is_string()) {
        open_shortcut = args["accelerator"].get<std::string>();
        recorded.push_back(open_shortcut);
      }
      call.reply.resolve("null");
    } else if (call.command == "api_request") {
      call.reply.reject("NETWORK_ERROR");
    } else {
      call.reply.resolve("null");
    }
    return true;
  }

  std::string script(const std::string& body) {
    auto outcome = gtk_test::run_script(panel->web_view(), body);
    return outcome.ok ? outcome.json : "exception: " + outcome.error;
  }

  // Clicks the first element of `selector` whose text or label is `name`.
  bool click(const std::string& selector, const std::string& name) {
    nlohmann::json args = {{"selector", selector}, {"name", name}};
    return script("const {selector, name} = " + args.dump() +
                  ";\n"
                  "const found = [...document.querySelectorAll(selector)].find((e) =>\n"
                  "  e.textContent.trim() === name || e.getAttribute('aria-label') === name);\n"
                  "if (!found) return false;\n"
                  "found.click();\n"
                  "return true;") == "true";
  }

  // Starts a capture for the open key, types `keys` into the view and waits for what the page
  // sends to set_shortcut.
  std::optional<std::string> capture(const std::string& keys) {
    if (!click("button", "Change the shortcut for Open Quorvel")) return std::nullopt;
    if (!gtk_test::pump_until([&] { return script("return document.body.textContent.includes('Press the keys')") == "true"; }, 5s))
      return std::nullopt;
    std::size_t before = recorded.size();
    if (!x11_test::press(keys)) return std::nullopt;
    if (!gtk_test::pump_until([&] { return recorded.size() > before; }, 5s)) {
      // End the capture, so the next one starts afresh.
      x11_test::press("Escape");
      return std::nullopt;
    }
    return recorded.back();
  }

  std::string key_cap() {
    return script(
        "const row = [...document.querySelectorAll('section div.grid')].find((b) => b.textContent.startsWith('Open Quorvel'));\n"
        "return row?.querySelector('kbd')?.textContent.trim() ?? null;");
  }

  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::shared_ptr<shell::gtk::X11GlobalShortcuts> hot_keys;
  x11_test::HotKeyLog log;
  std::optional<shell::App> app;
  std::shared_ptr<shell::gtk::WebWindow> panel;
  std::string open_shortcut = "Control+Alt+K";
  std::vector<std::string> recorded;
};

TEST_F(HotKeyCapture, TheRecordedKeyIsTheKeyThatFires) {
  struct Case {
    const char* layout;
    const char* keys;  // as this layout types them
    const char* recorded;
    const char* shown;
    const char* not_this_key;  // what a look-up by symbol would have grabbed instead
  };
  const Case cases[] = {
      {"us", "ctrl+alt+a", "Control+Alt+A", "Ctrl+Alt+A", nullptr},
      {"fr", "ctrl+alt+q", "Control+Alt+A", "Ctrl+Alt+A", "ctrl+alt+a"},
      {"de", "ctrl+alt+y", "Control+Alt+Z", "Ctrl+Alt+Z", "ctrl+alt+z"},
      {"de", "ctrl+alt+minus", "Control+Alt+/", "Ctrl+Alt+/", "ctrl+alt+7"},
      {"us", "super+k", "Command+K", "Super+K", nullptr},
      {"fr", "super+shift+q", "Shift+Command+A", "Shift+Super+A", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.keys);
    ASSERT_TRUE(x11_test::switch_keyboard(c.layout));
    std::optional<std::string> accelerator = capture(c.keys);
    ASSERT_TRUE(accelerator) << "the capture recorded nothing";
    EXPECT_EQ(*accelerator, c.recorded);
    EXPECT_EQ(key_cap(), nlohmann::json(c.shown).dump());

    auto hot_key = hot_keys->parse(*accelerator);
    ASSERT_TRUE(hot_key) << hot_key.error();
    ASSERT_TRUE(hot_keys->register_key(*hot_key));
    EXPECT_TRUE(log.fires(*hot_keys, c.keys));
    if (c.not_this_key) {
      EXPECT_FALSE(log.fires(*hot_keys, c.not_this_key));
    }
    ASSERT_TRUE(hot_keys->unregister_key(*hot_key));
  }
}

}  // namespace
