#include "configuration/app_context.h"

#include <stdexcept>

#include "configuration/deployment.h"
#include "configuration/extra_ca.h"
#include "configuration/identity.h"
#include "configuration/logo_mark.h"

namespace quorvel {

std::string_view package_version() { return QUORVEL_VERSION; }
std::string service_base_url() { return QUORVEL_BASE_URL; }
std::string extra_trusted_ca() { return kExtraTrustedCa; }

shell::AppContext build_app_context(const shell::PageAssets& assets, std::string_view version_text) {
  shell::AppContext context;

  auto version = shell::parse_semantic_version(version_text);
  if (!version) throw std::runtime_error("the package version is not a semantic version");
  context.package = {
      .product_name = QUORVEL_PRODUCT_NAME,
      .version_text = std::string(version_text),
      .version = *version,
      .identifier = QUORVEL_APP_ID,
      .package_name = QUORVEL_PACKAGE_NAME,
      .description = QUORVEL_DESCRIPTION,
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
  context.default_window_icon = logo_mark(32);
  context.assets = &assets;

  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"}) {
    context.permissions.grants.push_back(
        {.command = command, .windows = {"panel"}, .webviews = {}, .local_origin_only = true, .scope = std::nullopt});
  }
  return context;
}

}  // namespace quorvel
