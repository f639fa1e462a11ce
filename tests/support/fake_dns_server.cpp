/*
 * Runs a UDP DNS responder on the loopback for tests. The constructor binds an ephemeral port and
 * starts a thread running Serve, which reads each datagram, parses its single question and records
 * it. Depending on the drop count and the mode, the question is then answered at once, held for
 * Release or left unanswered. Answer builds the reply from the query's own header and question,
 * with A or AAAA records from the names table. mu_ guards the table, mode, drop count and held and
 * recorded questions, and changed_ wakes AwaitQuestions as each question is recorded.
 */
#include "tests/support/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

// The only question types with records; a known name asked another type gets an empty answer
// without error.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// The fixed header: id, flags and four 16-bit counts.
constexpr size_t kHeaderBytes = 12;

uint16_t Read16(const std::string& bytes, size_t at) {
  // Reads big-endian, as DNS sends; the caller keeps at + 1 inside the string.
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

void Put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The question's name and type and where the question ends; false for a message that is not one question.
bool ParseQuestion(const std::string& query, std::string& name, uint16_t& type, size_t& end) {
  // Offset 4 holds the question count, and exactly one is accepted; compressed names have a first
  // byte above 63 and are refused.
  if (query.size() < kHeaderBytes || Read16(query, 4) != 1) return false;
  size_t at = kHeaderBytes;
  name.clear();
  while (at < query.size()) {
    const size_t length = static_cast<unsigned char>(query[at++]);
    if (length == 0) break;
    if (length > 63 || at + length > query.size()) return false;
    if (!name.empty()) name += '.';
    name.append(query, at, length);
    at += length;
  }
  // Four bytes of type and class must follow the name; the class is not checked.
  if (at + 4 > query.size()) return false;
  type = Read16(query, at);
  end = at + 4;
  return true;
}

}  // namespace

FakeDnsServer::FakeDnsServer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // On any failure error_ is set, port_ stays 0 and no thread starts; the message uses errno as
  // the failing step left it.
  if (fd_ < 0 || !thread_.Ready() || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::string("fake DNS server: ") + std::strerror(errno);
    return;
  }
  // getsockname reports the port the system chose, since the bind asked for port 0.
  port_ = ntohs(address.sin_port);
  thread_.Start([this] { Serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The thread stops before the socket closes, so Serve never polls a closed descriptor.
  thread_.Stop();
  if (fd_ >= 0) close(fd_);
}

void FakeDnsServer::Add(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mu_);
  // Names are stored lowercased and looked up lowercased, so matching ignores case; adding a name
  // again replaces its list.
  names_[Lower(name)] = addresses;
}

void FakeDnsServer::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

void FakeDnsServer::DropNext(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any remaining count instead of adding to it.
  drop_ = n;
}

void FakeDnsServer::Release() {
  std::vector<Pending> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The held list is swapped out under the lock and answered outside it, so Serve keeps
    // receiving meanwhile; questions held after the swap wait for the next Release.
    held.swap(held_);
  }
  for (const Pending& pending : held) Answer(pending);
}

std::vector<FakeDnsServer::Question> FakeDnsServer::Questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

bool FakeDnsServer::AwaitQuestions(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return questions_.size() >= n; });
}

void FakeDnsServer::Serve() {
  while (!thread_.Stopping()) {
    // Polling the wake descriptor too lets Stop interrupt a poll that would otherwise block
    // forever.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {thread_.WakeFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A wake-up or EINTR with no datagram loops back to check Stopping.
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[1500];
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n <= 0) continue;
    Pending pending{std::string(buffer, static_cast<size_t>(n)), {}};
    // The peer's address bytes are kept so that a held question can be answered later.
    pending.peer.assign(reinterpret_cast<unsigned char*>(&peer), reinterpret_cast<unsigned char*>(&peer) + peer_length);
    std::string name;
    uint16_t type = 0;
    size_t end = 0;
    // A malformed message is neither recorded nor answered.
    if (!ParseQuestion(pending.query, name, type, end)) continue;
    bool answer_now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      questions_.push_back({Lower(name), type});
      changed_.notify_all();
      // Drops come before the mode: DropNext(2) in hold mode discards two questions and holds the
      // third; in silent mode answer_now stays false.
      if (drop_ > 0) {
        --drop_;
      } else if (mode_ == Mode::kHold) {
        held_.push_back(pending);
      } else {
        answer_now = mode_ == Mode::kAnswer;
      }
    }
    if (answer_now) Answer(pending);
  }
}

void FakeDnsServer::Answer(const Pending& pending) {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;
  if (!ParseQuestion(pending.query, name, type, end)) return;
  bool known = false;
  std::vector<std::string> rdata;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = names_.find(Lower(name));
    known = found != names_.end();
    if (known) {
      for (const std::string& text : found->second) {
        unsigned char bytes[16];
        // Texts of the other address family are skipped, so a name with only IPv6 addresses gets
        // an empty A answer.
        if (type == kTypeA && inet_pton(AF_INET, text.c_str(), bytes) == 1) rdata.emplace_back(reinterpret_cast<char*>(bytes), 4);
        if (type == kTypeAAAA && inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
          rdata.emplace_back(reinterpret_cast<char*>(bytes), 16);
        }
      }
    }
  }
  // The reply reuses the query's id.
  std::string reply = pending.query.substr(0, 2);
  const uint16_t query_flags = Read16(pending.query, 2);
  // A response with the query's opcode and recursion-desired bit, recursion available, NXDOMAIN when unknown.
  Put16(reply, static_cast<uint16_t>(0x8000 | (query_flags & 0x7900) | 0x0080 | (known ? 0 : 3)));
  // One question, the answers, and no authority or additional records.
  Put16(reply, 1);
  Put16(reply, static_cast<uint16_t>(rdata.size()));
  Put16(reply, 0);
  Put16(reply, 0);
  // The question is copied as sent, so its name keeps the asker's case.
  reply.append(pending.query, kHeaderBytes, end - kHeaderBytes);
  for (const std::string& data : rdata) {
    Put16(reply, 0xc00c);  // the name of the question
    Put16(reply, type);
    Put16(reply, 1);  // IN
    // The time to live is 32 bits: a zero high half, then 60 in the low half.
    Put16(reply, 0);
    Put16(reply, 60);  // time to live
    Put16(reply, static_cast<uint16_t>(data.size()));
    reply += data;
  }
  sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(pending.peer.data()),
         static_cast<socklen_t>(pending.peer.size()));
}

}  // namespace testsupport
