// libFuzzer target for what the munin client reads from a node: the banner and the replies to fetch and config of
// each plugin, read from one stream by the munin client exactly as one collection does. The input is the node's
// whole stream, written compactly: the byte 0x00 starts a run, "00 HI LO B" standing for HI*256+LO+1 copies of
// B (so that lines past the 64 KiB limit fit in a small input); the first byte chooses the size of the pieces in
// which the stream arrives. Any stream must give a status or an error without a crash or a sanitizer report, and
// against a model that splits the stream as the protocol says:
// - the lines read are the model's, byte for byte: split at line feeds, a carriage return before the end of a
//   line dropped, a last line without a line feed kept, a reply ended by a line that is exactly ".", each line
//   made valid UTF-8 without zero bytes; a stream that ends before the banner fails the connection;
// - no line holds a line feed, a zero byte or more than 65,535 bytes as sent; a longer line fails the reading
//   where the model says, and so does a reply that takes more than 16 MiB to hold;
// - config keeps exactly the lines that hold ".label";
// - the commands sent are whole lines of the collection's sequence, in order, and the stream is closed at the end;
// - the status made of the lines is posted whole: its body reads back to the same lines.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_payload.h"
#include "monitoring-agent/components/monitoring/collector_munin.h"
#include "monitoring-agent/components/monitoring/collector_munin_client.h"
#include "vantrel/utf8.h"
#include "vexo/bson/bson.h"

namespace {

namespace bson = vexo::bson;
using components::kMuninLineHoldingBytes;
using components::kMuninMaxLineBytes;
using components::kMuninMaxReplyBytes;

// The stream a run may grow to: room for lines past the line limit and, counting what holding each line costs, for
// a reply of empty lines past the reply limit; yet cheap enough to run often.
constexpr size_t kMaxStreamBytes = kMuninMaxReplyBytes / kMuninLineHoldingBytes + 2 * kMuninMaxLineBytes;

std::string Expand(std::string_view input) {
  std::string stream;
  for (size_t i = 0; i < input.size() && stream.size() < kMaxStreamBytes; ++i) {
    if (input[i] != '\0' || i + 3 >= input.size()) {
      stream += input[i];
      continue;
    }
    const size_t copies = static_cast<uint8_t>(input[i + 1]) * 256u + static_cast<uint8_t>(input[i + 2]) + 1;
    stream.append(std::min(copies, kMaxStreamBytes - stream.size()), input[i + 3]);
    i += 3;
  }
  return stream;
}

// What the node's side of the connection saw.
struct NodeSide {
  std::string written;
  bool closed = false;
};

// The node's stream, all of it sent at once and then closed, arriving in pieces of one size.
class ScriptedStream final : public vexo::Stream {
 public:
  ScriptedStream(std::string stream, size_t piece, std::shared_ptr<NodeSide> node)
      : stream_(std::move(stream)), piece_(piece), node_(std::move(node)) {}

  vantrel::Result<size_t> Read(char* data, size_t size, vantrel::SteadyTime) override {
    fuzz::Check(!node_->closed, "read after close");
    if (at_ == stream_.size()) return {0, vexo::ErrClosedByPeer()};
    const size_t n = std::min({size, piece_, stream_.size() - at_});
    std::memcpy(data, stream_.data() + at_, n);
    at_ += n;
    return {n, nullptr};
  }
  vantrel::Error Write(std::string_view data, vantrel::SteadyTime) override {
    fuzz::Check(!node_->closed, "write after close");
    node_->written.append(data);
    return nullptr;
  }
  // Whatever is left was sent unasked, and the end of the stream is there to be read.
  bool Idle() override { return false; }
  void Close() override { node_->closed = true; }

