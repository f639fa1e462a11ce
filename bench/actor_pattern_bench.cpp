// The agent's worker pattern at scale, on the substrate this build runs workers on (AGENT_WORKERS): per
// monitored host 17 workers, as a host monitor with discovery has them. Eleven collectors (status every 10 s,
// ten other kinds every 60 s) and discovery (60 s) wake on staggered timers, ask the host's session worker for a
// reply and hand a payload to a shared consumer pool; a monitor sends every collector a configuration update
// each 55 s cycle; a heartbeat ticks every 30 s, a log worker takes a record per request and a kill worker waits.
// With --io the session worker makes each request a round trip over loopback TCP to an echo server (one OS
// thread outside the measured figures), so its waits are descriptor waits.
//
// After a warm-up it measures for a while and prints CPU per second of the workers (the echo server's own CPU
// taken out), OS threads, resident memory, memory mappings, and timer lateness (how long after its deadline a
// timer's worker ran) at the 50th and 99th percentiles.
//   actor_pattern_bench [--hosts N] [--warmup SECONDS] [--seconds SECONDS] [--io]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/random.h"
#include "vantrel/worker.h"
#include "vexo/stream.h"

namespace {

using namespace std::chrono_literals;
using vantrel::Chan;
using vantrel::ChanPtr;
using vantrel::Duration;
using vantrel::MakeChan;
using vantrel::SteadyTime;

constexpr Duration kStatusPeriod = 10s;
constexpr Duration kOtherKindsPeriod = 60s;
constexpr int kOtherKinds = 10;
constexpr Duration kDiscoveryPeriod = 60s;
constexpr Duration kCyclePeriod = 55s;
constexpr Duration kHeartbeatPeriod = 30s;
constexpr int kConsumers = 8;
constexpr size_t kRequestBytes = 512;
constexpr size_t kPayloadBytes = 2048;

struct Options {
  int hosts = 1000;
  int warmup_seconds = 60;
  int seconds = 120;
  bool io = false;
};

// Timer lateness, kept only while measuring.
class Lateness {
 public:
  void Record(SteadyTime deadline) {
    if (!measuring_.load(std::memory_order_relaxed)) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deadline).count();
    std::lock_guard<std::mutex> lock(mu_);
    samples_.push_back(ms);
  }
  void Measure(bool on) { measuring_ = on; }
  std::vector<double> Sorted() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::atomic<bool> measuring_{false};
  std::mutex mu_;
  std::vector<double> samples_;
};

Lateness& Late() {
  static Lateness* lateness = new Lateness();
  return *lateness;
}

struct Request {
  std::string body;
  ChanPtr<std::string> reply;
};

struct Host {
  ChanPtr<Request> session = MakeChan<Request>(0);
  ChanPtr<std::string> log = MakeChan<std::string>(16);
  ChanPtr<bool> kill = MakeChan<bool>(0);
  std::vector<ChanPtr<int>> conf;
};

ChanPtr<std::string>& Payloads() {
  static auto* payloads = new ChanPtr<std::string>(MakeChan<std::string>(4096));
  return *payloads;
}

Duration Stagger(Duration period) {
  return Duration(vantrel::RandomInt63n(std::chrono::duration_cast<Duration>(period).count()));
}

// One collector (or discovery): waits for its timer or a configuration update; on the timer asks the session and
// hands the answer on as a payload.
void Collect(std::shared_ptr<Host> host, ChanPtr<int> conf, Duration period) {
  vantrel::DeadlineTimer timer;
  timer.Reset(Stagger(period));
  int version = 0;
  auto reply = MakeChan<std::string>(1);
  for (;;) {
    vantrel::Received<int> update;
    const int chosen = vantrel::SelectUntil(timer.Deadline(), vantrel::SystemClock(), vantrel::Recv(conf, &update));
    if (chosen == 0) {
      if (!update.ok()) return;
      version = *update.value;
      continue;
    }
    Late().Record(timer.Deadline());
    timer.Reset(period);
    if (host->session->SendFor(Request{std::string(kRequestBytes, static_cast<char>('a' + version % 26)), reply},
                               30s) != vantrel::SendStatus::Sent) {
      continue;
    }
    vantrel::Received<std::string> answer = reply->ReceiveFor(30s);
    if (!answer.ok()) continue;
    std::string payload = std::move(*answer.value);
    payload.resize(kPayloadBytes, 'p');
    Payloads()->TrySend(std::move(payload));
  }
}

void Monitor(std::shared_ptr<Host> host) {
  vantrel::DeadlineTimer cycle;
  cycle.Reset(Stagger(kCyclePeriod));
  for (int version = 1;; ++version) {
    vantrel::SystemClock().SleepUntil(cycle.Deadline());
    Late().Record(cycle.Deadline());
    cycle.Reset(kCyclePeriod);
    for (const auto& conf : host->conf) conf->SendReplacing(version);
  }
}

void Heartbeat() {
  vantrel::DeadlineTimer beat;
  beat.Reset(Stagger(kHeartbeatPeriod));
  for (;;) {
    vantrel::SystemClock().SleepUntil(beat.Deadline());
    Late().Record(beat.Deadline());
    beat.Reset(kHeartbeatPeriod);
  }
}

