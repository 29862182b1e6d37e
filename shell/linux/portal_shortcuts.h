#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/app.h"
#include "shell/core/plugins.h"
#include "shell/linux/global_shortcuts.h"

namespace shell::gtk {

// Global hot keys through the XDG desktop portal's GlobalShortcuts interface, for Wayland
// sessions: one portal session per process, every registered key bound with BindShortcuts
// under its name (the key as the preferred trigger), and presses from Activated and
// Deactivated. The desktop may ask the user and may bind other keys than asked, or none:
// `bound` tells what it bound, from the reply of BindShortcuts (or ListShortcuts) and from
// ShortcutsChanged. Without the portal, `available` is false and every registration fails.
//
// The portal is spoken to on a thread and main context of its own, so that a registration
// waiting for the desktop's answer never runs the app's main loop under its caller.
class PortalGlobalShortcuts final : public GlobalShortcuts {
 public:
  struct Options {
    // How long the start-up waits for the portal to answer (it may be started on demand).
    std::chrono::milliseconds start_limit{5000};
    // How long a registration waits for the desktop. A desktop that takes longer (it may be
    // asking the user) answers later; until then the key counts as asked.
    std::chrono::milliseconds answer_limit{5000};
  };

  explicit PortalGlobalShortcuts(Handler handler);
  PortalGlobalShortcuts(Handler handler, Options options);
  ~PortalGlobalShortcuts() override;

  // Connects to the session bus, looks for the portal and opens the session.
  Result<void> initialize(const App& app) override;
  bool available() const override;
  Result<HotKey> parse(std::string_view accelerator) override { return parse_accelerator(accelerator); }
  Result<void> register_key(const HotKey& key, const HotKeyName& name = {}) override;
  Result<void> unregister_key(const HotKey& key) override;
  std::optional<Bound> bound(const HotKey& key) const override;

  struct Portal;

 private:
  std::unique_ptr<Portal> portal_;
};

}  // namespace shell::gtk
