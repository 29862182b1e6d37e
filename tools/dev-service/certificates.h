#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dev_service {

// The files of the local test CA and of the server certificate it signed.
struct CertificateFiles {
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

// Loads the CA from the state folder or creates it there at first start, and issues a server
// certificate for 127.0.0.1 and localhost whenever the kept one is missing, expiring or was
// signed by another CA. Private keys are written 0600, every file atomically.
std::expected<CertificateFiles, std::string> ensure_certificates(const std::filesystem::path& state_dir);

}  // namespace dev_service
