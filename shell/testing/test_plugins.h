#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/plugins.h"

namespace shell::testing {

class TestSingleInstance final : public SingleInstance {
 public:
  explicit TestSingleInstance(Callback callback) : callback_(std::move(callback)) {}
  Result<void> initialize(const App& app) override;
  void second_launch(std::vector<std::string> args, std::string cwd) const;

 private:
  Callback callback_;
  std::weak_ptr<detail::AppCore> app_;
};

class TestUrlOpener final : public UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override;
  std::vector<std::string> opened() const;
  std::optional<std::string> fail_with;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class MemoryKeyValueStore final : public KeyValueStore {
 public:
  class MemoryStore final : public Store {
   public:
    std::optional<std::string> get(std::string_view key) override;
    void set(std::string_view key, std::string json_value) override;
    Result<void> save() override;
    Result<void> commit(std::string_view key, std::string json_value) override;

    std::optional<std::string> fail_save;
    std::map<std::string, std::string, std::less<>> values;  // key -> JSON text
    std::map<std::string, std::string, std::less<>> saved;   // what the last save wrote
    int saves = 0;
    int sets = 0;
    std::mutex mutex;
  };

  Result<std::shared_ptr<Store>> open(std::string_view file_name, Options options) override;
  // The store behind a file name, created empty on first use.
  std::shared_ptr<MemoryStore> store(std::string_view file_name);
  std::optional<std::string> fail_open;
  std::vector<Options> opened_with;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemoryStore>, std::less<>> stores_;
};

class TestLoginItems final : public LoginItemManager {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  bool enabled = false;
  std::optional<std::string> fail_query, fail_enable, fail_disable;
  std::vector<std::string> calls;
};

// Accepts "Mod+…+Key" with the modifier names Control, Alt, Shift, Command and letter, digit,
// F-key and a few named keys; refuses registration of chosen keys and of keys already held.
// Can play a session without hot keys, and a desktop that binds other keys than asked.
class TestGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit TestGlobalShortcuts(Handler handler) : handler_(std::move(handler)) {}
  Result<void> initialize(const App& app) override;
  bool available() const override { return !unavailable; }
  Result<HotKey> parse(std::string_view accelerator) override;
  Result<void> register_key(const HotKey& key, const HotKeyName& name = {}) override;
  Result<void> unregister_key(const HotKey& key) override;
  std::optional<Bound> bound(const HotKey& key) const override;
  void commit() override { ++commits; }
  void when_answered(std::function<void()> answered) override;

  void press(const HotKey& key) const;
  // A desktop that has not answered yet: every when_answered waits until answer_all.
  void answer_all();
  void release(const HotKey& key) const;
  bool registered(const HotKey& key) const;
  // The name the key was last registered with.
  std::optional<HotKeyName> name_of(const HotKey& key) const;

  bool unavailable = false;  // every registration fails
  std::set<std::string> refuse;  // accelerator texts whose keys the system refuses
  std::map<std::string, Bound> desktop_binds;  // asked accelerator text -> what the desktop bound
  std::vector<std::string> calls;  // "register <id>", "unregister <id>"
  int commits = 0;
  bool holds_answers = false;

 private:
  Handler handler_;
  std::weak_ptr<detail::AppCore> app_;
  std::map<std::uint32_t, std::string> texts_;  // id -> accelerator as parsed
  std::set<std::uint32_t> registered_;
  std::map<std::uint32_t, HotKeyName> names_;
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace shell::testing
