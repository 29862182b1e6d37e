/*
 * Keeps one parsed JSON object per file and writes the whole object atomically. set() changes
 * memory and arms a save after the quiet time. commit() writes at once and undoes its change if
 * the write fails. revision_ counts changes and saved_revision_ records the last one written, so
 * flush() can skip a store with nothing new. The locks are always taken as save_mutex_ first, then
 * mutex_. JsonFileStores hands out one cached store per file name.
 */
#include "shell/linux/system_services/json_file_store.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/core/json.h"
#include "shell/linux/shared/files.h"

namespace shell::gtk {

namespace fs = std::filesystem;

struct JsonFileStore::Values {
  nlohmann::json object = nlohmann::json::object();
};

fs::path config_directory(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored; with HOME unset too, the base becomes "/.config".
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".config";
  }
  return base / std::string(identifier);
}

Result<std::shared_ptr<JsonFileStore>> JsonFileStore::open(fs::path path, Runtime& runtime,
                                                            KeyValueStore::Options options, Faults faults) {
  auto values = std::make_unique<Values>();
  auto text = read_file(path);
  if (!text) {
    // A missing file always opens empty; other read errors fail unless replace_unreadable is set,
    // and then the next save overwrites the file.
    if (text.error() != std::errc::no_such_file_or_directory && !options.replace_unreadable)
      return fail("Cannot read " + path.string() + ": " + text.error().message());
  } else {
    auto parsed = parse_json(*text);
    // Content that is not an object is never kept: it fails, or the store starts empty.
    if (parsed.is_object()) values->object = std::move(parsed);
    else if (!options.replace_unreadable) return fail("Cannot read " + path.string() + ": the file is not a JSON object");
  }
  // The constructor is private, so make_shared cannot reach it; shared ownership is needed because
  // set() uses weak_from_this().
  return std::shared_ptr<JsonFileStore>(
      new JsonFileStore(std::move(path), runtime, options, std::move(faults), std::move(values)));
}

JsonFileStore::JsonFileStore(fs::path path, Runtime& runtime, KeyValueStore::Options options, Faults faults,
                             std::unique_ptr<Values> values)
    : path_(std::move(path)),
      runtime_(runtime),
      options_(options),
      faults_(std::move(faults)),
      values_(std::move(values)) {}

JsonFileStore::~JsonFileStore() = default;

std::optional<std::string> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = values_->object.find(key);
  if (found == values_->object.end()) return std::nullopt;
  // Returns JSON text, not the raw value: a stored string "a" comes back as "\"a\"".
  return found->dump();
}

namespace {

// Values come from the app itself, so one that is not JSON is a programming error.
nlohmann::json parse_value(const std::string& json_value) {
  // Parsing without exceptions yields a discarded value on bad input.
  auto parsed = nlohmann::json::parse(json_value, nullptr, false);
  if (parsed.is_discarded()) throw ProgrammingError("store value is not JSON: " + json_value);
  return parsed;
}

}  // namespace

void JsonFileStore::set(std::string_view key, std::string json_value) {
  // Parsed before locking, so a bad value throws without changing the store.
  auto parsed = parse_value(json_value);
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    values_->object[std::string(key)] = std::move(parsed);
    ++revision_;
    // After three quick sets armed_ is 3; the saves armed with 1 and 2 find a newer generation and
    // return, so only the one armed last writes.
    generation = ++armed_;
  }
  // The coroutine holds only a weak pointer, so a store destroyed during the delay is not saved.
  runtime_.spawn(delayed_save(weak_from_this(), &runtime_,
                              std::chrono::duration_cast<Duration>(options_.auto_save_delay), generation));
}

asio::awaitable<void> JsonFileStore::delayed_save(std::weak_ptr<JsonFileStore> store, Runtime* runtime,
                                                  Duration delay, std::uint64_t generation) {
  co_await runtime->sleep(delay);
  if (auto alive = store.lock()) alive->auto_save(generation);
}

void JsonFileStore::auto_save(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A later `set` has armed its own save: this one is not after a quiet time.
    if (generation != armed_ || saved_revision_ == revision_) return;
  }
  (void)save();
}

