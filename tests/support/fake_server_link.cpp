/*
 * Implements the fake server link. Every call takes mu_, updates the scripted state or the
 * records, and notifies changed_ so the Await methods waiting on that condition see each change.
 * Post records the call and takes a snapshot of its failure, observer and delay under the lock. It
 * then runs the observer, the hold latch and the clock sleep with the lock released, except while
 * waiting on the latch. GetConf hands out queued answers in order and keeps the last one.
 */
#include "tests/support/fake_server_link.h"

namespace testsupport {

vantrel::Error FakeServer::Append(const vantrel::LogPtr& record) {
  std::lock_guard<std::mutex> lock(mu_);
  appended_.push_back(record);
  changed_.notify_all();
  return nullptr;
}

vantrel::Error FakeServer::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  ++flushes_;
  return nullptr;
}

vantrel::Result<std::shared_ptr<const components::Conf>> FakeServer::GetConf() {
  std::lock_guard<std::mutex> lock(mu_);
  ++confCalls_;
  // With no answer scripted yet, the call is still counted in ConfCalls and gets an error.
  if (confs_.empty()) return {nullptr, vantrel::NewError("no configuration scripted")};
  vantrel::Result<std::shared_ptr<const components::Conf>> answer = confs_.front();
  // The last answer is never popped, so it repeats: queuing A then B gives A, B, B and so on.
  if (confs_.size() > 1) confs_.pop_front();
  return answer;
}

vantrel::Error FakeServer::Post(const std::string& url, const std::string& groupId, const std::string& key,
                                std::string_view body) {
  // The body view is copied into an owned string so that the record outlives the caller's buffer.
  PostCall call{url, groupId, key, std::string(body)};
  std::function<void(const PostCall&)> observer;
  vantrel::Error failure;
  vantrel::Duration delay{0};
  vantrel::Clock* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back(call);
    observer = observer_;
    // The next-n failures take precedence over FailPosts: with FailNextPosts(2, e) and
    // FailPosts(f), posts get e, e, then f.
    if (failNext_ > 0) {
      --failNext_;
      failure = failNextErr_;
    } else {
      failure = failAll_;
    }
    delay = delay_;
    clock = delayClock_;
    // Notified before any hold, so AwaitPosts counts posts that are still held as recorded.
    changed_.notify_all();
  }
  // Called without the lock, so the observer may call back into the fake.
  if (observer) observer(call);
  {
    std::unique_lock<std::mutex> lock(mu_);
    // held_ counts the posts waiting on the latch for AwaitHeldPosts; ReleasePosts clears hold_
    // and wakes all of them at once.
    if (hold_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      --held_;
    }
  }
  // The sleep uses the delay captured on entry, so a later SetPostDelay affects only later posts;
  // it runs after the hold, with no lock held.
  if (clock != nullptr) clock->Sleep(delay);
  return failure;
}

void FakeServer::QueueConf(vantrel::Result<std::shared_ptr<const components::Conf>> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  confs_.push_back(std::move(answer));
}

int FakeServer::ConfCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return confCalls_;
}

void FakeServer::FailPosts(vantrel::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  failAll_ = std::move(err);
}

void FakeServer::FailNextPosts(int n, vantrel::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // n replaces any remaining count rather than adding to it.
  failNext_ = n;
  failNextErr_ = std::move(err);
}

void FakeServer::HoldPosts() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void FakeServer::ReleasePosts() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = false;
  changed_.notify_all();
}

bool FakeServer::AwaitHeldPosts(size_t n, vantrel::Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void FakeServer::SetPostDelay(vantrel::Duration delay, vantrel::Clock& clock) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
  delayClock_ = &clock;
}

void FakeServer::SetPostObserver(std::function<void(const PostCall&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

std::vector<FakeServer::PostCall> FakeServer::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

bool FakeServer::AwaitPosts(size_t n, vantrel::Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return posts_.size() >= n; });
}

std::vector<vantrel::LogPtr> FakeServer::Appended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return appended_;
}

std::vector<std::string> FakeServer::AppendedMessages() const {
  std::vector<std::string> messages;
  // The records are copied under the lock and their messages read after it is released.
  for (const vantrel::LogPtr& record : Appended()) messages.push_back(record->Message());
  return messages;
}

bool FakeServer::AwaitAppended(const std::function<bool(const vantrel::Log&)>& match, size_t n,
                               vantrel::Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    size_t found = 0;
    // Every record is rechecked on each wake-up, so n counts all matches so far, not only new
    // ones.
    for (const vantrel::LogPtr& record : appended_) found += match(*record) ? 1 : 0;
    return found >= n;
  });
}

int FakeServer::Flushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

}  // namespace testsupport
