/*
 * Test doubles for the shell's plugin interfaces. Tests script them through public fields such as
 * the fail_* messages and flags, then read back call logs, counters and accessors. The
 * single-instance and hot-key doubles hold the app only weakly after initialize, so events a test
 * fires through second_launch, press or release are dropped once the app core is gone. A hot key
 * must go through parse, which records the accelerator text for each id, before register_key and
 * bound can match it against refuse and desktop_binds.
 */
#include "shell/testing/test_plugins.h"

#include <algorithm>

namespace shell::testing {

Result<void> TestSingleInstance::initialize(const App& app) {
  app_ = app.core();
  return {};
}

void TestSingleInstance::second_launch(std::vector<std::string> args, std::string cwd) const {
  // Nothing is delivered before initialize or after the app core is released.
  if (auto core = app_.lock()) callback_(App(core), std::move(args), std::move(cwd));
}

Result<void> TestUrlOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // The URL is logged before the failure check, so opened() also shows a URL whose opening was
  // scripted to fail.
  opened_.push_back(url);
  if (fail_with) return fail(*fail_with);
  return {};
}

std::vector<std::string> TestUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<std::string> MemoryKeyValueStore::MemoryStore::get(std::string_view key) {
  std::lock_guard lock(mutex);
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void MemoryKeyValueStore::MemoryStore::set(std::string_view key, std::string json_value) {
  std::lock_guard lock(mutex);
  values[std::string(key)] = std::move(json_value);
  // Only values changes here. saved keeps what the last save or commit wrote, so a test can tell
  // data that was set from data that was persisted.
  ++sets;
}

Result<void> MemoryKeyValueStore::MemoryStore::save() {
  std::lock_guard lock(mutex);
  if (fail_save) return fail(*fail_save);
  saved = values;
  ++saves;
  return {};
}

Result<void> MemoryKeyValueStore::MemoryStore::commit(std::string_view key, std::string json_value) {
  std::lock_guard lock(mutex);
  // A failing commit leaves values untouched, unlike set. A successful one counts as one set and
  // one save.
  if (fail_save) return fail(*fail_save);
  values[std::string(key)] = std::move(json_value);
  saved = values;
  ++sets;
  ++saves;
  return {};
}

Result<std::shared_ptr<KeyValueStore::Store>> MemoryKeyValueStore::open(std::string_view file_name, Options options) {
  // This is checked before the options are recorded, so a refused open leaves opened_with
  // unchanged.
  if (fail_open) return fail(*fail_open);
  opened_with.push_back(options);
  // Every open of the same file name returns the same MemoryStore, so writes through one are seen
  // through the others and through store().
  return std::static_pointer_cast<Store>(store(file_name));
}

std::shared_ptr<MemoryKeyValueStore::MemoryStore> MemoryKeyValueStore::store(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  auto& slot = stores_[std::string(file_name)];
  if (!slot) slot = std::make_shared<MemoryStore>();
  return slot;
}

Result<bool> TestLoginItems::is_enabled() {
  // Each call is logged before its failure check. A failing enable or disable leaves enabled as it
  // was.
  calls.push_back("is_enabled");
  if (fail_query) return fail(*fail_query);
  return enabled;
}

Result<void> TestLoginItems::enable() {
  calls.push_back("enable");
  if (fail_enable) return fail(*fail_enable);
  enabled = true;
  return {};
}

Result<void> TestLoginItems::disable() {
  calls.push_back("disable");
  if (fail_disable) return fail(*fail_disable);
  enabled = false;
  return {};
}

Result<void> TestGlobalShortcuts::initialize(const App& app) {
  app_ = app.core();
  return {};
}

Result<HotKey> TestGlobalShortcuts::parse(std::string_view accelerator) {
  static const std::pair<std::string_view, std::uint32_t> modifier_names[] = {
      {"Control", 1}, {"Alt", 2}, {"Shift", 4}, {"Command", 8}};
  HotKey key;
  std::string_view rest = accelerator;
  std::optional<std::string_view> key_name;
  while (!rest.empty()) {
    std::size_t plus = rest.find('+');
    std::string_view token = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // Any token after the key fails, so "A+Control" is refused while "Control+A" is accepted.
    if (key_name) return fail("a key must come last: " + std::string(accelerator));
    auto modifier = std::find_if(std::begin(modifier_names), std::end(modifier_names),
                                 [&](const auto& m) { return m.first == token; });
    if (modifier != std::end(modifier_names)) {
      key.modifiers |= modifier->second;
      continue;
    }
    key_name = token;
  }
  if (!key_name || key_name->empty()) return fail("no key in: " + std::string(accelerator));
  const std::string_view named[] = {"Space", "Enter", "Tab", "Minus", "Equal", "Comma", "Period", "Slash"};
  std::uint8_t code = 0;
  if (key_name->size() == 1 && std::isalnum(static_cast<unsigned char>((*key_name)[0]))) {
    // A single letter or digit uses its own byte as the code, so "a" and "A" get different codes.
    code = static_cast<std::uint8_t>((*key_name)[0]);
  } else if (key_name->size() >= 2 && (*key_name)[0] == 'F' &&
             std::all_of(key_name->begin() + 1, key_name->end(), ::isdigit)) {
    int number = std::stoi(std::string(key_name->substr(1)));
    if (number < 1 || number > 24) return fail("unknown key: " + std::string(*key_name));
    // F1 to F24 map to 0x71 to 0x88, so "F5" gives 0x75; "F0" and "F25" fail above.
    code = static_cast<std::uint8_t>(0x70 + number);
  } else {
    auto found = std::find(std::begin(named), std::end(named), *key_name);
    if (found == std::end(named)) return fail("unknown key: " + std::string(*key_name));
    // A named key's code is 0xA0 plus its index in named: "Tab", at index 2, gives 0xA2.
    code = static_cast<std::uint8_t>(0xA0 + (found - std::begin(named)));
  }
  key.key_code = code;
  // For "Control+Shift+A", modifiers is 1|4 = 5 and the code is 0x41, so id = 0x541.
  // "Shift+Control+A" yields the same id.
  key.id = (key.modifiers << 8) | code;
  // A later parse of another text with the same id replaces the stored text, and refuse and
  // desktop_binds are matched against the latest one.
  texts_[key.id] = std::string(accelerator);
  return key;
}

Result<void> TestGlobalShortcuts::register_key(const HotKey& key, const HotKeyName& name) {
  // Every attempt is logged first. The checks then run in this order: unavailable, refused text,
  // already held.
  calls.push_back("register " + std::to_string(key.id));
  if (unavailable) return fail("no global hot keys in this session");
  auto text = texts_.find(key.id);
  if (text != texts_.end() && refuse.contains(text->second)) return fail("refused by the system");
  if (registered_.contains(key.id)) return fail("already registered");
  registered_.insert(key.id);
  names_[key.id] = name;
  return {};
}

Result<void> TestGlobalShortcuts::unregister_key(const HotKey& key) {
  calls.push_back("unregister " + std::to_string(key.id));
  if (!registered_.erase(key.id)) return fail("not registered");
  return {};
}

void TestGlobalShortcuts::when_answered(std::function<void()> answered) {
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the check and the queueing. The callback runs outside it, so a callback
    // that calls when_answered again cannot deadlock on the mutex.
    if (holds_answers) {
      waiting_.push_back(std::move(answered));
      return;
    }
  }
  answered();
}

