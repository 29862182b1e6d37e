#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/app.h"
#include "shell/core/plugins.h"
#include "shell/linux/hot_keys/global_shortcuts.h"

namespace shell::gtk {

// Global hot keys through the XDG desktop portal's GlobalShortcuts interface, for Wayland
// sessions: one portal session per process, named after the app so that the desktop lists the
// keys under that name and keeps the user's own changes across starts. Registering only changes
// the set; `commit` hands the whole set over, once per change: in CreateSession's options (which
// Plasma 5.27 reads) and, when the session does not hold it yet, with BindShortcuts (which other
// desktops read, and Plasma answers by opening its shortcut settings). The desktop may ask the
// user and may bind other keys than asked, or none: `bound` tells what it bound, from its answers
// and from ShortcutsChanged. Presses come from Activated and Deactivated. Without the portal,
// `available` is false and every registration fails.
//
// The portal is spoken to on a thread and main context of its own; nothing here waits for it.
class PortalGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit PortalGlobalShortcuts(Handler handler);
  ~PortalGlobalShortcuts() override;

  // Starts the portal thread, which connects to the session bus and looks for the portal.
  Result<void> initialize(const App& app) override;
  // True until the portal is known to be missing.
  bool available() const override;
  Result<HotKey> parse(std::string_view accelerator) override { return parse_accelerator(accelerator); }
  Result<void> register_key(const HotKey& key, const HotKeyName& name = {}) override;
  Result<void> unregister_key(const HotKey& key) override;
  std::optional<Bound> bound(const HotKey& key) const override;
  void commit() override;
  void when_answered(std::function<void()> answered) override;

  // The session's handle token, which the desktop may show as the keys' owner: the app's name in
  // the letters, digits and "_" that a token may hold.
  static std::string session_token(std::string_view app_name);

  struct Portal;

 private:
  std::unique_ptr<Portal> portal_;
};

}  // namespace shell::gtk
