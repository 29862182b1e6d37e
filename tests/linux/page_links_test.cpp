// Links in a real WebKit web view: new-window links go to the URL opener when they are web
// addresses, and the view never leaves the app's page.

#include <gtest/gtest.h>

#include "shell/core/app.h"
#include "shell/linux/linux_platform.h"
#include "shell/linux/panel_window/web_window.h"
#include "shell/linux/web_page/page_links.h"
#include "shell/testing/test_plugins.h"
#include "tests/linux/gtk_test_support.h"

namespace {

using namespace std::chrono_literals;

// Loads links.html in a hidden panel window on a real LinuxPlatform, with a test URL opener that
// records each address handed to it.
class PageLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where GTK cannot start, as with no display, the tests are skipped.
    if (!gtk_test::start_gtk()) GTEST_SKIP() << "no display";
    platform = std::make_shared<shell::gtk::LinuxPlatform>(std::vector<std::string>{"page_links_test"},
                                                           shell::gtk::LinuxOptions{.unique = false});
    shell::AppBuilder builder(platform);
    builder.plugin<shell::UrlOpener>(opener);
    shell::AppContext context;
    context.package.product_name = "Links";
    context.package.identifier = "test.shell.links";
    shell::WindowConfig window;
    window.label = "panel";
    window.url = "links.html";
    window.visible = false;
    context.windows.push_back(window);
    context.security.content_security_policy = "default-src 'self'";
    context.assets = &gtk_test::FixturePages::assets();
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
    panel = std::dynamic_pointer_cast<shell::gtk::WebWindow>(app->window("panel"));
    ASSERT_TRUE(panel);
    // Tests start only once the page has loaded, so their clicks reach its elements.
    ASSERT_TRUE(gtk_test::pump_until([&] { return panel->page_loaded(); }));
  }

  std::string run(const std::string& body) {
    auto outcome = gtk_test::run_script(panel->web_view(), body);
    // A script error comes back as text starting with "exception: " instead of failing the call.
    return outcome.ok ? outcome.json : "exception: " + outcome.error;
  }
  std::string address() { return webkit_web_view_get_uri(panel->web_view()); }

  std::shared_ptr<shell::testing::TestUrlOpener> opener = std::make_shared<shell::testing::TestUrlOpener>();
  std::shared_ptr<shell::gtk::LinuxPlatform> platform;
  std::optional<shell::App> app;
  std::shared_ptr<shell::gtk::WebWindow> panel;
};

TEST_F(PageLinks, NewWindowLinksToTheWebOpenInTheBrowserAndNothingElseDoes) {
  const std::string page = address();
  ASSERT_EQ(page, "shell://localhost/links.html");
  // Of the four links clicked, only the https and the http ones reach the opener; the mail and
  // file ones do not.
  for (const char* id : {"https", "mail", "file", "http"}) run(std::string("document.getElementById('") + id + "').click();");
  // Of the three window.open calls only the https address reaches the opener; the javascript one
  // and the empty one are dropped.
  run("window.open('https://example.com/opened'); window.open('javascript:void 0'); window.open('');");
  // Once three openings are seen, settling gives any late extra one time to arrive, so the exact
  // comparison would catch it.
  ASSERT_TRUE(gtk_test::pump_until([&] { return opener->opened().size() >= 3; }, 5s));
  gtk_test::settle();
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://issues.example.com/WEB-12", "http://example.com/plain",
                                                       "https://example.com/opened"}));
  EXPECT_EQ(address(), page);
}

TEST_F(PageLinks, TheViewStaysOnTheAppsPage) {
  run("document.getElementById('same').click();");
  // A fixed wait, since a refused navigation gives no event to wait for.
  gtk_test::settle(300ms);
  EXPECT_EQ(address(), "shell://localhost/links.html") << "a link out of the app is refused";
  EXPECT_TRUE(opener->opened().empty());

  // A link to another of the app's own pages does load in the view.
  run("document.getElementById('inside').click();");
  ASSERT_TRUE(gtk_test::pump_until([&] { return address() == "shell://localhost/index.html"; }, 5s))
      << "the app's own pages still load";
}

// Case does not matter; mailto, tel, file, javascript, the app's shell scheme, ftp, the empty
// string and an https address without // are all refused.
TEST(WebAddresses, OnlyHttpAndHttps) {
  for (const char* url : {"https://example.com", "http://example.com/a?b", "HTTPS://EXAMPLE.COM"})
    EXPECT_TRUE(shell::gtk::is_web_address(url)) << url;
  for (const char* url : {"mailto:a@example.com", "tel:+123", "file:///etc/passwd", "javascript:alert(1)", "shell://localhost/",
                          "https:example.com", "", "ftp://example.com"})
    EXPECT_FALSE(shell::gtk::is_web_address(url)) << url;
}

}  // namespace
