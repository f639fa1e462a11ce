/*
 * Wraps the POSIX calls the rolling log file needs behind the FileSystem interface. Each failure
 * becomes a SystemError that keeps errno and a message built by NewSystemError. Open, Write and
 * ReadAll retry calls cut short by a signal (EINTR). Write loops until all the data is written,
 * and ReadAll loops until end of file. RealFileSystem hands out one process-wide PosixFileSystem.
 */
#include "vantrel/rolling_file_appender/file_system.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel {

Error NewSystemError(int errno_value, std::string_view operation, std::string_view path) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* reason = strerror_r(errno_value, buffer, sizeof buffer);
  // Example: ENOENT, "open" and "/x" give "open /x: No such file or directory"; an empty path
  // drops both the path and its space.
  if (path.empty()) return std::make_shared<const SystemError>(errno_value, Sprintf("%s: %s", operation, reason));
  return std::make_shared<const SystemError>(errno_value, Sprintf("%s %s: %s", operation, path, reason));
}

bool IsNotExist(const Error& err) {
  // A null err gives a null pointer here, so it never counts as absence; neither does any error
  // that is not a SystemError.
  const auto* system = dynamic_cast<const SystemError*>(err.get());
  return system != nullptr && system->Errno == ENOENT;
}

namespace {

class PosixFileSystem final : public FileSystem {
 public:
  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    for (;;) {
      const int fd = ::open(path.c_str(), flags, mode);
      if (fd >= 0) return {fd, nullptr};
      // Only EINTR retries; any other failure returns -1 together with the error.
      if (errno != EINTR) return {-1, NewSystemError(errno, "open", path)};
    }
  }

  Result<int64_t> Write(int fd, std::string_view data) override {
    size_t written = 0;
    while (written < data.size()) {
      // A short write advances written and loops: for 10 bytes with 6 written first, the next call
      // writes the last 4 from offset 6.
      const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The count so far comes back with the error, so callers can tell how much reached the
        // file.
        return {static_cast<int64_t>(written), NewSystemError(errno, "write", "")};
      }
      written += static_cast<size_t>(n);
    }
    return {static_cast<int64_t>(written), nullptr};
  }

  Result<std::string> ReadAll(int fd) override {
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return {std::move(content), nullptr};
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes read before the failure come back together with the error.
        return {std::move(content), NewSystemError(errno, "read", "")};
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }

  Error Sync(int fd) override {
    if (::fsync(fd) != 0) return NewSystemError(errno, "sync", "");
    return nullptr;
  }

  Error Close(int fd) override {
    // Linux releases the descriptor even when close fails, EINTR included: never retry.
    if (::close(fd) != 0) return NewSystemError(errno, "close", "");
    return nullptr;
  }

  Result<int64_t> Stat(const std::string& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {0, NewSystemError(errno, "stat", path)};
    return {static_cast<int64_t>(info.st_size), nullptr};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return NewSystemError(errno, "rename", Sprintf("%s %s", from, to));
    }
    return nullptr;
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return NewSystemError(errno, "remove", path);
    return nullptr;
  }

  Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    glob_t found{};
    // With flags 0, glob returns its matches sorted.
    const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
    std::vector<std::string> paths;
    if (status == 0) {
      paths.reserve(found.gl_pathc);
      for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    // globfree runs on every status, failures included, so found is released either way.
    globfree(&found);
    if (status == 0 || status == GLOB_NOMATCH) return {std::move(paths), nullptr};
    return {{}, Errorf("glob %s: %s", pattern, status == GLOB_NOSPACE ? "out of memory" : "read error")};
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem* file_system = new PosixFileSystem();  // never destroyed: workers may outlive main
  return *file_system;
}

}  // namespace vantrel
