/*
 * Checks an update feed for a newer release of the running Linux executable and, when one is
 * chosen, downloads it, verifies its minisign signature with libsodium and renames the new bytes
 * over the executable. LinuxUpdater::build validates the options and decodes the configured public
 * key once, then returns a ConfiguredLinuxUpdater holding the options, the key and the executable
 * path. Its check asks each endpoint in turn and parses the first usable manifest with
 * read_manifest. download_and_install then takes that UpdateRelease through the https check, the
 * signature decode, a writability check, the download, verify_minisign and finally
 * replace_executable.
 */
#include "shell/linux/system_services/updater.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/json.h"
#include "shell/linux/shared/files.h"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

// Minisign key and signature files open with a line carrying the first prefix; a signature file's
// third line carries the second, and the text after it is covered by the global signature.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// An Ed25519 signature is 64 bytes, so a decoded signature line is 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
// A manifest is a few hundred bytes; one far larger is not read, let alone parsed.
constexpr std::size_t kManifestSizeLimit = 64 * 1024;
// The executable is some tens of MiB; anything this large is not a release.
constexpr std::size_t kArchiveSizeLimit = std::size_t{256} * 1024 * 1024;

// Decodes padded standard base64 and skips spaces, tabs and line breaks. The output buffer of
// text.size() bytes is always large enough, because decoding only shrinks the text.
Result<std::string> decode_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // If libsodium stops before the end of the text, end falls short and the whole decode fails
  // rather than returning a prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not base64");
  // length is the decoded size; for example, 8 base64 characters give 6 bytes.
  bytes.resize(length);
  return bytes;
}

// Splits on '\n' and drops one trailing '\r', so CRLF files read like LF ones. A final newline
// adds no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle line. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

bool sodium_ready() {
  // sodium_init runs only on the first call and the static keeps its outcome; a return of 1,
  // meaning already initialised, also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Any 2xx passes; for example, 204 passes and 304 fails.
bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// The feed is not signed: its download address may name any scheme, and only https may pass.
bool https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// Distribution packages own /usr (but not /usr/local); only the package manager replaces what
// they installed.
bool package_managed(const fs::path& folder) {
  // lexically_normal folds "." and ".." parts, so /usr/local/../bin becomes /usr/bin and counts as
  // package managed.
  std::string text = folder.lexically_normal().string();
  // /usr/local and everything under it are excluded, and a bare /usr does not start with "/usr/".
  return text.starts_with("/usr/") && !text.starts_with("/usr/local/") && text != "/usr/local";
}

// Turns an errno from checking or replacing the target into a message. Permission and read-only
// errors name the package manager when the folder is package managed, and the unwritable folder
// otherwise. Any other code falls back to strerror's text.
std::string install_failure(const fs::path& target, int error) {
  fs::path folder = target.parent_path();
  if (error == EACCES || error == EPERM || error == EROFS) {
    if (package_managed(folder))
      return "Installed as a package, the app is updated by the package manager: it cannot replace " +
             target.string() + " itself.";
    return "The app cannot replace " + target.string() + ": the folder " + folder.string() +
           " is not writable for this user.";
  }
  return "Cannot install " + target.string() + ": " + std::strerror(error);
}

// Before anything is downloaded: an executable that cannot be replaced fails the update at once.
Result<void> check_replaceable(const fs::path& target) {
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent, so the current directory is checked instead. errno is
  // read immediately after access fails, before anything can overwrite it.
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) return fail(install_failure(target, errno));
  return {};
}

