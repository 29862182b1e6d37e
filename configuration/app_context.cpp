#include "configuration/app_context.h"

#include <cmath>
#include <stdexcept>

#include "configuration/deployment.h"
#include "configuration/extra_ca.h"

namespace quorvel {

namespace {

// The logo mark: a ring with a hand at twelve o'clock, drawn at build-time fixed size.
shell::RgbaImage logo_mark_32() {
  shell::RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      double r = std::sqrt(dx * dx + dy * dy);
      bool ring = r >= 10.5 && r <= 14.5;
      bool hand = std::abs(dx) <= 1.5 && dy <= 0 && dy >= -8.5;
      if (!ring && !hand) continue;
      std::uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
      px[0] = 0x4f, px[1] = 0x46, px[2] = 0xe5, px[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

std::string_view package_version() { return QUORVEL_VERSION; }
std::string service_base_url() { return QUORVEL_BASE_URL; }
std::string extra_trusted_ca() { return kExtraTrustedCa; }

shell::AppContext build_app_context(const shell::PageAssets& assets, std::string_view version_text) {
  shell::AppContext context;

  auto version = shell::parse_semantic_version(version_text);
  if (!version) throw std::runtime_error("the package version is not a semantic version");
  context.package = {
      .product_name = "Quorvel",
      .version_text = std::string(version_text),
      .version = *version,
      .identifier = "app.quorvel.companion",
      .package_name = "quorvel-desktop",
      .description = "Quorvel for Mac: the timer in the menu bar (plan companions, FR-17.3)",
      .authors = "",
  };

  shell::WindowConfig panel;
  panel.label = "panel";
  panel.url = "index.html";
  panel.title = "Quorvel";
  panel.width = 480;
  panel.height = 320;
  panel.visible = false;
  panel.focus = false;
  panel.decorations = false;
  panel.transparent = true;
  panel.shadow = false;
  panel.resizable = false;
  panel.maximizable = false;
  panel.minimizable = false;
  panel.always_on_top = true;
  panel.visible_on_all_workspaces = true;
  panel.skip_taskbar = true;
  panel.accept_first_mouse = true;
  context.windows.push_back(panel);

  context.switches = {.private_platform_api = true, .global_script_object = false, .tray_in_configuration = false};

  context.security.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src ipc: http://ipc.localhost";
  context.security.shell_adds_sources = true;

  context.build = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"};
  if (!context.build.dev_url.starts_with("http://localhost:"))
    throw std::runtime_error("the development server address is not a URL");

  context.packaging = {
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"},
      .minimum_system_version = "10.13",
      .hardened_runtime = true,
      .dmg_window = {660, 400},
      .dmg_app_position = {180, 170},
      .dmg_applications_link = {480, 170},
  };

  context.updater = {.endpoints = {QUORVEL_UPDATE_ENDPOINT}, .pubkey = QUORVEL_UPDATE_PUBKEY};
  context.default_window_icon = logo_mark_32();
  context.assets = &assets;

  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"}) {
    context.permissions.grants.push_back(
        {.command = command, .windows = {"panel"}, .webviews = {}, .local_origin_only = true, .scope = std::nullopt});
  }
  return context;
}

}  // namespace quorvel
