// The fake database server as a program, for running the agent by hand against it and for benchmarks:
//   fake_db_server [--hosts N] [--kind KIND[:N]]... [--version X.Y.Z] [--scenario FILE.json] [--quiet]
//                  [--user DB:USER:PASSWORD]... [--require-auth] [--max-wire-version N] [--batch-size N]
//                  [--collection DB.COLL=FILE.json]... [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]
//                  [--first-port P] [--munin] [--profiler] [--log-lines N] [--arrivals FILE]
// --hosts starts N plain hosts (one when nothing else is asked for), each printed as "host:port". --kind starts
// N hosts (default 1) that answer like that kind of server (standalone, primary, secondary, arbiter,
// initial-sync, router, config-server, master, slave), of --version when given, each printed as
// "host:port kind". A scenario file describes hosts of kinds the same way:
//   {"hosts": [{"kind": "standalone"},
//              {"kind": "router", "chunks": [{"ns": "app.users", "shard": "shard0000", "count": 300}]},
//              {"kind": "master", "count": 2, "version": "2.4.14", "oplogEntries": 10},
//              {"kind": "secondary", "setName": "rs1", "members": ["a.invalid:24500"]},
//              {"kind": "slave", "master": "127.0.0.1:24500"}]}
// The other options apply to every host. A collection FILE.json holds a JSON array of documents. The program
// serves until SIGINT or SIGTERM, printing every request it receives unless --quiet.
// For load runs: --first-port puts the hosts on the ports P, P+1, ... (so a restarted program takes the same
// ones) and their munin-nodes on the ports after those. --munin gives each host a fake munin-node of its own
// that answers the cpu, iostat and iostat_ios plugins, appended to its line as "munin=host:port". --profiler
// gives the kinds' hosts a profiled database "app". --log-lines adds N new lines to the kinds' server logs every
// second (the hosts of one kind share their log). --arrivals writes one line per request into FILE as it
// arrives, "SECONDS HOST CONNECTION WHAT" (seconds on the steady clock; WHAT is the command's name, with "=" and
// its value when that is text and "," and the command's second element's name when there is one, or "query
// DB.COLL", "getmore DB.COLL", "killcursors"; the munin-nodes' command lines come as "munin COMMAND", connection
// 0), flushed when the program stops.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_db_server.h"
#include "tests/support/fake_munin_node.h"
#include "tests/support/main/program.h"
#include "vantrel/format.h"

namespace {

using testsupport::Print;

int Usage(std::string_view problem) {
  return testsupport::UsageError(problem,
                                 "fake_db_server [--hosts N] [--kind KIND[:N]]... [--version X.Y.Z] "
                                 "[--scenario FILE.json] [--quiet] [--user DB:USER:PASSWORD]... [--require-auth] "
                                 "[--max-wire-version N] [--batch-size N] [--collection DB.COLL=FILE.json]... "
                                 "[--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]] [--first-port P] [--munin] [--profiler] "
                                 "[--log-lines N] [--arrivals FILE]");
}

struct CollectionFile {
  std::string database;
  std::string collection;
  std::vector<vexo::bson::Document> documents;
};

// Hosts of one kind to start.
struct KindHosts {
  testsupport::FakeServerPreset preset;
  int count = 1;
};

vantrel::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, vantrel::Errorf("cannot read %s", path)};
  return {std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), nullptr};
}

// "2.4.14" as {2, 4, 14}; none unless every part is a number.
std::optional<std::vector<int32_t>> VersionArray(const std::string& version) {
  std::vector<int32_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    parts.push_back(std::stoi(part));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

vantrel::Error SetVersion(testsupport::FakeServerPreset& preset, const std::string& version) {
  std::optional<std::vector<int32_t>> parts = VersionArray(version);
  if (!parts) return vantrel::Errorf("version %s is not numbers joined by points", version);
  preset.version = version;
  preset.version_array = std::move(*parts);
  preset.version_array.resize(std::max<size_t>(preset.version_array.size(), 4), 0);
  return nullptr;
}

vantrel::Result<testsupport::FakeServerKind> KindNamed(const std::string& name) {
  std::optional<testsupport::FakeServerKind> kind = testsupport::ParseServerKind(name);
  if (!kind) return {{}, vantrel::Errorf("unknown kind %s", name)};
  return {*kind, nullptr};
}

// One entry of a scenario file's "hosts".
vantrel::Result<KindHosts> ReadScenarioHost(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("kind") || !entry["kind"].is_string()) {
    return {{}, vantrel::NewError("every host of a scenario needs a kind")};
  }
  auto [kind, kind_err] = KindNamed(entry["kind"].get<std::string>());
  if (kind_err) return {{}, kind_err};
  KindHosts hosts{testsupport::PresetFor(kind), entry.value("count", 1)};
  testsupport::FakeServerPreset& preset = hosts.preset;
  if (entry.contains("version")) {
    if (vantrel::Error err = SetVersion(preset, entry["version"].get<std::string>())) return {{}, err};
  }
  preset.set_name = entry.value("setName", preset.set_name);
  preset.other_members = entry.value("members", preset.other_members);
  preset.master = entry.value("master", preset.master);
  preset.oplog_entries = entry.value("oplogEntries", preset.oplog_entries);
  if (entry.contains("chunks")) {
    preset.chunks.clear();
    for (const nlohmann::json& group : entry["chunks"]) {
      preset.chunks.push_back({group.at("ns").get<std::string>(), group.at("shard").get<std::string>(),
                               group.at("count").get<int>()});
    }
  }
  if (hosts.count < 1) return {{}, vantrel::NewError("a scenario's count must be positive")};
  return {std::move(hosts), nullptr};
}