// The release of one manifest; `entry` is looked up only when it should be installed.
Result<std::optional<UpdateRelease>> read_manifest(const std::string& body, const Updater::Options& options) {
  nlohmann::json manifest = parse_json(body);
  // Any value that is not a JSON object fails here.
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  auto version_field = manifest.find("version");
  if (version_field == manifest.end() || !version_field->is_string())
    return fail("the update manifest has no version");
  std::string version_text = version_field->get<std::string>();
  std::string_view bare = version_text;
  // One leading 'v' is dropped, so "v1.2.0" and "1.2.0" are read alike.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto version = parse_semantic_version(bare);
  if (!version) return fail("the update manifest's version is not a semantic version: " + version_text);
  // When should_install declines, the result is a successful empty optional. Platforms are then
  // never looked at, so a manifest without this platform's entry still reports no update.
  if (!options.should_install(options.running_version, *version)) return std::optional<UpdateRelease>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return fail("the update manifest has no platforms");
  // The entry is looked up under kUpdatePlatform. Both url and signature must be strings, and the
  // signature stays base64 text until download time.
  auto entry = platforms->find(std::string(kUpdatePlatform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("the update manifest has no " + std::string(kUpdatePlatform) + " release");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return fail("the " + std::string(kUpdatePlatform) + " release needs a url and a signature");
  return UpdateRelease{*version, url->get<std::string>(), signature->get<std::string>()};
}

// Keeps the options, the decoded key and the target path that build has already checked. check and
// download_and_install share nothing else, so the caller passes the release found by check back
// in.
class ConfiguredLinuxUpdater final : public Updater::Configured {
 public:
  ConfiguredLinuxUpdater(Updater::Options options, MinisignPublicKey key, fs::path executable)
      : options_(std::move(options)), key_(key), executable_(std::move(executable)) {}

  asio::awaitable<Result<std::optional<UpdateRelease>>> check() override {
    std::string last_error;
    // The endpoints in order; the first one that answers with a manifest decides.
    for (const std::string& endpoint : options_.endpoints) {
      // The size limit is handed to fetch together with the accepted content type.
      auto reply = co_await options_.fetch(endpoint, "application/json", kManifestSizeLimit);
      // A transport failure, a non-2xx status and an unreadable manifest all move on to the next
      // endpoint, each overwriting last_error.
      if (!reply) {
        last_error = "The update manifest could not be fetched: " + reply.error();
        continue;
      }
      if (!success_status(reply->status)) {
        last_error = "the update feed answered with status " + std::to_string(reply->status);
        continue;
      }
      auto release = read_manifest(reply->body, options_);
      if (!release) {
        last_error = release.error();
        continue;
      }
      // A parsed manifest ends the loop even when it holds no release, so later endpoints are not
      // asked.
      co_return release;
    }
    // Reached only when every endpoint failed. The message is that of the last endpoint tried;
    // build guarantees there was at least one.
    co_return fail(last_error);
  }

  // The cheap checks run first: the https check, the signature decode and the writability check
  // all happen before any download. The archive is written only after verify_minisign succeeds.
  asio::awaitable<Result<void>> download_and_install(const UpdateRelease& release) override {
    if (!https_address(release.archive_url)) co_return fail("The release's download address is not an https address.");
    // release.signature is base64 of the whole .minisig file; decoding it yields the file text
    // that verify_minisign splits into lines.
    auto signature = decode_base64(release.signature);
    if (!signature) co_return fail("the release's signature is not base64");
    if (auto replaceable = check_replaceable(executable_); !replaceable) co_return replaceable;
    // The whole archive is held in memory, up to kArchiveSizeLimit, and is both verified and
    // written from this one buffer, so the bytes checked are the bytes installed.
    auto reply = co_await options_.fetch(release.archive_url, "application/octet-stream", kArchiveSizeLimit);
    if (!reply) co_return fail("The update could not be downloaded: " + reply.error());
    if (!success_status(reply->status))
      co_return fail("Download request failed with status: " + std::to_string(reply->status));
    // Nothing is written before the archive has proved to come from the key's holder.
    if (auto verified = verify_minisign(key_, *signature, reply->body); !verified) co_return fail(verified.error());
    co_return replace_executable(executable_, reply->body);
  }

 private:
  Updater::Options options_;
  // Parsed once in build, so the configured base64 key is not decoded again for each update.
  MinisignPublicKey key_;
  fs::path executable_;
};

}  // namespace

// A minisign public key file is a comment line followed by one base64 line. Decoded, it is 2
// algorithm bytes, an 8-byte key id and the 32-byte key, 42 bytes in all. Lines after the second
// are ignored.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail("not a minisign public key");
  auto bytes = decode_base64(lines[1]);
  // Only the "Ed" algorithm is accepted; the key id and the key are copied out from offsets 2 and
  // 10.
  if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || bytes->substr(0, 2) != "Ed")
    return fail("not a minisign Ed25519 public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// Two checks must both pass. The first is the signature on the second line over the message. The
// second is the global signature on the fourth line over those 64 signature bytes followed by the
// third line's comment text, so an altered comment also fails.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::string_view message) {
  if (!sodium_ready()) return fail("the signature library cannot start");
  std::vector<std::string_view> lines = lines_of(signature_text);
  // Fewer than four lines, or prefixes out of place, fail before any decoding.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("not a minisign signature");
  auto signature = decode_base64(lines[1]);
  auto global_signature = decode_base64(lines[3]);
  // The signature line must decode to 2 algorithm bytes, the 8-byte key id and 64 signature bytes
  // (74 in all); the global signature is exactly 64 bytes.
  if (!signature || signature->size() != 2 + 8 + kSignatureBytes || !global_signature ||
      global_signature->size() != kSignatureBytes)
    return fail("not a minisign signature");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // "Ed" signs the message bytes themselves, while "ED" signs their BLAKE2b digest; any other pair
  // fails.
  if (algorithm != "Ed" && algorithm != "ED") return fail("an unknown signature algorithm");
  // A key id that differs from the configured key's fails before any cryptography is run.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the archive was signed with another key");

  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);
  bool valid;
  if (algorithm == "ED") {
    // crypto_generichash is unkeyed BLAKE2b here (null key, length 0). At
    // crypto_generichash_BYTES_MAX the digest is 64 bytes, and that digest is what the signature
    // covers.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    valid = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key.key.data()) == 0;
  }
  if (!valid) return fail("the archive's signature does not verify");

  // The global signature's message is the 64 raw signature bytes followed by the comment text
  // after its prefix, without the line break.
  std::string signed_comment(signature->data() + 10, kSignatureBytes);
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global_signature->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