Result<void> JsonFileStore::save() {
  // Held across the write so that two saves cannot finish in the wrong order.
  std::lock_guard writer(save_mutex_);
  std::string text;
  std::uint64_t revision;
  {
    std::lock_guard lock(mutex_);
    text = values_->object.dump(2);
    // Sets made during the write raise revision_ past this value, so the store stays dirty.
    revision = revision_;
  }
  text += '\n';
  auto written = write_file_atomically(path_, text, {.before_rename = faults_.before_rename});
  if (!written) return written;
  std::lock_guard lock(mutex_);
  // Only moves forward, in case a commit already recorded a later revision.
  if (revision > saved_revision_) saved_revision_ = revision;
  return {};
}

Result<void> JsonFileStore::commit(std::string_view key, std::string json_value) {
  auto parsed = parse_value(json_value);
  std::lock_guard writer(save_mutex_);
  std::optional<nlohmann::json> previous;
  bool was_clean;
  std::uint64_t revision;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // The old value, if any, is copied so a failed write can put it back.
    if (auto found = values_->object.find(key); found != values_->object.end()) previous = *found;
    values_->object[std::string(key)] = parsed;
    was_clean = saved_revision_ == revision_;
    revision = ++revision_;
    // The snapshot also holds unsaved set() changes, so a successful commit writes them too.
    text = values_->object.dump(2);
  }
  text += '\n';
  auto written = write_file_atomically(path_, text, {.before_rename = faults_.before_rename});
  std::lock_guard lock(mutex_);
  if (written) {
    if (revision > saved_revision_) saved_revision_ = revision;
    return {};
  }
  // A later change of the same key is not ours to undo.
  auto found = values_->object.find(key);
  // The key is restored only while it still holds this commit's value.
  if (found != values_->object.end() && *found == parsed) {
    if (previous) *found = std::move(*previous);
    else values_->object.erase(found);
  }
  // If the store was clean before and nothing changed since, the rolled-back memory matches the
  // file again: with revisions at 5, the commit makes 6, and saved_revision_ becomes 6.
  if (was_clean && revision_ == revision) saved_revision_ = revision_;
  return written;
}

Result<void> JsonFileStore::flush() {
  {
    std::lock_guard lock(mutex_);
    if (saved_revision_ == revision_) return {};
  }
  return save();
}

JsonFileStores::JsonFileStores(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

Result<void> JsonFileStores::initialize(const App& app) {
  std::lock_guard lock(mutex_);
  // Must run before open(), which throws otherwise.
  runtime_ = &app.runtime();
  if (!directory_) directory_ = config_directory(app.context().package.identifier);
  return {};
}

namespace {

bool plain_relative_name(std::string_view name) {
  if (name.empty()) return false;
  fs::path path{std::string(name)};
  // "prefs.json" and "sub/prefs.json" pass; "/etc/x", "dir/" and anything with "." or ".." do not.
  if (path.is_absolute() || !path.has_filename()) return false;
  for (const auto& part : path)
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

Result<std::shared_ptr<KeyValueStore::Store>> JsonFileStores::open(std::string_view file_name, Options options) {
  if (!plain_relative_name(file_name)) return fail("Not a store file name: " + std::string(file_name));
  std::lock_guard lock(mutex_);
  if (!runtime_ || !directory_) throw ProgrammingError("the key-value store was used before it was initialised");
  auto found = stores_.find(file_name);
  // A name already open returns the cached store, and the options of this call are ignored.
  if (found != stores_.end()) return std::static_pointer_cast<Store>(found->second);
  auto opened = JsonFileStore::open(*directory_ / std::string(file_name), *runtime_, options);
  if (!opened) return fail(opened.error());
  stores_.emplace(std::string(file_name), *opened);
  return std::static_pointer_cast<Store>(*opened);
}

void JsonFileStores::flush_all() {
  std::vector<std::shared_ptr<JsonFileStore>> stores;
  {
    std::lock_guard lock(mutex_);
    // Stores are copied under the lock and flushed outside it, so writing does not block open();
    // flush errors are ignored.
    for (const auto& [name, store] : stores_) stores.push_back(store);
  }
  for (const auto& store : stores) (void)store->flush();
}

}  // namespace shell::gtk