void TestGlobalShortcuts::answer_all() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    holds_answers = false;
    // The swap empties the queue under the lock, and the callbacks run after it is released.
    // Because holds_answers is already false, any when_answered they call runs at once.
    waiting.swap(waiting_);
  }
  for (auto& answered : waiting) answered();
}

void TestGlobalShortcuts::press(const HotKey& key) const {
  if (auto core = app_.lock()) handler_(App(core), key, HotKeyState::pressed);
}

void TestGlobalShortcuts::release(const HotKey& key) const {
  if (auto core = app_.lock()) handler_(App(core), key, HotKeyState::released);
}

bool TestGlobalShortcuts::registered(const HotKey& key) const { return registered_.contains(key.id); }

std::optional<HotKeyName> TestGlobalShortcuts::name_of(const HotKey& key) const {
  auto found = names_.find(key.id);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

std::optional<GlobalShortcuts::Bound> TestGlobalShortcuts::bound(const HotKey& key) const {
  auto text = texts_.find(key.id);
  // A key counts as bound only while it is registered and has a parsed text. The desktop's answer
  // is then looked up by that text.
  if (!registered_.contains(key.id) || text == texts_.end()) return std::nullopt;
  auto found = desktop_binds.find(text->second);
  if (found == desktop_binds.end()) return std::nullopt;
  return found->second;
}

}  // namespace shell::testing
