/*
 * Manages launch at login as a desktop entry file in the autostart config folder. is_enabled()
 * reads the file and treats a missing entry, or one switched off in place, as off. enable() writes
 * a fresh entry atomically, and disable() deletes it. initialize() must run first, because the
 * product name gives the file name.
 */
#include "shell/linux/system_services/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "shell/core/app.h"
#include "shell/linux/shared/files.h"
#include "shell/linux/system_services/json_file_store.h"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

// The string escapes of a desktop entry value.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // A backslash is doubled and newline, tab and carriage return become two-character escapes;
      // all other bytes pass through unchanged.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One quoted Exec argument: the quoting escapes first, then the value's own escapes; a "%"
// would otherwise read as a field code.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    // Trace for "/opt/A$": the quoting escape gives "/opt/A\$" in quotes, and escape_value then
    // doubles the backslash, so the file holds Exec="/opt/A\\$".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A '%' is doubled to "%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_value(quoted);
}

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r");
  // A line of only spaces, tabs and carriage returns trims to an empty string.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Desktop environments switch an entry off in place with one of these keys.
bool entry_switched_off(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry_group = false;
  while (std::getline(lines, line)) {
    std::string trimmed = trim(line);
    if (trimmed.starts_with("[")) {
      // Each group header switches the group, so keys count only while inside [Desktop Entry].
      in_entry_group = trimmed == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim(trimmed.substr(0, equals));
    std::string value = trim(trimmed.substr(equals + 1));
    // Values are compared exactly, so "True" or "FALSE" leaves the entry on.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

std::string autostart_entry(std::string_view name, const fs::path& executable) {
  // The written entry always sets X-GNOME-Autostart-enabled=true, so is_enabled() reports it as
  // on.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escape_value(name) + "\n"
         "Exec=" + exec_argument(executable.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(fs::path executable) : executable_(std::move(executable)) {}

XdgAutostart::XdgAutostart(std::string product_name, fs::path executable)
    : product_name_(std::move(product_name)), executable_(std::move(executable)) {}

Result<void> XdgAutostart::initialize(const App& app) {
  // A name given to the constructor takes precedence over the configured one.
  if (product_name_.empty()) product_name_ = app.context().package.product_name;
  // The name becomes a file name, so an empty name or one containing '/' is refused.
  if (product_name_.empty() || product_name_.find('/') != std::string::npos)
    return fail("the product name cannot name an autostart entry: " + product_name_);
  return {};
}

fs::path XdgAutostart::entry_path() const { return config_directory("autostart") / (product_name_ + ".desktop"); }

Result<bool> XdgAutostart::is_enabled() {
  fs::path path = entry_path();
  auto text = read_file(path);
  if (!text) {
    // A missing file or a path through a non-directory means not enabled rather than an error.
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
      return false;
    return fail("Cannot read " + path.string() + ": " + text.error().message());
  }
  return !entry_switched_off(*text);
}

Result<void> XdgAutostart::enable() {
  if (executable_.empty()) return fail("the running executable cannot be found");
  // This replaces any existing entry, including one a desktop switched off, so enabling switches
  // it back on.
  return write_file_atomically(entry_path(), autostart_entry(product_name_, executable_));
}

Result<void> XdgAutostart::disable() {
  fs::path path = entry_path();
  // A file that is already gone counts as disabled, not as a failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return fail("Cannot remove " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace shell::gtk
