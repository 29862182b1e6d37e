#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HashSource {
  enum class Kind { script, style };
  Kind kind;
  std::string_view value;  // quoted form: 'sha256-…'
};

struct PageAsset {
  std::string_view key;                 // "/index.html"
  std::span<const std::uint8_t> stored;  // one brotli stream
};

struct PageHashSources {
  std::string_view page_key;
  std::span<const HashSource> sources;
};

// The page files carried in the executable. The table is generated at build time; lookups go
// through its perfect hash, so it needs no set-up and allocates nothing before a request.
class PageAssets {
 public:
  using Finder = const PageAsset* (*)(std::string_view key);

  constexpr PageAssets(std::span<const PageAsset> entries, Finder find,
                       std::span<const HashSource> global_hashes,
                       std::span<const PageHashSources> page_hashes)
      : entries_(entries), find_(find), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  void setup() const {}
  // Inflated afresh on every call; a stream that fails to inflate reads as missing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const PageAsset> iterate() const { return entries_; }
  std::vector<HashSource> hash_sources(std::string_view page_key) const;

 private:
  std::span<const PageAsset> entries_;
  Finder find_;
  std::span<const HashSource> global_hashes_;
  std::span<const PageHashSources> page_hashes_;
};

// Inflates one brotli stream with 4096-byte working buffers.
std::optional<std::vector<std::uint8_t>> inflate_brotli(std::span<const std::uint8_t> stored,
                                                        std::size_t first_capacity);

struct ServedAsset {
  std::string key;  // the key that was found
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// The scheme's path resolution: the path, path + ".html", path + "/index.html", "index.html".
// Every request gets an answer: a path that names nothing receives the page document.
std::optional<ServedAsset> serve_page_asset(const PageAssets& assets, std::string_view policy,
                                            std::string_view request_path);

std::string content_type_for(std::string_view key);

// The configured policy plus the page's hash sources and fresh nonces in the script and
// style directives.
std::string policy_with_sources(std::string_view policy, const std::vector<HashSource>& hashes,
                                std::string_view script_nonce, std::string_view style_nonce);

std::string percent_decode(std::string_view text);
std::string fresh_nonce();

}  // namespace shell