Result<void> replace_executable(const fs::path& target, std::string_view bytes) {
  // The new file takes the old one's permission bits, setuid, setgid and sticky included through
  // the 07777 mask. It falls back to 0755 when the target cannot be stat'ed, for example when it
  // does not exist yet.
  mode_t mode = 0755;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  auto replaced = replace_file(target, bytes, {.mode = mode});
  // The error's value is read as an errno, so the same messages as the writability check come out.
  if (!replaced) return fail(install_failure(target, replaced.error().value()));
  return {};
}

LinuxUpdater::LinuxUpdater(fs::path executable) : executable_(std::move(executable)) {}
// Delegates with running_executable(); an empty result does not fail here but makes build fail.
LinuxUpdater::LinuxUpdater() : LinuxUpdater(running_executable()) {}

Result<std::unique_ptr<Updater::Configured>> LinuxUpdater::build(Options options) {
  if (options.endpoints.empty()) return fail("no update endpoint is configured");
  for (const std::string& endpoint : options.endpoints)
    if (!endpoint.starts_with("https://")) return fail("the update endpoint is not an https URL: " + endpoint);
  if (!options.fetch || !options.should_install) return fail("the updater needs a client and a version comparison");
  if (executable_.empty()) return fail("the running executable cannot be found");
  auto key_text = decode_base64(options.pubkey);
  if (!key_text) return fail("the update public key is not base64");
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return fail(key.error());
  return std::make_unique<ConfiguredLinuxUpdater>(std::move(options), *key, executable_);
}

}  // namespace shell::gtk
