// The application core: configuration, page assets, the permission rule, start-up exits and
// the setup step's frame, on the in-memory backend.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "configuration/app_context.h"
#include "configuration/logo_mark.h"
#include "shell/core/app.h"
#include "shell/core/assets.h"
#include "shell/testing/test_backend.h"
#include "shell/testing/test_platform.h"
#include "shell/testing/test_plugins.h"
#include "src/api/http_client.h"
#include "src/app/run.h"
#include "src/app/setup.h"
#include "src/panel/panel_window.h"
#include "src/shared/app_state.h"
#include "src/shortcuts/shortcuts.h"
#include "src/tray/tray.h"
#include "src/updates/updates.h"

namespace fs = std::filesystem;

namespace {

// An unopened or missing file gives an empty vector rather than throwing, so a file absent from
// the build shows up as a byte mismatch in the test that compares against it.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys map onto this folder once their leading slash is dropped, as done where the served bytes
// are compared with the built files.
fs::path page_dist() { return fs::path(QUORVEL_SOURCE_DIR) / "page" / "dist"; }

// Tests compare against this one table, and the configuration test checks that the built context
// points at this same object, so the address matters as well as the contents.
const shell::PageAssets& assets() { return quorvel_page_assets(); }

// A whole context is built on each call just to read the base policy that serve_page_asset takes
// as its second argument.
std::string policy() { return quorvel::build_app_context(assets()).security.content_security_policy; }

// The "(none)" text lets a failed lookup appear in the EXPECT_EQ message instead of dereferencing
// an empty optional.
std::string served_key(std::string_view path) {
  auto served = shell::serve_page_asset(assets(), policy(), path);
  return served ? served->key : "(none)";
}

}  // namespace

TEST(Configuration, IdentityWindowPolicyAndUpdater) {
  shell::AppContext context = quorvel::build_app_context(assets());
  EXPECT_EQ(context.package.product_name, "Quorvel");
  EXPECT_EQ(context.package.version_text, "1.0.0");
  EXPECT_EQ(context.package.version.text(), "1.0.0");
  EXPECT_EQ(context.package.identifier.size(), 21u);
  EXPECT_EQ(context.package.package_name, "quorvel-desktop");
  EXPECT_EQ(context.package.description.size(), 69u);

  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& panel = context.windows[0];
  EXPECT_EQ(panel.label, "panel");
  EXPECT_EQ(panel.url, "index.html");
  EXPECT_EQ(panel.title, "Quorvel");
  EXPECT_EQ(panel.width, 480);
  EXPECT_EQ(panel.height, 320);
  EXPECT_TRUE(panel.create);
  // The flags are combined with ||, so any single flag turning true fails the check, but the
  // message will not say which one.
  EXPECT_FALSE(panel.visible || panel.focus || panel.decorations || panel.shadow || panel.resizable ||
               panel.maximizable || panel.minimizable);
  // The combined && means all five flags must hold at once for the panel's frameless,
  // always-on-top behaviour.
  EXPECT_TRUE(panel.transparent && panel.always_on_top && panel.visible_on_all_workspaces && panel.skip_taskbar &&
              panel.accept_first_mouse);

  // Only the length and the opening directives are pinned, so any edit to the rest of the policy
  // shows up here as a changed length.
  EXPECT_EQ(context.security.content_security_policy.size(), 155u);
  EXPECT_TRUE(context.security.content_security_policy.starts_with("default-src 'self'; script-src 'self';"));

  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_EQ(context.updater.endpoints[0].size(), 47u);
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/mac/latest.json"));
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  ASSERT_EQ(context.updater.pubkey.size(), 152u);
  std::string decoded(152, '\0');
  size_t decoded_length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              context.updater.pubkey.c_str(), context.updater.pubkey.size(), nullptr,
                              &decoded_length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(decoded_length);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key "));
  // The decoded key file is expected to be a comment line followed by a key line, each ending in a
  // newline, which gives exactly two.
  EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 2);

  EXPECT_EQ(context.default_window_icon.width, 32u);
  // A 32 by 32 RGBA image holds 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.default_window_icon.rgba, quorvel::logo_mark(32).rgba) << "the window icon is the logo mark";
  EXPECT_EQ(context.assets, &assets());
}

