#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/tray.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace shell::gtk {

// The status item's menu, served as com.canonical.dbusmenu on the session bus. Main thread only.
// A new menu replaces the whole layout; a host's click on an item comes back as its id.
class DbusMenuServer {
 public:
  static constexpr const char* kObjectPath = "/MenuBar";
  using Activated = std::function<void(const std::string& id)>;

  explicit DbusMenuServer(Activated on_activated);
  ~DbusMenuServer();
  DbusMenuServer(const DbusMenuServer&) = delete;
  DbusMenuServer& operator=(const DbusMenuServer&) = delete;

  void set_menu(const Menu& menu);

 private:
  DbusmenuServer* server_;
  // Shared with pending activations, which run after the click's D-Bus reply.
  std::shared_ptr<Activated> on_activated_;
};

// The dbusmenu spelling of a label: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(const std::string& text);
// "CmdOrCtrl+Q" -> {{"Control", "q"}}; empty for no accelerator.
std::vector<std::vector<std::string>> dbusmenu_shortcut(const std::string& accelerator);

}  // namespace shell::gtk
