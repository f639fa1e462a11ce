// The file-system calls of the rolling log file, behind an interface so that tests can make any of them fail
// (tests run as root, where permission tricks make nothing fail).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"

namespace vantrel {

// A failed system call, with the errno value for callers that test it.
class SystemError final : public ErrorBase {
 public:
  SystemError(int errno_value, std::string text) : Errno(errno_value), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "SystemError"; }

  const int Errno;

 private:
  std::string text_;
};

// "<operation> <path>: <strerror(errno_value)>", or "<operation>: <strerror(errno_value)>" without a path.
Error NewSystemError(int errno_value, std::string_view operation, std::string_view path);

// True when err is a SystemError for a path that does not exist.
bool IsNotExist(const Error& err);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2); the result is the descriptor.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // Writes all of data unless an error stops it; the result is the count of bytes written.
  virtual Result<int64_t> Write(int fd, std::string_view data) = 0;
  // Reads from the descriptor's position to the end.
  virtual Result<std::string> ReadAll(int fd) = 0;
  virtual Error Sync(int fd) = 0;
  // Releases the descriptor whatever the result: it is never to be used again.
  virtual Error Close(int fd) = 0;
  // The size in bytes of what path names (symbolic links followed).
  virtual Result<int64_t> Stat(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // glob(3): the sorted paths matching pattern; none is an empty list, not an error.
  virtual Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
};

// The process's real file system.
FileSystem& RealFileSystem();

}  // namespace vantrel
