/*
 * Keeps key-value stores as JSON objects in files, one file per store name, and replaces each file
 * whole so that a reader never sees half of a write. JsonFileStore holds the parsed object under
 * `mutex_`. `set` changes it in memory and arms a delayed save on the runtime, so a burst of sets
 * ends in one write after the quiet delay; `commit` writes at once and undoes its change if the
 * write fails. `revision_` counts changes, `saved_revision_` is the newest one on disk, and
 * `armed_` is the newest armed delayed save. JsonFileStores hands out one shared store per file
 * name and needs `initialize` before `open`.
 */
#include "shell/linux/json_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/app.h"
#include "shell/core/json.h"

namespace shell::gtk {

namespace fs = std::filesystem;

// The store's data is a JSON object whose members are the keys; it stays an empty object when the
// file does not exist yet.
struct JsonFileStore::Values {
  nlohmann::json object = nlohmann::json::object();
};

fs::path config_directory(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".config";
  }
  return base / std::string(identifier);
}

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Owns one descriptor, where a negative value means none, and closes it on destruction. The
// explicit `close` lets a writer see the result of the close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close errors matter for writes: NFS and friends report deferred write failures here.
  int close() {
    int result = ::close(fd_);
    // Marks the descriptor as gone so that the destructor does not close the same number again
    // after another open has reused it.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// `write` may take fewer bytes than asked, so the loop goes on from where it stopped, retries on
// EINTR and turns any other error into its strerror text.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// The bytes go into a hidden temporary file beside `path`, which is filled, synced, closed and
// then renamed over `path`, so the name holds either the old or the new content whole. Example:
// for /c/app/s.json the temporary file is /c/app/.s.json.XXXXXX, with mkostemp filling in the six
// X. Any failure after the temporary file exists removes it. `before_rename` runs between the
// close and the rename.
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes,
                                   const std::function<void()>& before_rename) {
  auto failure = [&](const std::string& reason) { return fail("Cannot write " + path.string() + ": " + reason); };
  fs::path folder = path.parent_path();
  std::error_code error;
  if (!folder.empty()) {
    fs::create_directories(folder, error);
    if (error) return failure(error.message());
  }
  // The temporary file sits in the same folder because rename replaces the file in one step only
  // within one filesystem.
  std::string temp_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp rewrites the template in place, so it needs a writable buffer that ends in NUL;
  // afterwards the buffer holds the real name that unlink and rename use.
  std::vector<char> temp_path(temp_name.begin(), temp_name.end());
  temp_path.push_back('\0');
  FileDescriptor fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return failure(errno_text(errno));
  auto abandon = [&](const std::string& reason) {
    ::unlink(temp_path.data());
    return failure(reason);
  };
  if (auto written = write_all(fd.get(), bytes); !written) return abandon(written.error());
  // The data is synced before the rename so that after a crash the name does not point at an empty
  // or partly written file.
  if (::fsync(fd.get()) != 0) return abandon(errno_text(errno));
  if (fd.close() != 0) return abandon(errno_text(errno));
  if (before_rename) before_rename();
  if (::rename(temp_path.data(), path.c_str()) != 0) return abandon(errno_text(errno));
  // The rename itself reaches the disk only with the folder's own fsync.
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced is not reported, because the new content is already
  // in place under its name.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// A missing file (ENOENT) gives an empty store. Any other open or read error fails, and so does
// content that is not a JSON object, such as `[1,2]` or `42`, so a later save cannot overwrite it.
Result<std::shared_ptr<JsonFileStore>> JsonFileStore::open(fs::path path, Runtime& runtime,
                                                            KeyValueStore::Options options, Faults faults) {
  auto values = std::make_unique<Values>();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) return fail("Cannot read " + path.string() + ": " + errno_text(errno));
  } else {
    std::string text;
    char buffer[4096];
    while (true) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      // A read interrupted by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail("Cannot read " + path.string() + ": " + errno_text(errno));
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    auto parsed = parse_json(text);
    if (parsed.is_discarded() || !parsed.is_object())
      return fail("Cannot read " + path.string() + ": the file is not a JSON object");
    values->object = std::move(parsed);
  }
  // The store lives in a shared_ptr because `set` arms its saves through weak_from_this.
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

// Returns the value as compact JSON text: a stored string hi comes back with its quotes, and an
// absent key gives nullopt.
std::optional<std::string> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = values_->object.find(key);
  if (found == values_->object.end()) return std::nullopt;
  return found->dump();
}

// Text that is not JSON is refused as a programming error before any lock is taken. Each call
// raises `revision_` and `armed_` and spawns a save that carries the new `armed_`. Only the newest
// one passes the check in `auto_save`, so three sets inside the delay cause a single write, one
// delay after the last set.
void JsonFileStore::set(std::string_view key, std::string json_value) {
  auto parsed = nlohmann::json::parse(json_value, nullptr, false);
  if (parsed.is_discarded()) throw ProgrammingError("store value is not JSON: " + json_value);
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    values_->object[std::string(key)] = std::move(parsed);
    ++revision_;
    generation = ++armed_;
  }
  runtime_.spawn(delayed_save(weak_from_this(), &runtime_,
                              std::chrono::duration_cast<Duration>(options_.auto_save_delay), generation));
}