// The installed icons are the window icon's artwork at their sizes: the same shapes in the same
// places, with smooth edges.
TEST(Configuration, LogoMarkAtEverySize) {
  // Each spot is given once in artwork units and scaled to every icon size, so one table checks
  // all the sizes.
  struct Spot {
    double x, y;  // on the artwork's 32-unit square
    bool opaque;
    const char* what;
  };
  const Spot spots[] = {
      {16.5, 3.5, true, "the ring at twelve"},       {16.5, 28.5, true, "the ring at six"},
      {3.5, 16.5, true, "the ring at nine"},         {16.5, 11.5, true, "the hand"},
      {16.5, 6.5, false, "between hand and ring"},   {16.5, 20.5, false, "below the centre"},
      {0.5, 0.5, false, "the corner"},
  };
  for (std::uint32_t size : {32u, 128u, 256u, 512u}) {
    shell::RgbaImage icon = quorvel::logo_mark(size);
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    ASSERT_EQ(icon.rgba.size(), std::size_t{size} * size * 4);
    for (const Spot& spot : spots) {
      // Truncation picks the pixel. For example, the ring at twelve (16.5, 3.5) at 128 px becomes
      // 66, 14. The .5 offsets keep each sample inside the same artwork cell at every size.
      auto x = static_cast<std::size_t>(spot.x * size / 32), y = static_cast<std::size_t>(spot.y * size / 32);
      // Pixels are stored row by row at 4 bytes each, so at 128 px the spot 66, 14 starts at byte
      // (14 * 128 + 66) * 4 = 7432.
      const std::uint8_t* pixel = &icon.rgba[(y * size + x) * 4];
      // Index 3 is alpha, and it must be fully 255 or fully 0, so sample points have to stay clear
      // of anti-aliased edges.
      EXPECT_EQ(pixel[3], spot.opaque ? 255 : 0) << size << " px, " << spot.what;
      if (spot.opaque) {
        // Colour is checked only on opaque spots, because a fully transparent pixel's colour bytes
        // carry no meaning.
        EXPECT_EQ((std::array<int, 3>{pixel[0], pixel[1], pixel[2]}), (std::array<int, 3>{0x4f, 0x46, 0xe5}));
      }
    }
    bool smooth_edge = false;
    // Starting at 3 and stepping by 4 visits only the alpha bytes. A single partly transparent
    // pixel anywhere is enough to pass.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) smooth_edge |= icon.rgba[i] > 0 && icon.rgba[i] < 255;
    EXPECT_TRUE(smooth_edge) << size << " px";
  }
}

TEST(Permissions, OnlyTheEventCommandsFromThePanel) {
  shell::AppContext context = quorvel::build_app_context(assets());
  // The grant list must hold exactly these four event commands.
  ASSERT_EQ(context.permissions.grants.size(), 4u);
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_TRUE(shell::command_permitted(context.permissions, command, "panel", true)) << command;
    EXPECT_FALSE(shell::command_permitted(context.permissions, command, "main", true)) << command;
    // "panel2" is refused, so a label must match exactly and not just by prefix.
    EXPECT_FALSE(shell::command_permitted(context.permissions, command, "panel2", true)) << command;
    // With the last argument false, even the panel is refused, so a grant needs both the label and
    // that flag.
    EXPECT_FALSE(shell::command_permitted(context.permissions, command, "panel", false)) << command;
  }
  // A command outside the event plugin is refused even for the panel.
  EXPECT_FALSE(shell::command_permitted(context.permissions, "plugin:opener|open_url", "panel", true));
}

TEST(PageAssets, ResolutionGivesTheDocumentForAnythingUnknown) {
  // Empty and root paths, a trailing slash, a name without its extension, a percent-encoded dot, a
  // directory and an unknown file all resolve to the document.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/index%2Ehtml", "/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/assets", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(served_key(path), key) << path;
}

