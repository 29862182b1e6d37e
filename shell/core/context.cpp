/*
 * Parses semantic versions under strict syntax and prints them back, and decides whether a plugin
 * command is allowed from the permission grants, matching window labels with shell glob patterns.
 */
#include "shell/core/context.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

namespace shell {

namespace {

// "0" passes but "01" does not; from_chars must consume every character and fails on signs or
// values beyond 64 bits.
bool numeric_identifier(std::string_view text, std::uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Parts must be non-empty and use only ASCII letters, digits and '-'; with the flag an all-digit
// part cannot start with 0, so "rc.01" fails as a pre-release but passes as build data.
bool dot_separated_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_without_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build data is split off first because it may itself contain '-': "1.2.3-rc.1+exp-2" gives
  // build "exp-2", pre-release "rc.1".
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!dot_separated_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!dot_separated_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    if (!numeric_identifier(text.substr(0, dot), *fields[i])) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Any grant naming the command exactly may pass; a local-only grant skips non-local callers, and a
// window pattern must match the label. A grant with no window patterns never matches, and webviews
// and scope are not consulted.
bool command_permitted(const PermissionSet& permissions, std::string_view command,
                       std::string_view window_label, bool local_origin) {
  std::string label(window_label);
  return std::any_of(permissions.grants.begin(), permissions.grants.end(), [&](const PermissionGrant& grant) {
    if (grant.command != command) return false;
    if (grant.local_origin_only && !local_origin) return false;
    return std::any_of(grant.windows.begin(), grant.windows.end(), [&](const std::string& pattern) {
      return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
    });
  });
}

}  // namespace shell