// Holds only a weak pointer, so a pending sleep does not keep the store alive, and a store that is
// gone by then writes nothing.
asio::awaitable<void> JsonFileStore::delayed_save(std::weak_ptr<JsonFileStore> store, Runtime* runtime,
                                                  Duration delay, std::uint64_t generation) {
  co_await runtime->sleep(delay);
  if (auto alive = store.lock()) alive->auto_save(generation);
}

// A failed save is dropped here, but `saved_revision_` stays behind, so the next `flush` or armed
// save writes the change again.
void JsonFileStore::auto_save(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A later `set` has armed its own save: this one is not after a quiet time.
    if (generation != armed_ || saved_revision_ == revision_) return;
  }
  (void)save();
}

// `save_mutex_` lets only one writer at a time touch the file. The snapshot and its revision are
// taken under `mutex_`, and the slow write runs without it, so `get` and `set` go on meanwhile.
// Example: sets during the write raise `revision_` to 7 while this save records 5, so the store
// stays unsaved.
Result<void> JsonFileStore::save() {
  std::lock_guard writer(save_mutex_);
  std::string text;
  std::uint64_t revision;
  {
    std::lock_guard lock(mutex_);
    text = values_->object.dump(2);
    revision = revision_;
  }
  text += '\n';
  auto written = write_file_atomically(path_, text, faults_.before_rename);
  if (!written) return written;
  std::lock_guard lock(mutex_);
  if (revision > saved_revision_) saved_revision_ = revision;
  return {};
}

Result<void> JsonFileStore::commit(std::string_view key, std::string json_value) {
  auto parsed = nlohmann::json::parse(json_value, nullptr, false);
  if (parsed.is_discarded()) throw ProgrammingError("store value is not JSON: " + json_value);
  std::lock_guard writer(save_mutex_);
  std::optional<nlohmann::json> previous;
  bool was_clean;
  std::uint64_t revision;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (auto found = values_->object.find(key); found != values_->object.end()) previous = *found;
    // Copied rather than moved, because the undo below compares the key against this value.
    values_->object[std::string(key)] = parsed;
    was_clean = saved_revision_ == revision_;
    revision = ++revision_;
    text = values_->object.dump(2);
  }
  text += '\n';
  auto written = write_file_atomically(path_, text, faults_.before_rename);
  std::lock_guard lock(mutex_);
  if (written) {
    if (revision > saved_revision_) saved_revision_ = revision;
    return {};
  }
  // A later change of the same key is not ours to undo.
  auto found = values_->object.find(key);
  if (found != values_->object.end() && *found == parsed) {
    if (previous) *found = std::move(*previous);
    else values_->object.erase(found);
  }
  // Example: the store is saved at revision 3, this commit makes 4, and the write fails. The key
  // is restored and nothing else changed, so `saved_revision_` becomes 4 and the undone change
  // does not count as unsaved. A `set` made during the write leaves `revision_` above 4, and the
  // store stays unsaved.
  if (was_clean && revision_ == revision) saved_revision_ = revision_;
  return written;
}

// Writes only when a change is unsaved; this is the path `flush_all` takes for each store.
Result<void> JsonFileStore::flush() {
  {
    std::lock_guard lock(mutex_);
    if (saved_revision_ == revision_) return {};
  }
  return save();
}

JsonFileStores::JsonFileStores(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

// A folder given to the constructor wins over the one derived from the package identifier.
Result<void> JsonFileStores::initialize(const App& app) {
  std::lock_guard lock(mutex_);
  runtime_ = &app.runtime();
  if (!directory_) directory_ = config_directory(app.context().package.identifier);
  return {};
}

namespace {

// Accepts only names that stay inside the store folder: not empty, not absolute, ending in a file
// name, and with no "." or ".." part. Example: "a/b.json" passes, while "../x.json", "a/./b" and
// "x/" are refused.
bool plain_relative_name(std::string_view name) {
  if (name.empty()) return false;
  fs::path path{std::string(name)};
  if (path.is_absolute() || !path.has_filename()) return false;
  for (const auto& part : path)
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

// Opening the same name twice returns the same store object, so every user sees one set of values.
// A failed open is not kept, so the next open tries again.
Result<std::shared_ptr<KeyValueStore::Store>> JsonFileStores::open(std::string_view file_name, Options options) {
  if (!plain_relative_name(file_name)) return fail("Not a store file name: " + std::string(file_name));
  std::lock_guard lock(mutex_);
  if (!runtime_ || !directory_) throw ProgrammingError("the key-value store was used before it was initialised");
  auto found = stores_.find(file_name);
  if (found != stores_.end()) return std::static_pointer_cast<Store>(found->second);
  auto opened = JsonFileStore::open(*directory_ / std::string(file_name), *runtime_, options);
  if (!opened) return fail(opened.error());
  stores_.emplace(std::string(file_name), *opened);
  return std::static_pointer_cast<Store>(*opened);
}

// The list is copied under the lock and flushed outside it, so slow writes do not block `open`.
// Flush errors are dropped.
void JsonFileStores::flush_all() {
  std::vector<std::shared_ptr<JsonFileStore>> stores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, store] : stores_) stores.push_back(store);
  }
  for (const auto& store : stores) (void)store->flush();
}

}  // namespace shell::gtk
