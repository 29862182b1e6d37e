#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/core/context.h"
#include "shell/core/plugins.h"
#include "shell/core/result.h"

namespace shell {

// One release the update feed offers for this platform.
struct UpdateRelease {
  SemanticVersion version;
  std::string archive_url;
  std::string signature;  // base64 of the minisign signature file
};

// Self-update: fetch the release manifest, download the offered archive, check its signature
// against the configured public key and only then install it in place of the running executable.
class Updater : public Plugin {
 public:
  // True when the feed's release should be installed over the running version.
  using VersionComparison = std::function<bool(const SemanticVersion& running, const SemanticVersion& offered)>;

  struct FetchReply {
    std::uint16_t status = 0;
    std::string body;
  };
  // A GET of `url` with the given Accept header; an error when no reply came, or when its body
  // would pass `max_bytes`.
  using Fetch =
      std::function<asio::awaitable<Result<FetchReply>>(std::string url, std::string accept, std::size_t max_bytes)>;

  struct Options {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the minisign public-key file
    SemanticVersion running_version;
    VersionComparison should_install;
    // Every request of the updater (the manifest, the archive) goes through this.
    Fetch fetch;
  };

  // An updater built for one check. Its errors carry the updater's own texts.
  class Configured {
   public:
    virtual ~Configured() = default;
    // None when no release should be installed.
    virtual asio::awaitable<Result<std::optional<UpdateRelease>>> check() = 0;
    virtual asio::awaitable<Result<void>> download_and_install(const UpdateRelease& release) = 0;
  };

  std::string_view name() const override { return "updater"; }
  virtual Result<std::unique_ptr<Configured>> build(Options options) = 0;
};

}  // namespace shell