vantrel::Result<std::vector<KindHosts>> ReadScenario(const std::string& path) {
  auto [text, err] = ReadText(path);
  if (err) return {{}, err};
  std::vector<KindHosts> all;
  try {
    nlohmann::json scenario = nlohmann::json::parse(text);
    if (!scenario.is_object() || !scenario.contains("hosts") || !scenario["hosts"].is_array()) {
      return {{}, vantrel::Errorf("%s holds no \"hosts\" array", path)};
    }
    for (const nlohmann::json& entry : scenario["hosts"]) {
      auto [hosts, host_err] = ReadScenarioHost(entry);
      if (host_err) return {{}, vantrel::Errorf("%s: %v", path, host_err)};
      all.push_back(std::move(hosts));
    }
  } catch (const std::exception& e) {
    return {{}, vantrel::Errorf("%s: %s", path, e.what())};
  }
  return {std::move(all), nullptr};
}

// Many hosts need many descriptors: a listener and two event descriptors each, and one per connection.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

vantrel::Result<CollectionFile> ReadCollection(const std::string& spec) {
  size_t equals = spec.find('=');
  size_t dot = spec.find('.');
  if (equals == std::string::npos || dot == std::string::npos || dot > equals) {
    return {{}, vantrel::Errorf("--collection wants DB.COLL=FILE, not %s", spec)};
  }
  CollectionFile file{spec.substr(0, dot), spec.substr(dot + 1, equals - dot - 1), {}};
  std::string path = spec.substr(equals + 1);
  auto [text, read_err] = ReadText(path);
  if (read_err) return {{}, read_err};
  try {
    nlohmann::json array = nlohmann::json::parse(text);
    if (!array.is_array()) return {{}, vantrel::Errorf("%s does not hold a JSON array", path)};
    for (const nlohmann::json& item : array) {
      std::vector<uint8_t> bson = nlohmann::json::to_bson(item);
      auto [document, err] = vexo::bson::Document::Decode(std::string(bson.begin(), bson.end()));
      if (err) return {{}, vantrel::Errorf("%s: %v", path, err)};
      file.documents.push_back(std::move(document));
    }
  } catch (const std::exception& e) {
    return {{}, vantrel::Errorf("%s: %s", path, e.what())};
  }
  return {std::move(file), nullptr};
}

std::string Describe(const testsupport::FakeRequest& request) {
  switch (request.op) {
    case testsupport::FakeRequest::Op::kQuery:
      if (request.IsCommand()) {
        return vantrel::Sprintf("conn %d: command %s on %s\n", request.connection, request.command,
                                request.database);
      }
      return vantrel::Sprintf("conn %d: query %s.%s skip %d limit %d\n", request.connection, request.database,
                              request.collection, request.skip, request.number_to_return);
    case testsupport::FakeRequest::Op::kGetMore:
      return vantrel::Sprintf("conn %d: get more %s.%s\n", request.connection, request.database,
                              request.collection);
    case testsupport::FakeRequest::Op::kKillCursors:
      return vantrel::Sprintf("conn %d: kill cursors\n", request.connection);
    case testsupport::FakeRequest::Op::kOther: break;
  }
  return vantrel::Sprintf("conn %d: unknown operation\n", request.connection);
}

// The "WHAT" of an arrival line.
std::string ArrivalLabel(const testsupport::FakeRequest& request) {
  switch (request.op) {
    case testsupport::FakeRequest::Op::kQuery: {
      if (!request.IsCommand()) return "query " + request.database + "." + request.collection;
      std::string label = request.command;
      vexo::bson::ElementReader reader(request.document.View());
      vexo::bson::ElementView element;
      if (reader.Next(element) && element.kind() == vexo::bson::Kind::kString) {
        label += "=" + std::string(element.String());
      }
      if (reader.Next(element)) label += "," + std::string(element.key());
      return label;
    }
    case testsupport::FakeRequest::Op::kGetMore:
      return "getmore " + request.database + "." + request.collection;
    case testsupport::FakeRequest::Op::kKillCursors:
      return "killcursors";
    case testsupport::FakeRequest::Op::kOther: break;
  }
  return "other";
}

