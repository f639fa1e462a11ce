// Fixtures of the rolling log file tests: a temporary directory, a fixed time zone and a file system whose calls
// can be made to fail (the tests run as root, where permissions make nothing fail).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "vantrel/clock.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/file_system.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"
#include "vantrel/rolling_file_appender/rotation_state.h"

namespace vantrel::rolling_test {

using testsupport::ReadFile;

enum class FsOp { Open, Write, ReadAll, Sync, Close, Stat, Rename, Remove, Glob };

// The real file system with injected failures. Calls on descriptors are attributed to the path they were opened
// with. A failing Close still releases the descriptor, as Linux does.
class FaultyFileSystem final : public FileSystem {
 public:
  // Calls of op on path (any path when empty) fail with errno_value, `times` times (always when negative).
  void Fail(FsOp op, std::string path, int errno_value, int times = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(Fault{op, std::move(path), errno_value, times});
  }
  void Heal() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
  }
  // Runs after every successful rename, as another process could.
  void AfterRename(std::function<void(const std::string& from, const std::string& to)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    after_rename_ = std::move(hook);
  }
  int Calls(FsOp op, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (const auto& [call_op, call_path] : calls_) count += call_op == op && call_path == path ? 1 : 0;
    return count;
  }
  size_t OpenDescriptors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_.size();
  }

  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (Error err = Check(FsOp::Open, path, "open")) return {-1, err};
    auto result = real_.Open(path, flags, mode);
    if (!result.err) {
      std::lock_guard<std::mutex> lock(mu_);
      paths_[result.value] = path;
      open_.insert(result.value);
    }
    return result;
  }
  Result<int64_t> Write(int fd, std::string_view data) override {
    if (Error err = Check(FsOp::Write, PathOf(fd), "write")) return {0, err};
    return real_.Write(fd, data);
  }
  Result<std::string> ReadAll(int fd) override {
    if (Error err = Check(FsOp::ReadAll, PathOf(fd), "read")) return {"", err};
    return real_.ReadAll(fd);
  }
  Error Sync(int fd) override {
    if (Error err = Check(FsOp::Sync, PathOf(fd), "sync")) return err;
    return real_.Sync(fd);
  }
  Error Close(int fd) override {
    Error injected = Check(FsOp::Close, PathOf(fd), "close");
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(fd);
    }
    Error err = real_.Close(fd);
    return injected ? injected : err;
  }
  Result<int64_t> Stat(const std::string& path) override {
    if (Error err = Check(FsOp::Stat, path, "stat " + path)) return {0, err};
    return real_.Stat(path);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (Error err = Check(FsOp::Rename, from, "rename " + from + " " + to)) return err;
    Error err = real_.Rename(from, to);
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = after_rename_;
    }
    if (!err && hook) hook(from, to);
    return err;
  }
  Error Remove(const std::string& path) override {
    if (Error err = Check(FsOp::Remove, path, "remove " + path)) return err;
    return real_.Remove(path);
  }
  Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    if (Error err = Check(FsOp::Glob, pattern, "glob " + pattern)) return {{}, err};
    return real_.Glob(pattern);
  }

 private:
  struct Fault {
    FsOp op;
    std::string path;
    int errno_value;
    int remaining;
  };

  std::string PathOf(int fd) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  // Records the call; the injected error, if any. `what` is how the error names the operation.
  Error Check(FsOp op, const std::string& path, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace_back(op, path);
    for (Fault& fault : faults_) {
      if (fault.op != op || fault.remaining == 0 || (!fault.path.empty() && fault.path != path)) continue;
      if (fault.remaining > 0) --fault.remaining;
      return std::make_shared<const SystemError>(fault.errno_value,
                                                 Sprintf("%s: %s", what, std::strerror(fault.errno_value)));
    }
    return nullptr;
  }

  FileSystem& real_ = RealFileSystem();
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<std::pair<FsOp, std::string>> calls_;
  std::map<int, std::string> paths_;
  std::set<int> open_;
  std::function<void(const std::string&, const std::string&)> after_rename_;
};

// Sets TZ for the life of the object and restores the previous zone.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    if (previous != nullptr) saved_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline Timestamp UtcTimestamp(int year, int month, int day, int hour, int minute, int second, int32_t nanos = 0) {
  return Timestamp{UtcSeconds(year, month, day, hour, minute, second), nanos};
}

inline WallTime ToWallTime(Timestamp t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(t.Seconds) +
                                                                 std::chrono::nanoseconds(t.Nanos)));
}

// A record as a logger would make it, with a fixed position and time.
inline LogPtr MakeRecord(std::string message, std::string prefix = "agent") {
  auto record = std::make_shared<Log>();
  record->Prefix = std::move(prefix);
  record->Level = Level::Info;
  record->Filename = "components/agent";
  record->FuncName = "Run";
  record->Line = 212;
  record->Timestamp = UtcTimestamp(2017, 3, 7, 14, 2, 9, 41503000);
  record->MessageFmt = std::move(message);
  return record;
}

// A temporary directory in UTC, a virtual clock at 2017-03-07T14:02:09.041503Z and a faulty file system.
class RollingFixture : public ::testing::Test {
 protected:
  static constexpr Timestamp kStart = Timestamp{1488895329, 41503000};  // 2017-03-07T14:02:09.041503Z

  void SetUp() override {
    char pattern[] = "/tmp/rolling-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clock_.SetWallNow(ToWallTime(kStart));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string LogPath() const { return Path("agent.log"); }
  std::string StateFilePath() const { return Path(".vantrel-state-agent.log"); }

  struct Config {
    int64_t maxFileSize = 0;
    Duration maxDuration{0};
    int64_t maxRotatedLogs = 0;
    bool rotateIfExists = false;
    HeaderGenerator header = nullptr;
    StringWriterCallback writer = nullptr;
  };

  Result<std::shared_ptr<RollingFileAppender>> Make(const Config& config) {
    return NewWithStringWriter(LogPath(), config.maxFileSize, config.maxDuration, config.maxRotatedLogs,
                               config.rotateIfExists, config.header, config.writer,
                               RollingFileAppenderSeams{&clock_, &fs_});
  }

  // The names in the directory other than the log file and its state file, sorted.
  std::vector<std::string> RotatedNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "agent.log" && name != ".vantrel-state-agent.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedZone zone_{"UTC"};
  std::string dir_;
  FakeClock clock_;
  FaultyFileSystem fs_;
};

}  // namespace vantrel::rolling_test
