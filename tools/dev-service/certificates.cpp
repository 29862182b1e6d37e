#include "tools/dev-service/certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dev_service {

namespace {

namespace fs = std::filesystem;

// Takes the OpenSSL free function as a template argument, so each owning alias below gets an empty
// deleter that calls the matching cleanup.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

using Failure = std::unexpected<std::string>;

// Certificate lifetimes in days: 3650 for the CA and 397 for the server certificate.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
// A certificate that expires within this one day already counts as invalid, so it is replaced a
// day before it would lapse.
constexpr long kRenewBeforeSeconds = 86400;

// Reports only the earliest queued OpenSSL error and then empties the queue. With nothing queued,
// the caller's text is returned alone; otherwise the result is, for example, "cannot sign the
// certificate: " followed by the library's text for the code.
std::string openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// temp file, fsync, rename, fsync of the folder: a crash never leaves half a key behind.
std::expected<void, std::string> write_file_atomically(const fs::path& path, const std::string& bytes,
                                                       mode_t mode) {
  // The temporary sits beside the target so the rename stays within one folder. A leftover from an
  // earlier run is removed first, because O_EXCL would otherwise refuse to create it.
  fs::path temporary = path;
  temporary += ".tmp";
  ::unlink(temporary.c_str());
  // The mode is applied at creation, further narrowed by the umask, so a key file never exists
  // with wider permissions, even briefly.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Failure("cannot create " + temporary.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  // Loops because write may accept fewer bytes than asked. EINTR retries; any other error, or a
  // write of zero bytes, removes the temporary.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Failure("cannot write " + temporary.string() + ": " + std::strerror(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync before rename, so the name never points at bytes that are not yet on disk. An error from
  // close is treated as a failure too.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return Failure("cannot flush " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Failure("cannot rename " + temporary.string() + ": " + std::strerror(error));
  }
  // Syncing the folder makes the rename itself durable. Failures here are ignored, because the
  // file is already complete under its final name.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Writer is any callable that writes PEM into a BIO and returns 1 on success, as the PEM_write_bio
// functions do. BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into
// the string before the BIO is freed.
template <class Writer>
std::expected<std::string, std::string> to_pem(Writer write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Failure(openssl_error("cannot encode PEM"));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::expected<void, std::string> save_certificate(const fs::path& path, X509* certificate) {
  auto pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
  if (!pem) return Failure(pem.error());
  return write_file_atomically(path, *pem, 0644);
}

// Written unencrypted, with no cipher or passphrase, so the file's 0600 mode is its only
// protection.
std::expected<void, std::string> save_key(const fs::path& path, EVP_PKEY* key) {
  auto pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!pem) return Failure(pem.error());
  return write_file_atomically(path, *pem, 0600);
}

// Both loaders return null for a missing or unparsable file and clear the error queue, so
// ensure_certificates treats such a file as absent instead of failing.
CertPtr load_certificate(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  CertPtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate;
}

KeyPtr load_key(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

// True when notAfter lies more than kRenewBeforeSeconds ahead and notBefore is already past. For
// example, a certificate ending in 12 hours fails the first test and is renewed.
bool valid_for_a_while(X509* certificate) {
  std::time_t soon = std::time(nullptr) + kRenewBeforeSeconds;
  return X509_cmp_time(X509_get0_notAfter(certificate), &soon) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0;
}

std::expected<void, std::string> add_extension(X509* certificate, X509V3_CTX* context, int nid,
                                               const char* value) {
  // The value is given in OpenSSL's text form, such as "critical,CA:FALSE". The context supplies
  // the issuer and subject for values that refer to them, such as the key identifiers.
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
    return Failure(openssl_error(std::string("cannot add extension ") + value));
  return {};
}

// Issues a version 3 certificate (stored as 2) with a random serial, valid from one hour ago until
// `days` days from now, with an O and a CN in its subject. A null issuer makes it self-signed: the
// issuer name and the signing key then come from the certificate itself.
std::expected<CertPtr, std::string> make_certificate(EVP_PKEY* key, const char* common_name, long days,
                                                      X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr certificate(X509_new());
  if (!certificate) return Failure(openssl_error("cannot create a certificate"));
  X509_set_version(certificate.get(), 2);

  BignumPtr serial(BN_new());
  // 127 random bits keep the serial positive and within the 20 bytes a certificate serial may
  // take.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
    return Failure(openssl_error("cannot make a serial number"));

  // An hour of slack for clocks that lag behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 86400);
  X509_set_pubkey(certificate.get(), key);

  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvel dev service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // X509V3_set_ctx takes the signer as issuer and the new certificate as subject. The server's
  // "keyid:always" authority identifier is then taken from the CA's subject key identifier, which
  // the CA branch adds with "hash".
  X509V3_set_ctx(&context, signer, certificate.get(), nullptr, nullptr, 0);
  if (is_ca) {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (auto added = add_extension(certificate.get(), &context, nid, value); !added) return Failure(added.error());
    }
  } else {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "serverAuth"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_subject_key_identifier, "hash"},
                              std::pair{NID_authority_key_identifier, "keyid:always"}}) {
      if (auto added = add_extension(certificate.get(), &context, nid, value); !added) return Failure(added.error());
    }
  }
  // Signs with SHA-256, using the issuer's key when one is given and the certificate's own key
  // otherwise. X509_sign returns 0 on failure.
  if (X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    return Failure(openssl_error("cannot sign the certificate"));
  return certificate;
}

