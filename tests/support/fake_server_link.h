// A server link for tests of the components that post, fetch or log through it. It records every Append and
// Post, answers GetConf from a script, fails on demand, and can hold posts on a latch (to fill queues
// deterministically) or delay them on a clock. Any thread may call it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/server.h"
#include "vantrel/clock.h"

namespace testsupport {

class FakeServer final : public components::Server {
 public:
  struct PostCall {
    std::string Url;
    std::string GroupId;
    std::string Key;
    std::string Body;
  };

  // writesLogFile true keeps a DefaultLogger over the fake off standard error.
  explicit FakeServer(bool writesLogFile = true) : writesLogFile_(writesLogFile) {}

  vantrel::Error Append(const vantrel::LogPtr& record) override;
  vantrel::Error Flush() override;
  std::string TypeName() const override { return "FakeServer"; }
  bool WritesLogFile() const override { return writesLogFile_; }

  // The next scripted answer; once the script is spent, the last one again; an error before any is scripted.
  vantrel::Result<std::shared_ptr<const components::Conf>> GetConf() override;
  // Records the call (also a failed one), then waits while posts are held and for the delay; the failure set
  // for this call, if any.
  vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                      std::string_view body) override;

  void QueueConf(vantrel::Result<std::shared_ptr<const components::Conf>> answer);
  int ConfCalls() const;

  // Every later post fails with err (none: posts succeed again).
  void FailPosts(vantrel::Error err);
  // Only the next n posts fail with err.
  void FailNextPosts(int n, vantrel::Error err);
  // Posts wait inside Post until ReleasePosts.
  void HoldPosts();
  void ReleasePosts();
  // Waits (in real time, up to limit) until n posts are held inside Post.
  bool AwaitHeldPosts(size_t n, vantrel::Duration limit = std::chrono::seconds(30)) const;
  // Each post sleeps this long on clock before it returns.
  void SetPostDelay(vantrel::Duration delay, vantrel::Clock& clock);
  // Called on the posting thread with each call, before it is held or delayed.
  void SetPostObserver(std::function<void(const PostCall&)> observer);

  std::vector<PostCall> Posts() const;
  // Waits (in real time, up to limit) until at least n posts were recorded.
  bool AwaitPosts(size_t n, vantrel::Duration limit = std::chrono::seconds(30)) const;
  std::vector<vantrel::LogPtr> Appended() const;
  std::vector<std::string> AppendedMessages() const;
  bool AwaitAppended(const std::function<bool(const vantrel::Log&)>& match, size_t n,
                     vantrel::Duration limit = std::chrono::seconds(30)) const;
  int Flushes() const;

 private:
  const bool writesLogFile_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<vantrel::Result<std::shared_ptr<const components::Conf>>> confs_;
  int confCalls_ = 0;
  vantrel::Error failAll_;
  int failNext_ = 0;
  vantrel::Error failNextErr_;
  bool hold_ = false;
  size_t held_ = 0;
  vantrel::Duration delay_{0};
  vantrel::Clock* delayClock_ = nullptr;
  std::function<void(const PostCall&)> observer_;
  std::vector<PostCall> posts_;
  std::vector<vantrel::LogPtr> appended_;
  int flushes_ = 0;
};

}  // namespace testsupport
