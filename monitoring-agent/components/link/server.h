// The server link: the agent's only door to the central server. It fetches and completes the configuration
// document, posts payload bodies, and is a logging appender whose records are queued for agent-log shipping
// and written to the log file when there is one.
//
//   auto [client, err] = newHttpClient(settings, std::chrono::seconds(40), {logFile});
//   auto confer = std::make_shared<HttpConfer>(client, settings.ConsumerSettings, marshaler);
//   auto server = std::make_shared<httpServer>(client, handoff, confer, logFile);
//   auto [conf, err] = server->GetConf();
//   err = server->Post(url, groupId, key, body);
//
// The link holds no lock and no state of its own: every request opens its own connection, and Append waits
// only while the shipping queue is full.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// What the main loop, the consumers and the loggers use; tests put in a fake.
class Server : public vantrel::Appender {
 public:
  // The configuration document, completed: every host has its intervals and the cluster routers are marked.
  virtual vantrel::Result<std::shared_ptr<const Conf>> GetConf() = 0;
  // Sends one payload body. Any answer counts as delivered; nothing is retried.
  virtual vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                              std::string_view body) = 0;
};

// Fetches the configuration document as the central server sends it.
class Confer {
 public:
  virtual ~Confer() = default;
  virtual vantrel::Result<Conf> GetConf() = 0;
};

// The fetch over HTTP(S): GET of the configuration URL with the group id and API key as basic credentials,
// then a BSON decode. Errors: those of FetchConfBody, and "Failure parsing Conf BSON. Err: `%v`".
class HttpConfer final : public Confer {
 public:
  HttpConfer(std::shared_ptr<const HttpClient> client, ConsumerSettings settings, std::shared_ptr<Marshaler> marshaler)
      : client(std::move(client)), settings(std::move(settings)), marshaler(std::move(marshaler)) {}

  vantrel::Result<Conf> GetConf() override;

 private:
  std::shared_ptr<const HttpClient> client;
  ConsumerSettings settings;
  std::shared_ptr<Marshaler> marshaler;
};

class httpServer final : public Server {
 public:
  // logFile is the log file's appender, or none.
  httpServer(std::shared_ptr<const HttpClient> client, std::shared_ptr<LogHandoff> logHandoff,
             std::shared_ptr<Confer> confer, vantrel::AppenderPtr logFile)
      : client(std::move(client)),
        logHandoff(std::move(logHandoff)),
        confer(std::move(confer)),
        rollingAppender(std::move(logFile)) {}

  // A document that lacks its options fails as one that does not decode: "Failure parsing Conf BSON. Err: `%v`".
  vantrel::Result<std::shared_ptr<const Conf>> GetConf() override;
  // Content-Type "application/octet-stream", basic credentials groupId and key. Errors: "Error creating http
  // request to %s. %v", "Failure sending ping to Server. %v", "Error reading response body. Err: %v".
  vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                      std::string_view body) override;

  // Queues the record for shipping (waiting while the queue is full), then writes it to the log file; the log
  // file's error, if any.
  vantrel::Error Append(const vantrel::LogPtr& record) override;
  // Hands a flush request to the shipping worker, then flushes the log file.
  vantrel::Error Flush() override;
  std::string TypeName() const override { return "httpServer"; }
  bool WritesLogFile() const override { return rollingAppender != nullptr; }
  // The log file's appender, or none.
  const vantrel::AppenderPtr& LogFile() const { return rollingAppender; }

 private:
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<LogHandoff> logHandoff;
  std::shared_ptr<Confer> confer;
  vantrel::AppenderPtr rollingAppender;
};

// The central server's client from the settings: the trusted roots of sslTrustedKZMServerCertificate (else the
// system store, else the fallback file), verification off only for a false sslRequireValidKZMServerCertificates,
// the client certificate of sslServerClientCertificate, the httpProxy command-line option, then the setting,
// then the proxy environment (read now). Its logger "http" writes to the given appenders (to standard error
// without a log file among them), leaving out any server link so that its records are never shipped. Errors: "Invalid
// URL for httpProxy. Err: %v" and "System root certificates not found. The `sslTrustedKZMServerCertificate` setting
// must be used.".
vantrel::Result<std::shared_ptr<HttpClient>> newHttpClient(
    const Settings& settings, vantrel::Duration timeout, std::vector<vantrel::AppenderPtr> appenders,
    TrustStoreLocations trustStores = TrustStoreLocations::Default());

// The link as the agent-log shipping worker holds it: the same fetches and posts, but a record appended or a
// flush requested through it reaches only the log file, with an error that says it was not handed to the
// worker. The worker is the shipping queue's only reader and would wait for itself; giving it this handle, and
// never the link itself, keeps it off the queue whatever thread or worker it runs on.
std::shared_ptr<Server> ShippingWorkerLink(std::shared_ptr<httpServer> link);

}  // namespace components
