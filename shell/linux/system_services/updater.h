#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/core/updater.h"

namespace shell::gtk {

// The manifest's entry for this platform.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// Both take the text of minisign's own files (not base64 of them).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The signature over `message`, in the legacy (Ed25519 of the bytes) or the prehashed form
// (Ed25519 of their BLAKE2b-512), made by that key, and the trusted comment's own signature.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::string_view message);

// Writes `bytes` beside `target` (executable like it), fsyncs and renames it over `target`: a
// failure at any point leaves the old file whole.
Result<void> replace_executable(const std::filesystem::path& target, std::string_view bytes);

// The update feed, JSON: {"version": "1.2.0", "platforms": {"linux-x86_64": {"url": ...,
// "signature": base64 of the .minisig file}}}. The archive is the new executable itself; it is
// written only after its signature has been checked against the configured key. A download
// address that is not https, or an executable whose folder this user cannot write (a system-wide
// or package install), fails the update before anything is downloaded.
class LinuxUpdater final : public Updater {
 public:
  explicit LinuxUpdater(std::filesystem::path executable);
  LinuxUpdater();  // the running executable
  Result<std::unique_ptr<Configured>> build(Options options) override;

 private:
  std::filesystem::path executable_;
};

}  // namespace shell::gtk
