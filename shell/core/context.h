#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/core/assets.h"

namespace shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"
  bool operator==(const SemanticVersion&) const = default;
  std::string text() const;
};
// Strict semantic-version syntax; none for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
};

// The window keys the shell understands; defaults are the shell's own.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "shell";
  double width = 800;
  double height = 600;
  bool create = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool allow_link_preview = true;
  bool incognito = false;
};

struct AppSwitches {
  bool private_platform_api = false;
  bool global_script_object = false;
  bool tray_in_configuration = false;
};

struct SecurityPolicy {
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool shell_adds_sources = true;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

struct BuildSettings {
  std::string dev_url;        // e.g. "http://localhost:1420/"
  std::string frontend_dist;  // relative to the native project's configuration folder
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
  bool hardened_runtime = false;
  std::array<int, 2> dmg_window{};
  std::array<int, 2> dmg_app_position{};
  std::array<int, 2> dmg_applications_link{};
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

struct PermissionGrant {
  std::string command;                    // "plugin:event|listen"
  std::vector<std::string> windows;       // glob patterns over window labels
  std::vector<std::string> webviews;      // glob patterns over web-view labels
  bool local_origin_only = true;          // the app's own page, never a remote one
  std::optional<std::string> scope;
};

struct PermissionSet {
  std::vector<PermissionGrant> grants;
};

// Everything the shell needs before it can build the application; fixed at build time.
struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  AppSwitches switches;
  SecurityPolicy security;
  BuildSettings build;
  PackagingSettings packaging;
  UpdaterSettings updater;
  RgbaImage default_window_icon;
  const PageAssets* assets = nullptr;
  PermissionSet permissions;
};

// A plugin command from a page passes only when a grant names it, the page is local and one of
// the grant's window patterns matches the calling window's label.
bool command_permitted(const PermissionSet& permissions, std::string_view command,
                       std::string_view window_label, bool local_origin);

}  // namespace shell
