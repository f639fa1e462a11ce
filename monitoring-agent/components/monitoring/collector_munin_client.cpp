#include "monitoring-agent/components/monitoring/collector_munin_client.h"

#include "vantrel/utf8.h"
#include "vexo/stream.h"

namespace components {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

// Splits the node's stream into lines. The end of the stream and the first error are kept: every later call
// reports them again. Lines are taken from the front of the buffer by moving an offset, and the buffer is
// compacted only before it grows, so that a chunk of many short lines costs time in proportion to its size.
class LineReader {
 public:
  LineReader(vexo::Stream& stream, SteadyTime deadline) : stream_(stream), deadline_(deadline) {}

  // True with the next line; false at the end of the stream; an error for a failed read or a line too long.
  Result<bool> Next(std::string& line) {
    while (!err_) {
      const size_t line_feed = buffer_.find('\n', scanned_);
      if (line_feed != std::string::npos) {
        if (line_feed - start_ + 1 > kMuninMaxLineBytes) break;
        Take(line, line_feed, line_feed + 1);
        return {true, nullptr};
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ >= kMuninMaxLineBytes) break;
      if (ended_) {
        if (buffer_.size() == start_) return {false, nullptr};
        Take(line, buffer_.size(), buffer_.size());
        return {true, nullptr};
      }
      ReadOnce();
    }
    if (!err_) err_ = vantrel::Errorf("munin line longer than %d bytes", kMuninMaxLineBytes);
    return {false, err_};
  }

  // Takes in, without waiting, what the node has sent unasked, so that a node that has ended the stream is seen
  // before the next command goes out.
  void Refresh() {
    if (!ended_ && !err_ && !stream_.Idle()) ReadOnce();
  }

  // The node has ended the stream.
  bool Ended() const { return ended_; }

 private:
  void ReadOnce() {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    char chunk[16 * 1024];
    auto [n, read_err] = stream_.Read(chunk, sizeof chunk, deadline_);
    if (read_err == vexo::ErrClosedByPeer()) {
      ended_ = true;
    } else if (read_err) {
      err_ = read_err;
    } else {
      buffer_.append(chunk, n);
    }
  }

  void Take(std::string& line, size_t end, size_t consumed) {
    line.assign(buffer_, start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start_ = consumed;
    scanned_ = consumed;
  }

  vexo::Stream& stream_;
  const SteadyTime deadline_;
  std::string buffer_;
  // Where the next line begins in buffer_.
  size_t start_ = 0;
  // buffer_ from start_ up to here holds no line feed.
  size_t scanned_ = 0;
  bool ended_ = false;
  Error err_;
};

// The client of one connection to one node.
class munin final : public MuninClient {
 public:
  munin(vantrel::Duration timeout, std::string address, vantrel::Logger logger)
      : timeout_(timeout), address_(std::move(address)), logger_(std::move(logger)) {}

  Error Connect(vantrel::Clock& clock) {
    logger_.Logf(vantrel::Level::Debug, "Munin dialing %v:%v with timeout %v", network_, address_, timeout_);
    const SteadyTime deadline = clock.DeadlineAfter(timeout_);
    auto [conn, dial_err] = vexo::DialTcp(address_, deadline, clock);
    if (dial_err) {
      return vantrel::NewStackError("Failed connection to munin at %v within %v. Err: %v", address_, timeout_,
                                    dial_err);
    }
    return Start(std::move(conn), deadline);
  }

  // Takes the connected stream and reads the banner.
  Error Start(vexo::StreamPtr conn, SteadyTime deadline) {
    deadline_ = deadline;
    conn_ = std::move(conn);
    scanner_ = std::make_unique<LineReader>(*conn_, deadline_);
    std::string banner;
    auto [got_banner, read_err] = scanner_->Next(banner);
    // A node that refuses the agent (its allow list) closes at once: that is a failed connection, not a node
    // with nothing to report.
    if (!read_err && !got_banner) read_err = vantrel::NewError("munin node closed the connection before its banner");
    if (read_err) {
      CloseConnection();
      return vantrel::NewStackError("Failure reading munin banner from %v. Err: %v", address_, read_err);
    }
    return nullptr;
  }

  Error Close() override {
    if (!conn_) return nullptr;
    Error err = Send("quit");
    CloseConnection();
    return err;
  }

  Result<std::vector<std::string>> ConfigLabels(const std::string& plugin) override {
    auto [lines, err] = Ask("config", plugin);
    if (err) return {{}, err};
    std::vector<std::string> labels;
    for (std::string& line : lines) {
      if (line.find(".label") != std::string::npos) labels.push_back(std::move(line));
    }
    return {labels, nullptr};
  }

  Result<std::vector<std::string>> Fetch(const std::string& plugin) override { return Ask("fetch", plugin); }

 private:
  // Writes "COMMAND\n". Once the node has ended the stream nothing is sent: nothing would read it.
  Error Send(const std::string& command) {
    if (!conn_) return vantrel::NewError("munin connection is closed");
    scanner_->Refresh();
    if (scanner_->Ended()) return nullptr;
    return conn_->Write(vantrel::Sprintf("%s\n", command), deadline_);
  }

  // The reply to "VERB PLUGIN": the lines up to one that is exactly ".", or up to the end of the stream.
  Result<std::vector<std::string>> Ask(const std::string& verb, const std::string& plugin) {
    if (Error err = Send(vantrel::Sprintf("%s %s", verb, plugin))) return {{}, err};
    std::vector<std::string> lines;
    std::string line;
    size_t reply_bytes = 0;
    for (;;) {
      auto [more, err] = scanner_->Next(line);
      if (err) return {{}, err};
      if (!more || line == ".") return {lines, nullptr};
      std::string text = vantrel::ValidUtf8Text(line);
      reply_bytes += text.size() + kMuninLineHoldingBytes;
      if (reply_bytes > kMuninMaxReplyBytes) {
        return {{}, vantrel::Errorf("munin reply longer than %d bytes", kMuninMaxReplyBytes)};
      }
      lines.push_back(std::move(text));
    }
  }

  void CloseConnection() {
    scanner_.reset();
    conn_->Close();
    conn_.reset();
  }

  const vantrel::Duration timeout_;
  const std::string network_ = "tcp";
  const std::string address_;
  vexo::StreamPtr conn_;
  std::unique_ptr<LineReader> scanner_;
  const vantrel::Logger logger_;
  SteadyTime deadline_{};
};

}  // namespace

Result<std::unique_ptr<MuninClient>> NewMuninClient(const std::string& address, vantrel::Duration timeout,
                                                    const vantrel::Logger& logger, vantrel::Clock& clock) {
  auto client = std::make_unique<munin>(timeout, address, logger);
  if (Error err = client->Connect(clock)) return {nullptr, err};
  return {std::move(client), nullptr};
}

Result<std::unique_ptr<MuninClient>> NewMuninClientOnStream(vexo::StreamPtr stream, const std::string& address,
                                                            SteadyTime deadline, const vantrel::Logger& logger) {
  auto client = std::make_unique<munin>(kMuninTimeout, address, logger);
  if (Error err = client->Start(std::move(stream), deadline)) return {nullptr, err};
  return {std::move(client), nullptr};
}

}  // namespace components
