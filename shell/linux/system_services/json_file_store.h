#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/plugins.h"
#include "shell/core/runtime.h"

namespace shell::gtk {

// $XDG_CONFIG_HOME/<identifier> ($HOME/.config when XDG_CONFIG_HOME is unset or relative).
std::filesystem::path config_directory(std::string_view identifier);

// One JSON object file. Values are kept parsed; `set` arms a save after the configured quiet
// time, and every save writes the whole object atomically.
class JsonFileStore final : public KeyValueStore::Store, public std::enable_shared_from_this<JsonFileStore> {
 public:
  struct Faults {
    std::function<void()> before_rename;
  };

  // A missing file opens empty; a file that cannot be read or is not a JSON object is an error
  // and stays as it is, unless the options say to replace it.
  static Result<std::shared_ptr<JsonFileStore>> open(std::filesystem::path path, Runtime& runtime,
                                                     KeyValueStore::Options options, Faults faults = {});
  ~JsonFileStore() override;

  std::optional<std::string> get(std::string_view key) override;
  void set(std::string_view key, std::string json_value) override;
  Result<void> save() override;
  Result<void> commit(std::string_view key, std::string json_value) override;
  // Saves only when a change has not been written yet.
  Result<void> flush();
  const std::filesystem::path& path() const { return path_; }

  struct Values;

 private:
  JsonFileStore(std::filesystem::path path, Runtime& runtime, KeyValueStore::Options options, Faults faults,
                std::unique_ptr<Values> values);
  static asio::awaitable<void> delayed_save(std::weak_ptr<JsonFileStore> store, Runtime* runtime, Duration delay,
                                            std::uint64_t generation);
  void auto_save(std::uint64_t generation);

  const std::filesystem::path path_;
  Runtime& runtime_;
  const KeyValueStore::Options options_;
  const Faults faults_;

  std::mutex mutex_;  // the store's lock: values and counters
  std::unique_ptr<Values> values_;
  std::uint64_t revision_ = 0;
  std::uint64_t saved_revision_ = 0;
  std::uint64_t armed_ = 0;

  std::mutex save_mutex_;  // one writer at a time, so a later snapshot is never overwritten
};

// The key-value store plugin: one store per file name under the app's config folder.
class JsonFileStores final : public KeyValueStore {
 public:
  // Without a directory the plugin uses config_directory(the app's identifier).
  explicit JsonFileStores(std::optional<std::filesystem::path> directory = std::nullopt);
  Result<void> initialize(const App& app) override;
  Result<std::shared_ptr<Store>> open(std::string_view file_name, Options options) override;
  // Writes every store that has unsaved changes (at exit and before a restart).
  void flush_all();

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> directory_;
  Runtime* runtime_ = nullptr;
  std::map<std::string, std::shared_ptr<JsonFileStore>, std::less<>> stores_;
};

}  // namespace shell::gtk
