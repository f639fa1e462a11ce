// What a host's TLS dial costs on loopback against the fake database server: building the dial function (its
// TLS configuration with the CA pool and the client certificate, done once per session dial) beside one TLS
// connection through it (connect and handshake, done for every pooled connection).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "monitoring-agent/components/sessions/host_dial.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/test_certs.h"

namespace {

using components::Host;
using components::Settings;

// Reads the whole file as raw bytes through its stream buffer in one insertion.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Builds the agent side once per benchmark, outside the timed loops: a CA pool from the test CA
// and a client certificate from the test PKCS#8 PEM. It aborts if the certificate cannot be
// parsed, because every dial below needs it.
Settings AgentSettings() {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  Settings settings;
  settings.TrustedServerCertificates =
      std::make_shared<const components::CertificatePool>(components::ParseCertificatePool(ReadFile(certs.CaCert)));
  auto [certificate, err] = components::getClientCertificate(ReadFile(certs.ClientPkcs8Pem), "");
  if (err) std::abort();
  settings.ClientCertificate = std::make_shared<const components::ClientCertificate>(std::move(certificate));
  return settings;
}

// Turning SSL on is what makes the host's dialer build a TLS dial function.
Host TlsHost(int port) {
  Host host;
  host.Hostname = "localhost";
  host.Port = port;
  host.SSL = true;
  return host;
}

// Nothing listens on port 24500 and nothing is dialed here: only building the dial function is
// timed.
void BM_BuildDialFunction(benchmark::State& state) {
  const Settings settings = AgentSettings();
  const Host host = TlsHost(24500);
  for (auto _ : state) {
    auto result = host.dialer(settings);
    if (result.err) state.SkipWithError(result.err->Error().c_str());
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_BuildDialFunction);

void BM_TlsConnection(benchmark::State& state) {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  testsupport::FakeDbServer server;
  testsupport::FakeHostOptions options;
  options.tls_cert_file = certs.ServerCert;
  options.tls_key_file = certs.ServerKey;
  options.tls_client_ca_file = certs.CaCert;
  // The fake requires a client certificate signed by the same CA the agent trusts, so each
  // handshake presents the agent's certificate.
  options.require_client_cert = true;
  testsupport::FakeDbHost& fake = server.AddHost(options);
  const Settings settings = AgentSettings();
  // Built once, so the loop times only the connect and the handshake.
  auto [dial, err] = TlsHost(fake.Port()).dialer(settings);
  if (err) std::abort();
  for (auto _ : state) {
    auto stream = dial(fake.LocalhostAddress(), vantrel::kNoDeadline);
    if (stream.err) state.SkipWithError(stream.err->Error().c_str());
    // Dropping the stream each iteration keeps connections from piling up across iterations.
    stream.value.reset();
  }
}
BENCHMARK(BM_TlsConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
