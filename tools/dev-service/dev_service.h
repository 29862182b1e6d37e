#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dev_service {

struct Options {
  // Where the CA and the server certificate are kept between runs.
  std::filesystem::path state_dir;
  // 0 picks a free port.
  int port = 8443;
  // The account that the browser sign-in page signs in.
  std::string google_email = "demo@quorvel.test";
  // The version that the update feed offers until a test publishes another: the app's own, so
  // that a dev build is up to date.
  std::string app_version = QUORVEL_DEV_SERVICE_APP_VERSION;
  // Where the e-mailed codes go ("sign-in code for EMAIL: 123456"); stdout when empty.
  std::function<void(const std::string& line)> print_line;
};

// A fake Quorvel service on https://127.0.0.1:PORT with demo data held in memory, and the dev
// build's update feed under /updates/.
class DevService {
 public:
  static std::expected<std::unique_ptr<DevService>, std::string> start(Options options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const;
  std::string base_url() const;
  const std::filesystem::path& ca_certificate() const;
  // Stops listening and wakes stalled requests; safe to call twice.
  void stop();

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dev_service