 private:
  const std::string stream_;
  const size_t piece_;
  size_t at_ = 0;
  const std::shared_ptr<NodeSide> node_;
};

// The stream split into lines as the protocol says. A line counts its line feed, also when the stream ends
// without one; past kMuninMaxLineBytes it ends the lines with an error.
struct ModelLines {
  std::vector<std::string> lines;
  bool tooLong = false;
};

ModelLines Split(std::string_view stream) {
  ModelLines model;
  while (!stream.empty()) {
    const size_t lineFeed = stream.find('\n');
    const size_t end = lineFeed == std::string_view::npos ? stream.size() : lineFeed;
    if (end + 1 > kMuninMaxLineBytes) {
      model.tooLong = true;
      break;
    }
    std::string line(stream.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    model.lines.push_back(std::move(line));
    stream.remove_prefix(lineFeed == std::string_view::npos ? stream.size() : lineFeed + 1);
  }
  return model;
}

// One collection as the model reads it: the lines of each reply, or where it fails.
struct ModelCollection {
  bool bannerFails = false;
  std::map<std::string, std::vector<std::string>> fetch;
  std::map<std::string, std::vector<std::string>> config;
  bool fails = false;
};

ModelCollection Model(std::string_view stream) {
  const ModelLines split = Split(stream);
  ModelCollection model;
  size_t next = 0;
  if (split.lines.empty()) {
    model.bannerFails = true;
    return model;
  }
  next = 1;
  // The lines of one reply; false when it fails.
  auto reply = [&](std::vector<std::string>& out) {
    size_t bytes = 0;
    for (; next < split.lines.size(); ++next) {
      const std::string& line = split.lines[next];
      if (line == ".") {
        ++next;
        return true;
      }
      std::string text = vantrel::ValidUtf8Text(line);
      bytes += text.size() + kMuninLineHoldingBytes;
      if (bytes > kMuninMaxReplyBytes) return false;
      out.push_back(std::move(text));
    }
    return !split.tooLong;
  };
  for (const std::string& plugin : components::defaultMuninPlugins()) {
    std::vector<std::string> values;
    if (!reply(values)) {
      model.fails = true;
      return model;
    }
    model.fetch[plugin] = std::move(values);
    std::vector<std::string> lines;
    if (!reply(lines)) {
      model.fails = true;
      return model;
    }
    std::vector<std::string>& labels = model.config[plugin];
    for (std::string& line : lines) {
      if (line.find(".label") != std::string::npos) labels.push_back(std::move(line));
    }
  }
  return model;
}

void CheckLines(const std::map<std::string, std::vector<std::string>>& lists) {
  for (const auto& [plugin, lines] : lists) {
    for (const std::string& line : lines) {
      fuzz::Check(line.find('\n') == std::string::npos, "a line holds a line feed");
      fuzz::Check(line.find('\0') == std::string::npos, "a line holds a zero byte");
      // A byte that is not text becomes three.
      fuzz::Check(line.size() < 3 * kMuninMaxLineBytes, "a line past the limit");
    }
  }
}

void CheckCommands(const std::string& written) {
  std::string sequence;
  for (const std::string& plugin : components::defaultMuninPlugins()) {
    sequence += "fetch " + plugin + "\nconfig " + plugin + "\n";
  }
  const std::string quit = "quit\n";
  const bool quitLast = written.size() >= quit.size() && written.compare(written.size() - quit.size(), quit.size(),
                                                                         quit) == 0;
  const std::string commands = quitLast ? written.substr(0, written.size() - quit.size()) : written;
  fuzz::Check(sequence.compare(0, commands.size(), commands) == 0, "commands out of sequence", written);
  fuzz::Check(commands.empty() || commands.back() == '\n', "a command sent in part", written);
}

// The munin body as the central server reads it: the section under the host's key, inflated.
struct PostedLines {
  std::map<std::string, std::vector<std::string>> fetch;
  std::map<std::string, std::vector<std::string>> config;
};
vantrel::Error DecodeField(PostedLines& posted, const bson::ElementView& element) {
  if (element.key() == "fetch") return bson::Read(element, posted.fetch);
  if (element.key() == "config") return bson::Read(element, posted.config);
  return nullptr;
}
struct PostedHost {
  std::vector<bson::Binary> munins;
};
vantrel::Error DecodeField(PostedHost& host, const bson::ElementView& element) {
  if (element.key() == "munins") return bson::Read(element, host.munins);
  return nullptr;
}
struct PostedBody {
  std::map<std::string, PostedHost> munin;
};
vantrel::Error DecodeField(PostedBody& body, const bson::ElementView& element) {
  if (element.key() == "munin") return bson::Read(element, body.munin);
  return nullptr;
}

void CheckPosted(components::MuninStatus& status) {
  components::BasicMarsher marshaler;
  auto [body, err] = status.Package(marshaler, fuzz::SharedCompressor());
  fuzz::Check(err == nullptr, "a status of read lines failed to package", err ? err->Error() : "");
  PostedBody posted;
  const vantrel::Error bodyErr = bson::DecodeRecord(body, posted);
  fuzz::Check(bodyErr == nullptr, "the body does not decode", bodyErr ? bodyErr->Error() : "");
  const auto host = posted.munin.find(status.host->HostnameAndPort());
  fuzz::Check(host != posted.munin.end() && host->second.munins.size() == 1, "the body's host section is missing");
  auto [plain, inflateErr] = fuzz::SharedCompressor().Decompress(host->second.munins[0].data);
  fuzz::Check(inflateErr == nullptr, "the section does not inflate");
  PostedLines lines;
  const vantrel::Error linesErr = bson::DecodeRecord(plain, lines);
  fuzz::Check(linesErr == nullptr, "the section does not decode", linesErr ? linesErr->Error() : "");
  fuzz::Check(lines.fetch == status.Fetch, "the posted values differ from the lines read");
  fuzz::Check(lines.config == status.Config, "the posted labels differ from the lines read");
}

vantrel::Logger Quiet() {
  vantrel::Logger logger;
  logger.Prefix = "fuzz";
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};
  const size_t piece = kPieces[data[0] % std::size(kPieces)];
  const std::string stream = Expand(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const ModelCollection model = Model(stream);

  auto node = std::make_shared<NodeSide>();
  const std::string address = "127.0.0.1:4949";
  auto [client, connectErr] = components::NewMuninClientOnStream(std::make_unique<ScriptedStream>(stream, piece, node),
                                                                 address, vantrel::kNoDeadline, Quiet());
  fuzz::Check((connectErr != nullptr) == model.bannerFails, "the banner read differs from the model",
              connectErr ? connectErr->Error() : "");
  if (connectErr) {
    fuzz::Check(node->closed, "a failed banner left the stream open");
    return 0;
  }
  auto host = std::make_shared<components::Host>();
  host->Hostname = "db1.example";
  host->Port = 24500;
  components::MuninStatus status;
  status.host = host;
  status.Hostname = host->Hostname;
  status.Timing = bson::DateTime{1500000000123};
  const vantrel::Error readErr = components::ReadMuninPlugins(*client, address, status);
  client->Close();
  fuzz::Check(node->closed, "the stream is open after the client closed");
  CheckCommands(node->written);
  fuzz::Check((readErr != nullptr) == model.fails, "the reading failed where the model did not, or the other way",
              readErr ? readErr->Error() : "");
  // Also what a failed reading stored before it failed.
  CheckLines(status.Fetch);
  CheckLines(status.Config);
  fuzz::Check(status.Fetch == model.fetch, "the values differ from the model");
  fuzz::Check(status.Config == model.config, "the labels differ from the model");
  if (!readErr) CheckPosted(status);
  return 0;
}
