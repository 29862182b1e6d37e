/*
 * File helpers over raw POSIX calls: reading a whole file, replacing one atomically through a temp
 * file and a rename, and locating the running executable. FileDescriptor closes each descriptor on
 * every early return, while replace_file closes by hand so it can see the close's error. Errors
 * come back as std::error_code built from errno, and write_file_atomically turns them into a
 * message.
 */
#include "shell/linux/shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close errors matter for writes: NFS and friends report deferred write failures here.
  int close() {
    int result = ::close(fd_);
    // Set to -1 whatever close returned, so the destructor does not close it a second time.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // The call was interrupted before writing anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A short write only advances the view; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    // Read returns 0 at end of file, so an empty file yields an empty string.
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes,
                                                  const AtomicWrite& how) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error);
  }
  // The temp file sits in the same folder so the rename stays within one filesystem. For example,
  // /a/b.json gets /a/.b.json.XXXXXX, with mkostemp filling in the X's.
  std::string temp_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp rewrites the template in place, so it needs a writable, null-terminated buffer.
  std::vector<char> temp_path(temp_name.begin(), temp_name.end());
  temp_path.push_back('\0');
  FileDescriptor fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  auto abandon = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(temp_path.data());
    return std::unexpected(error);
  };
  if (auto written = write_all(fd.get(), bytes); !written) return abandon(written.error());
  if (how.mode && ::fchmod(fd.get(), *how.mode) != 0) return abandon(last_error());
  if (::fsync(fd.get()) != 0) return abandon(last_error());
  if (fd.close() != 0) return abandon(last_error());
  if (how.before_rename) how.before_rename();
  if (::rename(temp_path.data(), path.c_str()) != 0) return abandon(last_error());
  // The rename itself reaches the disk only with the folder's own fsync.
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failing fsync of the folder is not reported, since the new file is already in place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  auto replaced = replace_file(path, bytes, how);
  if (!replaced) return fail("Cannot write " + path.string() + ": " + replaced.error().message());
  return {};
}

fs::path running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

}  // namespace shell::gtk