TEST(PageAssets, EveryFileServedAsBuiltWithItsContentType) {
  int fonts = 0, scripts = 0, styles = 0;
  // Each listed key served by its own key must come back unchanged and byte-equal to the built
  // file, so stored assets must rebuild the exact original bytes.
  for (const auto& entry : assets().iterate()) {
    auto served = shell::serve_page_asset(assets(), policy(), entry.key);
    ASSERT_TRUE(served) << entry.key;
    EXPECT_EQ(served->key, entry.key);
    // The leading slash is dropped because joining an absolute path with fs::path's / operator
    // discards the left-hand folder.
    EXPECT_EQ(served->bytes, read_file(page_dist() / std::string(entry.key.substr(1)))) << entry.key;
    if (entry.key.ends_with(".woff2")) {
      ++fonts;
      EXPECT_EQ(served->content_type, "font/woff2");
      ASSERT_GE(served->bytes.size(), 12u);
      // WOFF2 header: the total length field at offset 8, big-endian.
      std::uint32_t length = (served->bytes[8] << 24) | (served->bytes[9] << 16) | (served->bytes[10] << 8) | served->bytes[11];
      // The header's length field must equal the whole file's size. For example, header bytes 00
      // 00 1A 2B would mean 6699 bytes.
      EXPECT_EQ(length, served->bytes.size()) << entry.key;
    } else if (entry.key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served->content_type, "text/javascript");
    } else if (entry.key.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(served->content_type, "text/css");
    }
    // Only the document carries a policy header; fonts, script and style are served without one.
    EXPECT_EQ(served->content_security_policy.has_value(), entry.key == "/index.html");
  }
  // The ten entries are seven fonts, one script, one stylesheet and the document.
  EXPECT_EQ(assets().iterate().size(), 10u);
  EXPECT_EQ(fonts, 7);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(PageAssets, DocumentPolicyCarriesTheHashAndFreshNonces) {
  auto hashes = assets().hash_sources("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, shell::HashSource::Kind::script);
  // The length is 53 because "'sha256-" is 8 characters, a base64 SHA-256 digest is 44, and the
  // closing quote adds 1.
  EXPECT_EQ(hashes[0].value.size(), 53u);
  EXPECT_TRUE(hashes[0].value.starts_with("'sha256-"));
  EXPECT_EQ(assets().hash_sources("/assets/other.js").size(), 1u);

  auto first = shell::serve_page_asset(assets(), policy(), "/");
  auto second = shell::serve_page_asset(assets(), policy(), "/");
  ASSERT_TRUE(first && second && first->content_security_policy && second->content_security_policy);
  const std::string& csp = *first->content_security_policy;
  // Two servings of the same document must give different policies, so the nonces are made fresh
  // for each response.
  EXPECT_NE(csp, *second->content_security_policy);
  EXPECT_NE(csp.find("script-src 'self' 'nonce-"), std::string::npos) << csp;
  // The document's script hash must appear in the served policy word for word.
  EXPECT_NE(csp.find(std::string(hashes[0].value)), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src ipc: http://ipc.localhost"), std::string::npos) << csp;
}

TEST(PageAssets, AStreamThatFailsToInflateReadsAsMissing) {
  std::string text = "<!doctype html><title>fixture</title>";
  std::vector<std::uint8_t> good(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = good.size();
  // The arguments are quality 5, a 2^22-byte window and text mode. The input only needs to make a
  // valid stream.
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, good.data()));
  good.resize(size);
  // Static storage lets the lookup lambda below name entries without capturing them, and the
  // vectors are reassigned on each run.
  static std::vector<std::uint8_t> document, broken;
  document = good;
  // Cutting off the last two bytes leaves a stream that cannot be fully inflated.
  broken = std::vector<std::uint8_t>(good.begin(), good.end() - 2);
  static const shell::PageAsset entries[] = {{"/index.html", document}, {"/app.js", broken}};
  shell::PageAssets table(entries, [](std::string_view key) -> const shell::PageAsset* {
    for (const auto& entry : entries) if (entry.key == key) return &entry;
    return nullptr;
  }, {}, {});
  // A stream that fails to inflate reads as missing from get, so serving falls back to the
  // document like any unknown path.
  EXPECT_FALSE(table.get("/app.js"));
  auto served = shell::serve_page_asset(table, "default-src 'self'", "/app.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), text);
}

class MacosVersion : public ::testing::Test {
 protected:
  fs::path tool(const std::string& body, bool executable = true) {
    // The counter gives each script its own file within one test.
    fs::path path = folder_ / ("tool" + std::to_string(count_++));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Owner-read only leaves the script unrunnable, which covers the case of a tool that exists
    // but cannot be executed.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return path;
  }
  void SetUp() override {
    // The process id keeps parallel test processes from sharing or deleting each other's folder.
    folder_ = fs::temp_directory_path() / ("quorvel-sw-vers-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
  int count_ = 0;
};

// The rules are: a tool that is missing or cannot run gives "unknown", surrounding whitespace is
// trimmed, blank output gives "unknown", a non-zero exit still uses stdout, a 0xFF byte (never
// valid UTF-8) gives "unknown", the tool is passed -productVersion, and stderr is ignored.
TEST_F(MacosVersion, ToolOutputRules) {
  EXPECT_EQ(quorvel::macos_version_text((folder_ / "absent").string()), "unknown");
  EXPECT_EQ(quorvel::macos_version_text(tool("echo 14.5", false).string()), "unknown");
  EXPECT_EQ(quorvel::macos_version_text(tool("echo 14.5").string()), "14.5");
  EXPECT_EQ(quorvel::macos_version_text(tool("printf '  14.5 \\t'").string()), "14.5");
  EXPECT_EQ(quorvel::macos_version_text(tool("printf ' \\n\\t'").string()), "unknown");
  EXPECT_EQ(quorvel::macos_version_text(tool("echo 13.0; exit 3").string()), "13.0");
  EXPECT_EQ(quorvel::macos_version_text(tool("printf '14\\377'").string()), "unknown");
  EXPECT_EQ(quorvel::macos_version_text(tool("[ \"$1\" = -productVersion ] && echo ok").string()), "ok");
  EXPECT_EQ(quorvel::macos_version_text(tool("echo 14.5 >&2").string()), "unknown");
}

TEST(UserAgent, Text) {
  EXPECT_EQ(quorvel::user_agent_text("1.0.0", "14.5"), "Quorvel/1.0.0 (Macintosh; macOS 14.5)");
}

namespace {

class FailingPlugin final : public shell::UrlOpener {
 public:
  // Failing in initialize lets the app's build fail, and the start-up exit below shows the error
  // prefixed with "opener: ".
  shell::Result<void> initialize(const shell::App&) override { return shell::fail("no browser here"); }
  shell::Result<void> open_url(const std::string&) override { return {}; }
};

}  // namespace

using StartupDeathTest = ::testing::Test;

namespace {

// No 8 MiB stack fits once the address space is used up.
void build_with_address_space_used_up() {
  // Both the soft and hard limits are lowered to 64 MiB. A lowered hard limit cannot be raised
  // again, which is why this runs only inside a death-test child.
  rlimit limit{64 * 1024 * 1024, 64 * 1024 * 1024};
  setrlimit(RLIMIT_AS, &limit);
  std::vector<std::unique_ptr<char[]>> hold;
  while (auto* block = new (std::nothrow) char[1 << 20]) hold.emplace_back(block);
  // Every free 1 MiB block is held first, so creating the 8 MiB thread stack has nothing left and
  // the start-up exit path runs.
  quorvel::build_context_on_large_stack([] { return shell::AppContext{}; });
}

}  // namespace

TEST(Startup, TheConfigurationThreadIsNamedForItsWork) {
  std::string name;
  int got = -1;
  quorvel::build_context_on_large_stack([&] {
    char buffer[16] = {};
    // The 16-byte buffer fits the Linux thread-name limit of 15 characters plus the terminating
    // NUL.
    got = pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    return shell::AppContext{};
  });
  ASSERT_EQ(got, 0);
  EXPECT_EQ(name, quorvel::kConfigurationThreadName);
}

// The build's stack pages stay with the process for good unless the stack itself goes.
TEST(Startup, TheConfigurationThreadsStackGoesWithIt) {
  std::uintptr_t stack_page = 0;
  const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  quorvel::build_context_on_large_stack([&] {
    // A volatile 64 KiB array forces real stack pages to be touched. The mask rounds down to a
    // page start; for example, with 4096-byte pages, 0x7f0012345678 becomes 0x7f0012345000.
    volatile char deep[64 * 1024] = {};
    stack_page = reinterpret_cast<std::uintptr_t>(&deep[0]) & ~(page_size - 1);
    return shell::AppContext{};
  });
  ASSERT_NE(stack_page, 0u);
  // msync fails with ENOMEM on a page that is not mapped.
  EXPECT_EQ(msync(reinterpret_cast<void*>(stack_page), page_size, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(StartupDeathTest, ConfigurationThatCannotBeBuilt) {
  // The threadsafe style re-runs the test binary for the child, which is needed because the code
  // under test creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception thrown while building ends the process with code 101 and its message on one line.
  EXPECT_EXIT(quorvel::build_context_on_large_stack([]() -> shell::AppContext { throw std::runtime_error("bad literal"); }),
              ::testing::ExitedWithCode(101), "^the generated configuration failed during its creation: bad literal\n$");
}

TEST_F(StartupDeathTest, ConfigurationThreadThatCannotBeCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the prefix is matched, because the system's error text follows it.
  EXPECT_EXIT(build_with_address_space_used_up(), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: ");
}

TEST_F(StartupDeathTest, ApplicationThatFailsToBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = shell::testing::test_backend(std::make_shared<shell::testing::TestPlatform>());
        backend.url_opener = [] { return std::make_shared<FailingPlugin>(); };
        quorvel::run(backend, [] { return quorvel::build_app_context(assets()); });
      },
      ::testing::ExitedWithCode(101), "^Quorvel failed to start: opener: no browser here\n$");
}

TEST(Startup, RunBuildsAndSetsUpOnTheInMemoryBackend) {
  auto platform = std::make_shared<shell::testing::TestPlatform>();
  // The run's return value is the platform's exit code, set here to 0.
  platform->exit_code = 0;
  std::optional<shell::App> started;
  auto backend = shell::testing::test_backend(platform);
  EXPECT_EQ(quorvel::run(backend, [] { return quorvel::build_app_context(assets()); }), 0);
  EXPECT_TRUE(platform->accessory_policy);
  auto window = platform->test_window("panel");
  ASSERT_TRUE(window);
  // The panel window is created, but it stays hidden at start.
  EXPECT_FALSE(window->config().visible);

  auto tray = platform->test_tray("quorvel");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->config().tooltip, "Quorvel");
  ASSERT_FALSE(tray->menu().items.empty());
  // With no stored token, the tray's first item offers sign-in.
  EXPECT_EQ(tray->menu().items[0].text, "Sign in to Quorvel…");
  // The clock's first pass, the timer poll and the update loop's first 30 s wait are in place.
  auto deadlines = platform->manual().deadlines();
  ASSERT_EQ(deadlines.size(), 3u);
  // Relative to the manual clock's current time, the three deadlines come back as 1 s, 30 s and 60
  // s.
  EXPECT_EQ(deadlines[0] - platform->manual().now(), std::chrono::seconds(1));
  EXPECT_EQ(deadlines[1] - platform->manual().now(), std::chrono::seconds(30));
  EXPECT_EQ(deadlines[2] - platform->manual().now(), std::chrono::seconds(60));
}

namespace {

// The helper builds the app from the real configuration on the test backend. change_context edits
// the context before build, prepare edits the platform after build but before launch, and launch
// false stops so the caller can launch the app itself.
struct SetUpApp {
  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::optional<shell::App> app;
  shell::Result<void> outcome;
  std::string stopped;  // a programming error's message

  explicit SetUpApp(std::function<void(shell::AppContext&)> change_context = {},
                    std::function<void(shell::testing::TestPlatform&)> prepare = {}, bool launch = true) {
    shell::AppBuilder builder = quorvel::app_builder(shell::testing::test_backend(platform));
    shell::AppContext context = quorvel::build_app_context(assets());
    if (change_context) change_context(context);
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << built.error();
    app.emplace(*built);
    if (prepare) prepare(*platform);
    if (!launch) return;
    try {
      outcome = app->launch_for_test();
    } catch (const shell::ProgrammingError& error) {
      stopped = error.what();
    }
  }
};

}  // namespace

TEST(Setup, EveryManagedStateAndTheStatusItem) {
  SetUpApp setup;
  ASSERT_TRUE(setup.outcome) << setup.outcome.error();
  const shell::App& app = *setup.app;
  auto& state = app.state<quorvel::AppState>();
  EXPECT_EQ(state.base_url, quorvel::service_base_url());
  EXPECT_FALSE(state.base_url.ends_with("/"));
  // The user agent is built from the same version lookup the test calls, so the expected text
  // follows whatever the host reports.
  EXPECT_EQ(state.user_agent, "Quorvel/1.0.0 (Macintosh; macOS " + quorvel::macos_version_text() + ")");
  EXPECT_TRUE(state.client);
  EXPECT_FALSE(quorvel::is_signed_in(state.session));
  EXPECT_TRUE(app.has_state<quorvel::ShortcutState>());
  EXPECT_TRUE(app.has_state<quorvel::PanelState>());
  EXPECT_TRUE(app.has_state<quorvel::UpdateState>());
  EXPECT_TRUE(quorvel::get_panel(app));
  EXPECT_TRUE(setup.platform->test_tray("quorvel"));
}

TEST(Setup, TheTokenComesBackFromTheKeyring) {
  SetUpApp setup({}, [](shell::testing::TestPlatform& platform) {
    // The keyring is keyed by a service and account pair. With a token present, the session is
    // signed in and the menu offers the timer toggle.
    platform.secrets.items[{"app.quorvel.companion", "session"}] = "tok";
  });
  ASSERT_TRUE(setup.outcome);
  EXPECT_TRUE(quorvel::is_signed_in(setup.app->state<quorvel::AppState>().session));
  auto menu = setup.platform->test_tray("quorvel")->menu();
  EXPECT_EQ(menu.items[0].id, "toggle");
  EXPECT_EQ(menu.items[0].text, "Start a timer");
}

// The connection and the token are begun at launch, beside the windows' creation; the setup
// step keeps what was begun and makes neither a second time.
TEST(Setup, TheServiceConnectionBegunAtLaunchIsTheOneTheAppKeeps) {
  auto platform = std::make_shared<shell::testing::TestPlatform>();
  platform->secrets.items[{"app.quorvel.companion", "session"}] = "tok";
  auto client = quorvel::build_service_http_client();
  ASSERT_TRUE(client) << client.error();
  // The counter is atomic because the connection is begun at launch, beside window creation, and
  // may be made off the test's thread.
  std::atomic<int> connections{0};
  shell::AppBuilder builder = quorvel::app_builder(
      shell::testing::test_backend(platform), [&]() -> shell::Result<quorvel::ServiceConnection> {
        ++connections;
        return quorvel::ServiceConnection{"https://service.test", *client};
      });
  auto built = builder.build(quorvel::build_app_context(assets()));
  ASSERT_TRUE(built) << built.error();
  auto launched = built->launch_for_test();
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(connections, 1);
  auto& state = built->state<quorvel::AppState>();
  // The app must keep the very client this factory returned, not a second one made during setup.
  EXPECT_EQ(state.client, *client);
  EXPECT_EQ(state.base_url, "https://service.test");
  EXPECT_EQ(quorvel::session_token(state.session), "tok");
  // config().menu is the menu the tray was created with, so the restored token was already known
  // when the tray was made.
  EXPECT_EQ(platform->test_tray("quorvel")->config().menu.items[0].id, "toggle") << "the menu it was made with";
}

TEST(Setup, NoPanelWindowStopsTheStepAfterAppStateAndBeforeAnyStatusItem) {
  // Renaming the only window leaves no panel, so setup throws a ProgrammingError after AppState is
  // managed and before the tray is made.
  SetUpApp setup([](shell::AppContext& context) { context.windows[0].label = "main"; });
  EXPECT_EQ(setup.stopped, "the panel window is declared in the generated configuration");
  EXPECT_TRUE(setup.app->has_state<quorvel::AppState>());
  EXPECT_FALSE(setup.platform->test_tray("quorvel"));
}

TEST(Setup, AStatusItemThatCannotBeCreatedFailsTheStepAfterTheConversion) {
  SetUpApp setup({}, [](shell::testing::TestPlatform& platform) { platform.fail_tray = "no status area"; });
  ASSERT_FALSE(setup.outcome);
  // A tray that cannot be created is an ordinary error in outcome, not a thrown ProgrammingError,
  // and the panel has already been made by then.
  EXPECT_EQ(setup.outcome.error(), "no status area");
  EXPECT_TRUE(quorvel::get_panel(*setup.app));
  EXPECT_FALSE(setup.platform->test_tray("quorvel"));
}

TEST_F(StartupDeathTest, AFailedSetupEndsTheProcessWithItsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUpApp setup({}, [](shell::testing::TestPlatform& platform) { platform.fail_tray = "no status area"; }, false);
        setup.app->launch();
      },
      ::testing::ExitedWithCode(101), "^Failed to setup app: no status area\n$");
}