double SteadySeconds(vantrel::SteadyTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The arrivals file, written by the hosts' connection threads and the munin-nodes' threads.
class ArrivalLog {
 public:
  explicit ArrivalLog(FILE* file) : file_(file) {}
  ~ArrivalLog() { std::fclose(file_); }
  void Write(vantrel::SteadyTime at, const std::string& host, uint64_t connection, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(file_, "%.6f %s %llu %s\n", SteadySeconds(at), host.c_str(),
                 static_cast<unsigned long long>(connection), what.c_str());
  }
  void Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  FILE* file_;
};

// A munin-node that answers the plugins the agent fetches, with a figure or two each.
void AnswerMuninPlugins(testsupport::FakeMuninNode& node) {
  node.SetReply("fetch cpu", {"user.value 1234\nnice.value 5\nsystem.value 678\nidle.value 90123\n.\n"});
  node.SetReply("config cpu", {"graph_title CPU usage\nuser.label user\nnice.label nice\nsystem.label system\n"
                               "idle.label idle\n.\n"});
  node.SetReply("fetch iostat", {"dev8_0_read.value 4096\ndev8_0_write.value 8192\n.\n"});
  node.SetReply("config iostat", {"dev8_0_read.label sda\ndev8_0_write.label sda\n.\n"});
  node.SetReply("fetch iostat_ios", {"dev8_0_rtime.value 12\ndev8_0_wtime.value 34\n.\n"});
  node.SetReply("config iostat_ios", {"dev8_0_rtime.label sda\ndev8_0_wtime.label sda\n.\n"});
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = testsupport::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  int hosts = 0;
  bool quiet = false;
  std::string version;
  std::vector<KindHosts> kinds;
  int32_t batch_size = 0;
  bool require_auth = false;
  testsupport::FakeHostOptions options;
  std::vector<std::vector<std::string>> users;
  std::vector<CollectionFile> collections;
  int first_port = 0;
  bool munin = false;
  bool profiler = false;
  int log_lines = 0;
  std::unique_ptr<ArrivalLog> arrivals;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    auto number = [&](int* out) {
      const std::string* text = value();
      if (text == nullptr || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
          text->size() > 9) {
        return false;
      }
      *out = std::stoi(*text);
      return true;
    };
    if (arg == "--hosts") {
      if (!number(&hosts) || hosts < 1) return Usage("--hosts wants a positive number");
    } else if (arg == "--kind") {
      const std::string* spec = value();
      if (spec == nullptr) return Usage("--kind wants a kind");
      const size_t colon = spec->find(':');
      auto [kind, kind_err] = KindNamed(spec->substr(0, colon));
      if (kind_err) return Usage(kind_err->Error());
      KindHosts entry{testsupport::PresetFor(kind), 1};
      if (colon != std::string::npos) {
        const std::string count = spec->substr(colon + 1);
        if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(count) < 1) {
          return Usage("--kind wants KIND or KIND:N with a positive N");
        }
        entry.count = std::stoi(count);
      }
      kinds.push_back(std::move(entry));
    } else if (arg == "--version") {
      const std::string* text = value();
      if (text == nullptr || !VersionArray(*text)) return Usage("--version wants numbers joined by points");
      version = *text;
    } else if (arg == "--scenario") {
      const std::string* path = value();
      if (path == nullptr) return Usage("--scenario wants a file");
      auto [scenario, err] = ReadScenario(*path);
      if (err) return Usage(err->Error());
      for (KindHosts& entry : scenario) kinds.push_back(std::move(entry));
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--first-port") {
      if (!number(&first_port) || first_port < 1 || first_port > 65535) return Usage("--first-port wants a port");
    } else if (arg == "--munin") {
      munin = true;
    } else if (arg == "--profiler") {
      profiler = true;
    } else if (arg == "--log-lines") {
      if (!number(&log_lines)) return Usage("--log-lines wants a number");
    } else if (arg == "--arrivals") {
      const std::string* path = value();
      FILE* file = path == nullptr ? nullptr : std::fopen(path->c_str(), "w");
      if (file == nullptr) return Usage("--arrivals wants a file it can write");
      arrivals = std::make_unique<ArrivalLog>(file);
    } else if (arg == "--batch-size") {
      int n = 0;
      if (!number(&n) || n < 1) return Usage("--batch-size wants a positive number");
      batch_size = n;
    } else if (arg == "--max-wire-version") {
      int n = 0;
      if (!number(&n)) return Usage("--max-wire-version wants a number");
      options.max_wire_version = n;
    } else if (arg == "--require-auth") {
      require_auth = true;
    } else if (arg == "--user") {
      const std::string* spec = value();
      size_t first = spec ? spec->find(':') : std::string::npos;
      size_t second = first == std::string::npos ? std::string::npos : spec->find(':', first + 1);
      if (second == std::string::npos) return Usage("--user wants DB:USER:PASSWORD");
      users.push_back({spec->substr(0, first), spec->substr(first + 1, second - first - 1), spec->substr(second + 1)});
    } else if (arg == "--collection") {
      const std::string* spec = value();
      if (spec == nullptr) return Usage("--collection wants DB.COLL=FILE.json");
      auto [file, err] = ReadCollection(*spec);
      if (err) return Usage(err->Error());
      collections.push_back(std::move(file));
    } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-client-ca") {
      const std::string* path = value();
      if (path == nullptr) return Usage(arg + " wants a file");
      (arg == "--tls-cert" ? options.tls_cert_file
                           : arg == "--tls-key" ? options.tls_key_file : options.tls_client_ca_file) = *path;
    } else {
      return Usage("unknown option " + arg);
    }
  }

  if (hosts == 0 && kinds.empty()) hosts = 1;
  if (!version.empty()) {
    for (KindHosts& entry : kinds) SetVersion(entry.preset, version);
  }

  if (profiler) {
    for (KindHosts& entry : kinds) {
      testsupport::FakeProfiledDatabase app;
      app.name = "app";
      app.entries = testsupport::fakedb::ProfileEntries("app.users", 5, entry.preset.local_time);
      entry.preset.profiled = {std::move(app)};
    }
  }
  int total_hosts = hosts;
  for (const KindHosts& entry : kinds) total_hosts += entry.count;
  if (first_port > 0 && first_port + (munin ? 2 : 1) * total_hosts - 1 > 65535) {
    return Usage("--first-port leaves too few ports for the hosts");
  }

  testsupport::FakeDbServer server;
  std::vector<std::unique_ptr<testsupport::FakeMuninNode>> munin_nodes;
  // Each host prints its requests from its connections' threads, one whole line per write, and keeps none.
  auto start = [&](const testsupport::FakeServerPreset* preset) {
    const int index = static_cast<int>(server.size());
    testsupport::FakeHostOptions host_options = options;
    if (first_port > 0) host_options.port = first_port + index;
    testsupport::FakeDbHost& host = server.AddHost(host_options);
    if (host.Port() == 0) {
      Print(vantrel::Sprintf("fake_db_server: no listener on port %d\n", host_options.port));
      _exit(1);
    }
    if (preset != nullptr) host.ActAs(*preset);
    for (const auto& user : users) host.AddUser(user[0], user[1], user[2]);
    for (const CollectionFile& file : collections) host.SetCollection(file.database, file.collection, file.documents);
    if (batch_size > 0) host.SetBatchSize(batch_size);
    host.RequireAuth(require_auth);
    host.KeepRequests(false);
    const std::string address = host.Address();
    if (!quiet || arrivals) {
      host.OnRequest([address, quiet, log = arrivals.get()](const testsupport::FakeRequest& request) {
        if (log != nullptr) log->Write(request.received, address, request.connection, ArrivalLabel(request));
        if (!quiet) Print(address + " " + Describe(request));
      });
    }
    std::string line = preset == nullptr ? address : address + " " + std::string(testsupport::ServerKindName(preset->kind));
    if (munin) {
      const uint16_t munin_port = first_port > 0 ? static_cast<uint16_t>(first_port + total_hosts + index) : 0;
      auto& node = munin_nodes.emplace_back(std::make_unique<testsupport::FakeMuninNode>(munin_port));
      if (!node->Error().empty()) {
        Print(vantrel::Sprintf("fake_db_server: %s\n", node->Error()));
        _exit(1);
      }
      AnswerMuninPlugins(*node);
      if (arrivals) {
        node->OnCommand([address, log = arrivals.get()](const std::string& command) {
          log->Write(vantrel::SystemClock().Now(), address, 0, "munin " + command);
        });
      }
      line += " munin=" + node->Address();
    }
    // Printed once the host answers as it should.
    Print(line + "\n");
  };
  for (int h = 0; h < hosts; ++h) start(nullptr);
  for (const KindHosts& entry : kinds) {
    for (int h = 0; h < entry.count; ++h) start(&entry.preset);
  }
  for (;;) {
    const timespec second{1, 0};
    const int signal_number = sigtimedwait(&stop_signals, nullptr, log_lines > 0 ? &second : nullptr);
    if (signal_number > 0) break;
    for (const KindHosts& entry : kinds) entry.preset.log->WriteLines(log_lines);
  }
  if (arrivals) arrivals->Flush();
  _exit(0);
}
