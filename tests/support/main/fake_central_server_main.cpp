// The fake central server as a program, for running the agent by hand against it and for load runs:
//   fake_central_server [--conf FILE] [--port N] [--summary | --oneline [--bodies]]
//                       [--tls --cert PEM --key PEM [--client-ca PEM]]
// FILE is a configuration document in BSON, or in JSON when its name ends in ".json" ({"$oid": "<24 hex digits>"}
// stands for an ObjectId, such as a router's pcid); on SIGHUP the program reads it again and serves what it holds
// from the next fetch on. The program prints the base URL it listens on, then every request with its decoded body
// (with --summary one line per request instead: its arrival in seconds on the steady clock, the method, the path
// and the body's size; with --oneline one line per request for a person watching the agent: the method, the kind
// of request, the hosts it is about and its sizes, with --bodies followed by its decoded body), until SIGINT or
// SIGTERM.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/json_bson.h"
#include "tests/support/main/program.h"
#include "tests/support/request_summary.h"
#include "vantrel/format.h"

namespace {

using testsupport::Print;

int Usage(std::string_view problem) {
  return testsupport::UsageError(
      problem,
      "fake_central_server [--conf FILE] [--port N] [--summary | --oneline [--bodies]] "
      "[--tls --cert PEM --key PEM [--client-ca PEM]]");
}

vantrel::Result<std::string> ReadConf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {"", vantrel::Errorf("cannot read %s", path)};
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (path.ends_with(".json")) {
    auto [bson, err] = testsupport::JsonToBson(bytes);
    if (err) return {"", vantrel::Errorf("%s: %v", path, err)};
    bytes = std::move(bson);
  }
  if (auto [document, err] = testsupport::ParseBson(bytes); err) {
    return {"", vantrel::Errorf("%s is not a BSON document: %v", path, err)};
  }
  return {bytes, nullptr};
}

std::string DescribeBody(const std::string& body) {
  if (body.empty()) return "";
  auto [decoded, err] = testsupport::DecodeBody(body);
  if (err) return vantrel::Sprintf("  body: %d bytes, not BSON\n", body.size());
  return vantrel::Sprintf("  body (%s, %d bytes): %s\n",
                          decoded.Kind == testsupport::BodyKind::WholeCompressed ? "zlib" : "BSON", body.size(),
                          decoded.Document.Describe());
}

// One line per request for load runs: decoding every body would cost more than the agent's own work.
std::string Summary(const testsupport::RecordedRequest& request) {
  const double seconds = std::chrono::duration<double>(request.ReceivedAt.time_since_epoch()).count();
  return vantrel::Sprintf("%.6f %s %s %d\n", seconds, request.Method, request.Path, request.Body.size());
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = testsupport::BlockStopSignals();
  sigset_t reread_signal;
  sigemptyset(&reread_signal);
  sigaddset(&reread_signal, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &reread_signal, nullptr);
  sigset_t awaited = stop_signals;
  sigaddset(&awaited, SIGHUP);

  testsupport::FakeServerOptions options;
  std::string conf_path;
  bool summary = false;
  bool oneline = false;
  bool bodies = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* next = nullptr;
    if (arg == "--tls") {
      options.Tls = true;
    } else if (arg == "--summary") {
      summary = true;
    } else if (arg == "--oneline") {
      oneline = true;
    } else if (arg == "--bodies") {
      bodies = true;
    } else if (arg == "--conf" && (next = value())) {
      conf_path = *next;
    } else if (arg == "--port" && (next = value())) {
      try {
        options.Port = static_cast<uint16_t>(std::stoul(*next));
      } catch (const std::exception&) {
        return Usage("bad port " + *next);
      }
    } else if (arg == "--cert" && (next = value())) {
      options.CertFile = *next;
    } else if (arg == "--key" && (next = value())) {
      options.KeyFile = *next;
    } else if (arg == "--client-ca" && (next = value())) {
      options.ClientCaFile = *next;
    } else {
      return Usage("unknown or incomplete option " + arg);
    }
  }
  if (options.Tls && (options.CertFile.empty() || options.KeyFile.empty()))
    return Usage("--tls needs --cert and --key");
  if (summary && oneline) return Usage("--summary and --oneline exclude each other");
  if (bodies && !oneline) return Usage("--bodies goes with --oneline");

  auto [server, err] = testsupport::FakeCentralServer::Start(options);
  if (err) return Usage(err->Error());
  if (!conf_path.empty()) {
    auto [conf, conf_err] = ReadConf(conf_path);
    if (conf_err) return Usage(conf_err->Error());
    server->ReplaceConf(std::move(conf));
  }
  // Nothing reads the requests back: keeping them would grow without end.
  server->KeepRequests(false);
  server->SetObserver([summary, oneline, bodies](const testsupport::RecordedRequest& request) {
    if (summary) {
      Print(Summary(request));
    } else if (oneline) {
      Print(testsupport::RequestSummary(request) + (bodies ? DescribeBody(request.Body) : ""));
    } else {
      Print(request.Describe() + DescribeBody(request.Body));
    }
  });
  Print(vantrel::Sprintf("fake central server listening on %s\n", server->BaseUrl()));

  for (;;) {
    int signal_number = 0;
    sigwait(&awaited, &signal_number);
    if (signal_number != SIGHUP) return 0;
    if (conf_path.empty()) continue;
    auto [conf, conf_err] = ReadConf(conf_path);
    if (conf_err) {
      Print(vantrel::Sprintf("not reread: %s\n", conf_err->Error()));
      continue;
    }
    server->ReplaceConf(std::move(conf));
  }
}
