/*
 * Implements the server link and the client built for it. httpServer fetches the configuration
 * through its Confer and completes it, posts bodies over the client, and sends each log record
 * first to the shipping queue and then to the log file. The shipping-worker handle shares those
 * fetches and posts but routes logging only to the log file. newHttpClient gathers settings,
 * proxies and trust stores into one client configuration.
 */
#include "monitoring-agent/components/link/server.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace components {
namespace {

// With "a record logged" the text reads "a record logged on the agent-log shipping worker is not
// handed to it".
vantrel::Error NotShippedFromShippingWorker(std::string_view what) {
  return vantrel::Errorf("%s on the agent-log shipping worker is not handed to it", what);
}

class shippingWorkerLink final : public Server {
 public:
  shippingWorkerLink(std::shared_ptr<httpServer> link, vantrel::AppenderPtr logFile)
      : link(std::move(link)), logFile(std::move(logFile)) {}

  vantrel::Result<std::shared_ptr<const Conf>> GetConf() override { return link->GetConf(); }
  vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                      std::string_view body) override {
    return link->Post(url, groupId, key, body);
  }
  vantrel::Error Append(const vantrel::LogPtr& record) override {
    // The file write runs first and its error wins; with no log file only the not-handed error
    // comes back.
    if (logFile) {
      if (vantrel::Error err = logFile->Append(record)) return err;
    }
    // Returned even after a successful file write, so every Append through this handle reports an
    // error.
    return NotShippedFromShippingWorker("a record logged");
  }
  vantrel::Error Flush() override {
    if (logFile) {
      if (vantrel::Error err = logFile->Flush()) return err;
    }
    return NotShippedFromShippingWorker("a flush requested");
  }
  // Both mirror the link, so the handle reports as "httpServer" and states whether the file is
  // written.
  std::string TypeName() const override { return link->TypeName(); }
  bool WritesLogFile() const override { return link->WritesLogFile(); }

 private:
  std::shared_ptr<httpServer> link;
  vantrel::AppenderPtr logFile;
};

}  // namespace

std::shared_ptr<Server> ShippingWorkerLink(std::shared_ptr<httpServer> link) {
  // Read before the call below, because link is moved into the same call's arguments and their
  // order of evaluation is unspecified.
  vantrel::AppenderPtr logFile = link->LogFile();
  return std::make_shared<shippingWorkerLink>(std::move(link), std::move(logFile));
}

vantrel::Result<Conf> HttpConfer::GetConf() {
  const std::string url = settings.ConfUrl();
  const AgentParams params = settings.AgentParams();
  // FetchConfBody's errors pass through unchanged.
  auto [body, err] = FetchConfBody(*client, url, params.GroupId, params.Key);
  if (err) return {Conf(), err};
  Conf conf;
  // Decoding resets conf before filling it, and a failed decode returns a fresh Conf rather than a
  // half-filled one.
  if (vantrel::Error decode_err = marshaler->Decode(body, conf)) {
    return {Conf(), vantrel::NewStackError("Failure parsing Conf BSON. Err: `%v`", decode_err)};
  }
  return {std::move(conf), nullptr};
}

vantrel::Result<std::shared_ptr<const Conf>> httpServer::GetConf() {
  auto [conf, err] = confer->GetConf();
  // A fetch failure is returned as the confer gave it; only a completion failure is wrapped.
  if (err) return {nullptr, err};
  // Outside input: a document the fill step cannot complete counts as one that did not decode, so the main
  // loop treats it as a failed fetch.
  auto [completed, complete_err] = CompleteConf(std::move(conf));
  if (complete_err) return {nullptr, vantrel::NewStackError("Failure parsing Conf BSON. Err: `%v`", complete_err)};
  return {std::move(completed), nullptr};
}

vantrel::Error httpServer::Post(const std::string& url, const std::string& groupId, const std::string& key,
                                std::string_view body) {
  return PostBody(*client, url, groupId, key, body);
}

vantrel::Error httpServer::Append(const vantrel::LogPtr& record) {
  // Send may wait while the queue is full, which also holds back the file write; without a log
  // file the result is always no error.
  logHandoff->Send(record);
  if (rollingAppender) return rollingAppender->Append(record);
  return nullptr;
}

vantrel::Error httpServer::Flush() {
  // Same order as Append: the shipping worker gets the request before the file is flushed.
  logHandoff->Flush();
  if (rollingAppender) return rollingAppender->Flush();
  return nullptr;
}

vantrel::Result<std::shared_ptr<HttpClient>> newHttpClient(const Settings& settings, vantrel::Duration timeout,
                                                           std::vector<vantrel::AppenderPtr> appenders,
                                                           TrustStoreLocations trustStores) {
  // The client's own records are never shipped: a server link among the appenders is left out.
  std::erase_if(appenders, [](const vantrel::AppenderPtr& appender) {
    // The cast catches any Server, so both httpServer and the shipping-worker handle are left out.
    return dynamic_cast<const Server*>(appender.get()) != nullptr;
  });
  HttpClientConfig config;
  config.Timeout = timeout;
  config.Logger = DefaultLogger("http", std::move(appenders));
  // The raw text is passed on; HttpClient::New decides what counts as false.
  config.RequireValidServerCertificates = settings.Get(settings_keys::kSslRequireValidKZMServerCertificates.Name);
  // Without trusted roots the field stays unset, which selects the system store.
  if (settings.TrustedIngestionCertificates) config.TrustedRootsPem = settings.TrustedIngestionCertificates->Pem();
  config.ClientCert = settings.ServerClientCertificate;
  if (const auto option = settings.CommandLineSettings.find(std::string(settings_keys::kHttpProxy.Name));
      option != settings.CommandLineSettings.end()) {
    // Only a string-valued option counts; any other type leaves CommandLineProxy empty, so the
    // setting is used instead.
    if (const auto* text = std::get_if<std::string>(&option->second)) config.CommandLineProxy = *text;
  }
  config.SettingProxy = settings.Get(settings_keys::kHttpProxy.Name);
  // The environment is read here on the building thread, never per request.
  config.Environment = ProxyEnvironment::FromProcess();
  config.TrustStores = std::move(trustStores);
  return HttpClient::New(std::move(config));
}

}  // namespace components
