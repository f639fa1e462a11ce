// The fake database server as a program, for running the agent by hand against it:
//   fake_db_server [--hosts N] [--user DB:USER:PASSWORD]... [--require-auth] [--max-wire-version N]
//                  [--batch-size N] [--collection DB.COLL=FILE.json]... [--tls-cert PEM --tls-key PEM
//                  [--tls-client-ca PEM]]
// FILE.json holds a JSON array of documents. The program prints one "host:port" line per fake host, then serves
// until SIGINT or SIGTERM, printing every request it receives.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_db_server.h"
#include "tests/support/main/program.h"
#include "vantrel/chan.h"
#include "vantrel/format.h"
#include "vantrel/worker.h"

namespace {

using testsupport::Print;

int Usage(std::string_view problem) {
  return testsupport::UsageError(problem,
                                 "fake_db_server [--hosts N] [--user DB:USER:PASSWORD]... [--require-auth] "
                                 "[--max-wire-version N] [--batch-size N] [--collection DB.COLL=FILE.json]... "
                                 "[--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]");
}

struct CollectionFile {
  std::string database;
  std::string collection;
  std::vector<vexo::bson::Document> documents;
};

vantrel::Result<CollectionFile> ReadCollection(const std::string& spec) {
  size_t equals = spec.find('=');
  size_t dot = spec.find('.');
  if (equals == std::string::npos || dot == std::string::npos || dot > equals) {
    return {{}, vantrel::Errorf("--collection wants DB.COLL=FILE, not %s", spec)};
  }
  CollectionFile file{spec.substr(0, dot), spec.substr(dot + 1, equals - dot - 1), {}};
  std::string path = spec.substr(equals + 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, vantrel::Errorf("cannot read %s", path)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = testsupport::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  int hosts = 1;
  int32_t batch_size = 0;
  bool require_auth = false;
  testsupport::FakeHostOptions options;
  std::vector<std::vector<std::string>> users;
  std::vector<CollectionFile> collections;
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

  testsupport::FakeDbServer server;
  for (int h = 0; h < hosts; ++h) {
    testsupport::FakeDbHost& host = server.AddHost(options);
    for (const auto& user : users) host.AddUser(user[0], user[1], user[2]);
    for (const CollectionFile& file : collections) host.SetCollection(file.database, file.collection, file.documents);
    if (batch_size > 0) host.SetBatchSize(batch_size);
    host.RequireAuth(require_auth);
    Print(host.Address() + "\n");
  }

  // A thread prints each host's requests as they arrive; the main thread waits for the stop signal.
  vantrel::StartThread("fake-db-log", [&server] {
    std::vector<size_t> printed(server.size(), 0);
    for (;;) {
      for (size_t h = 0; h < server.size(); ++h) {
        if (!server.host(h).WaitForRequests(printed[h] + 1, std::chrono::milliseconds(200))) continue;
        std::vector<testsupport::FakeRequest> requests = server.host(h).Requests();
        for (; printed[h] < requests.size(); ++printed[h]) {
          Print(server.host(h).Address() + " " + Describe(requests[printed[h]]));
        }
      }
    }
  });
  testsupport::WaitForStopSignal(stop_signals);
  _exit(0);
}
