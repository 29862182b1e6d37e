#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.h"

namespace shell {

class App;

// A platform plugin: registered on the builder in order and initialised in that order when the
// application is built. A plugin that fails to initialise fails the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> initialize(const App& app) {
    (void)app;
    return {};
  }
};

// A second launch hands its arguments and working directory over and ends with status 0.
class SingleInstance : public Plugin {
 public:
  using Callback = std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
  std::string_view name() const override { return "single-instance"; }
};

// Keeps the app's native panels by window label. The panel objects are the app's own.
class NativePanelManager : public Plugin {
 public:
  class Panel {
   public:
    virtual ~Panel() = default;
  };
  std::string_view name() const override { return "nspanel"; }

  // An entry with the same label is replaced (and released).
  void insert(std::string label, std::shared_ptr<Panel> panel);
  std::shared_ptr<Panel> remove(std::string_view label);
  std::shared_ptr<Panel> get(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Panel>>> panels_;
};

// One JSON object file per store; values travel as JSON texts.
class KeyValueStore : public Plugin {
 public:
  class Store {
   public:
    virtual ~Store() = default;
    // Locked get and set of one key. `set` arms the delayed auto-save.
    virtual std::optional<std::string> get(std::string_view key) = 0;
    virtual void set(std::string_view key, std::string json_value) = 0;
    virtual Result<void> save() = 0;
    // Sets one key and writes the file at once, all or nothing: when the write fails the key
    // keeps its old value and nothing of the change is left to a later save.
    virtual Result<void> commit(std::string_view key, std::string json_value) = 0;
  };
  struct Options {
    std::chrono::milliseconds auto_save_delay{100};
  };
  std::string_view name() const override { return "store"; }
  // The same file asked for again gives the store that is already open.
  virtual Result<std::shared_ptr<Store>> open(std::string_view file_name, Options options) = 0;
};

class UrlOpener : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  virtual Result<void> open_url(const std::string& url) = 0;
};

class LoginItemManager : public Plugin {
 public:
  std::string_view name() const override { return "autostart"; }
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

struct HotKey {
  std::uint32_t modifiers = 0;
  std::uint8_t key_code = 0;
  std::uint32_t id = 0;
  bool operator==(const HotKey&) const = default;
};

enum class HotKeyState { pressed, released };

// What the app calls a hot key, for desktops that bind keys on an app's behalf and list them.
struct HotKeyName {
  std::string id;  // the same in every run, so the desktop can keep what the user chose
  std::string description;
};

// Register and unregister run on the main thread; callers elsewhere wait for the outcome. Where
// a desktop binds the keys for the app, they only change the set that `commit` hands over.
class GlobalShortcuts : public Plugin {
 public:
  using Handler = std::function<void(const App&, const HotKey&, HotKeyState)>;
  std::string_view name() const override { return "global-shortcut"; }
  // False where the session offers no global hot keys at all: every registration fails.
  virtual bool available() const { return true; }
  virtual Result<HotKey> parse(std::string_view accelerator) = 0;
  virtual Result<void> register_key(const HotKey& key, const HotKeyName& name = {}) = 0;
  virtual Result<void> unregister_key(const HotKey& key) = 0;

  // A desktop that binds the keys itself may bind others than asked, or none, and change them
  // later. For a registered key: the accelerator that really fires, none when no key does:
  // another client holds the keys (`taken`), or the desktop has not bound any (yet). Nothing
  // where the asked keys are the ones that fire.
  struct Bound {
    std::optional<std::string> accelerator;
    bool taken = false;
  };
  virtual std::optional<Bound> bound(const HotKey& key) const {
    (void)key;
    return std::nullopt;
  }

  // A desktop that binds the keys for the app is handed the whole set at once: the
  // registrations since the last commit reach it together, and only when the set changed.
  // Never waits.
  virtual void commit() {}
  // Calls `answered` once the desktop has answered every commit so far, on any thread; at once
  // where keys are taken as they are registered.
  virtual void when_answered(std::function<void()> answered) { answered(); }
};

// The Secret Service / keychain: one secret per (service, account).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when the store cannot be reached at all.
  virtual bool available() = 0;
  // Raw bytes of the secret; none when there is no item or it cannot be read.
  virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
  virtual Result<void> store(const std::string& service, const std::string& account,
                             const std::string& secret) = 0;
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace shell