std::expected<KeyPtr, std::string> make_key() {
  // Generates a key on the P-256 curve.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failure(openssl_error("cannot create a key"));
  return key;
}

}  // namespace

// Creates the folder and its parents if needed. The CA key is stored as ca-key.pem beside the
// three returned files, but its path is not returned.
std::expected<CertificateFiles, std::string> ensure_certificates(const fs::path& state_dir) {
  std::error_code error;
  fs::create_directories(state_dir, error);
  if (error) return Failure("cannot create " + state_dir.string() + ": " + error.message());

  CertificateFiles files{state_dir / "ca.pem", state_dir / "server.pem", state_dir / "server-key.pem"};
  const fs::path ca_key_path = state_dir / "ca-key.pem";

  CertPtr ca = load_certificate(files.ca_certificate);
  KeyPtr ca_key = load_key(ca_key_path);
  // The CA is remade when either file is missing or unparsable, when it expires within a day or is
  // not yet valid, or when the key does not belong to the certificate. A new CA also forces a new
  // server certificate below, because the old one no longer verifies against the new CA key.
  if (!ca || !ca_key || !valid_for_a_while(ca.get()) || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ERR_clear_error();
    auto key = make_key();
    if (!key) return Failure(key.error());
    auto certificate = make_certificate(key->get(), "Quorvel dev service CA", kCaDays, nullptr, nullptr, true);
    if (!certificate) return Failure(certificate.error());
    // The key goes first: a CA file without its key would be replaced at the next start anyway.
    if (auto saved = save_key(ca_key_path, key->get()); !saved) return Failure(saved.error());
    if (auto saved = save_certificate(files.ca_certificate, certificate->get()); !saved) return Failure(saved.error());
    ca = std::move(*certificate);
    ca_key = std::move(*key);
  }

  CertPtr server = load_certificate(files.server_certificate);
  KeyPtr server_key = load_key(files.server_key);
  // The && chain stops at the first failed check, so no null pointer reaches the OpenSSL calls.
  // X509_verify checks that the kept certificate was signed by the current CA key, which catches
  // one signed by a replaced CA.
  bool keep = server && server_key && valid_for_a_while(server.get()) &&
              X509_check_private_key(server.get(), server_key.get()) == 1 &&
              X509_verify(server.get(), ca_key.get()) == 1;
  // Clears whatever the failed checks queued, whether or not the pair is kept.
  ERR_clear_error();
  if (!keep) {
    auto key = make_key();
    if (!key) return Failure(key.error());
    auto certificate = make_certificate(key->get(), "127.0.0.1", kServerDays, ca.get(), ca_key.get(), false);
    if (!certificate) return Failure(certificate.error());
    // Key first, as for the CA: if the process stops between the two writes, the old certificate
    // no longer matches its key and is reissued at the next start.
    if (auto saved = save_key(files.server_key, key->get()); !saved) return Failure(saved.error());
    if (auto saved = save_certificate(files.server_certificate, certificate->get()); !saved)
      return Failure(saved.error());
  }
  // Only paths are returned; callers load the files themselves.
  return files;
}

}  // namespace dev_service