// Answers each request: in memory, or by a round trip over its connection to the echo server.
void Session(std::shared_ptr<Host> host, std::string echo_address) {
  vexo::StreamPtr stream;
  if (!echo_address.empty()) {
    auto [dialled, err] = vexo::DialTcp(echo_address, vantrel::SystemClock().DeadlineAfter(60s));
    if (err) {
      std::fprintf(stderr, "dial %s: %s\n", echo_address.c_str(), err->Error().c_str());
      std::exit(1);
    }
    stream = std::move(dialled);
  }
  std::string echoed(kRequestBytes, '\0');
  while (auto request = host->session->Receive()) {
    if (stream) {
      const SteadyTime deadline = vantrel::SystemClock().DeadlineAfter(30s);
      if (stream->Write(request->body, deadline) ||
          vexo::ReadFull(*stream, echoed.data(), request->body.size(), deadline)) {
        std::fprintf(stderr, "echo round trip failed\n");
        std::exit(1);
      }
      request->reply->TrySend(echoed);
    } else {
      request->reply->TrySend(request->body);
    }
    host->log->TrySend("request served");
  }
}

void StartHost(const std::string& echo_address) {
  auto host = std::make_shared<Host>();
  for (int i = 0; i < 1 + kOtherKinds + 1; ++i) host->conf.push_back(MakeChan<int>(1));
  vantrel::StartWorker("session", [host, echo_address] { Session(host, echo_address); });
  vantrel::StartWorker("status", [host] { Collect(host, host->conf[0], kStatusPeriod); });
  for (int kind = 1; kind <= kOtherKinds; ++kind) {
    vantrel::StartWorker("collector", [host, kind] { Collect(host, host->conf[kind], kOtherKindsPeriod); });
  }
  vantrel::StartWorker("discovery", [host] { Collect(host, host->conf.back(), kDiscoveryPeriod); });
  vantrel::StartWorker("monitor", [host] { Monitor(host); });
  vantrel::StartWorker("heartbeat", [] { Heartbeat(); });
  vantrel::StartWorker("log", [host] {
    while (host->log->Receive()) {
    }
  });
  vantrel::StartWorker("kill", [host] { host->kill->Receive(); });
}

void StartConsumers() {
  for (int i = 0; i < kConsumers; ++i) {
    vantrel::StartWorker("consumer", [] {
      uint64_t sum = 0;
      while (auto payload = Payloads()->Receive()) {
        for (char c : *payload) sum += static_cast<unsigned char>(c);
      }
      if (sum == 1) std::fprintf(stderr, "unlikely\n");
    });
  }
}

// Echoes whatever arrives on every connection; an OS thread outside the workers, whose CPU is counted apart.
std::atomic<clockid_t> echo_cpu_clock{0};

std::string StartEchoServer() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("echo server");
    std::exit(1);
  }
  std::thread([listener] {
    clockid_t own;
    pthread_getcpuclockid(pthread_self(), &own);
    echo_cpu_clock = own;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    char buffer[64 * 1024];
    for (;;) {
      epoll_event ready[256];
      const int n = ::epoll_wait(poller, ready, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == listener) {
          const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) continue;
          const int one = 1;
          ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event incoming{};
          incoming.events = EPOLLIN;
          incoming.data.fd = connection;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &incoming);
          continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0) ::close(fd);
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t more = ::send(fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (more <= 0) break;
          sent += more;
        }
      }
    }
  }).detach();
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double EchoCpuSeconds() {
  const clockid_t clock = echo_cpu_clock.load();
  if (clock == 0) return 0;
  timespec spent{};
  ::clock_gettime(clock, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

long StatusValue(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long Mappings() {
  std::ifstream maps("/proc/self/maps");
  long lines = 0;
  std::string line;
  while (std::getline(maps, line)) ++lines;
  return lines;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (arg == "--hosts") {
      options.hosts = next();
    } else if (arg == "--warmup") {
      options.warmup_seconds = next();
    } else if (arg == "--seconds") {
      options.seconds = next();
    } else if (arg == "--io") {
      options.io = true;
    } else {
      std::fprintf(stderr, "usage: %s [--hosts N] [--warmup SECONDS] [--seconds SECONDS] [--io]\n", argv[0]);
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  vantrel::SeedRandom(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string echo_address = options.io ? StartEchoServer() : "";
  StartConsumers();
  for (int h = 0; h < options.hosts; ++h) StartHost(echo_address);
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));

  Late().Measure(true);
  const double cpu_before = CpuSeconds() - EchoCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double cpu_after = CpuSeconds() - EchoCpuSeconds();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Late().Measure(false);

  const std::vector<double> late = Late().Sorted();
  auto percentile = [&](double p) {
    return late.empty() ? 0.0 : late[std::min(late.size() - 1, static_cast<size_t>(p * late.size()))];
  };
  std::printf(
      "workers=%s hosts=%d io=%s live_workers=%lld cpu_percent_of_a_core=%.1f os_threads=%ld rss_mib=%.0f "
      "mappings=%ld timers=%zu lateness_p50_ms=%.2f lateness_p99_ms=%.2f lateness_max_ms=%.1f\n",
      vantrel::kWorkersAreFibers ? "fibers" : "threads", options.hosts, options.io ? "loopback" : "none",
      static_cast<long long>(vantrel::LiveWorkers()), 100.0 * (cpu_after - cpu_before) / elapsed,
      StatusValue("Threads"), static_cast<double>(StatusValue("VmRSS")) / 1024.0, Mappings(), late.size(),
      percentile(0.50), percentile(0.99), late.empty() ? 0.0 : late.back());
  std::fflush(stdout);
  _exit(0);
}
