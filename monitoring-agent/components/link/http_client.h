// The HTTP(S) client of the central-server link: one libcurl transfer per request, each on a connection of its
// own that is closed afterwards, HTTP/1.1, and one absolute time limit per request counted from the start of
// the connect. The client is built once and then only read, so any thread may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitoring-agent/components/certificates/certificate_subject.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// Where the platform's trusted certificates are looked for. Replaceable so tests can simulate a host without
// a certificate store.
struct TrustStoreLocations {
  // Bundle files and hashed directories of the system store; the first that holds a certificate is used.
  std::vector<std::string> SystemFiles;
  std::vector<std::string> SystemDirs;
  // Tried in order when the system store is missing.
  std::vector<std::string> FallbackFiles;

  // SSL_CERT_FILE and SSL_CERT_DIR when set, else the usual Debian and Red Hat locations; the fallback
  // "/etc/ssl/certs/DigiCert_Global_Root_CA.pem".
  static TrustStoreLocations Default();
};

// The proxy variables of the environment, read once while the client is built (never on a worker, where it
// could race an environment change). The upper-case variable wins when both forms are set and not empty.
struct ProxyEnvironment {
  std::string HttpsProxy;
  std::string HttpProxy;
  std::string NoProxy;

  static ProxyEnvironment FromProcess();
};

// Everything a client is built from; newHttpClient fills it from the settings.
struct HttpClientConfig {
  vantrel::Duration Timeout{};
  // The client's own logger ("http"); it must not write to the server link.
  vantrel::Logger Logger;
  // The raw sslRequireValidKZMServerCertificates setting: verification is off only for a false text.
  std::string RequireValidServerCertificates;
  // PEM certificates that alone are trusted for the server (sslTrustedKZMServerCertificate); none: the
  // system store.
  std::optional<std::string> TrustedRootsPem;
  // Presented to the server when set; its key is already decrypted.
  std::shared_ptr<const ClientCertificate> ClientCert;
  // The httpProxy command-line option and setting; the first that is not empty serves every request.
  std::string CommandLineProxy;
  std::string SettingProxy;
  // Consulted per request when neither proxy is given.
  ProxyEnvironment Environment;
  TrustStoreLocations TrustStores = TrustStoreLocations::Default();
};

struct HttpRequest {
  // "GET", "POST" or "DELETE".
  std::string Method = "GET";
  std::string Url;
  // Not copied: must stay valid during Do.
  std::string_view Body;
  // Extra header lines, "Name: value".
  std::vector<std::string> Headers;
  // User and password for basic authentication.
  std::optional<std::pair<std::string, std::string>> BasicAuth;
  // False: the response body is read and dropped.
  bool KeepBody = true;
};

struct HttpResponse {
  int StatusCode = 0;
  // The status line after the protocol: "503 Service Unavailable".
  std::string Status;
  std::string Body;
};

// The outcome of one request: at most one of the errors is set.
struct HttpExchange {
  // The request could not be made (its URL does not parse); nothing was sent.
  vantrel::Error BuildErr;
  // No response arrived: connect, proxy, TLS or time-limit failure. An HttpTransportError.
  vantrel::Error Err;
  // The final response's status line and headers, once they arrived.
  std::shared_ptr<const HttpResponse> Response;
  // The response arrived but its body could not be read whole.
  vantrel::Error BodyErr;
};

// A request that failed before its response: the operation ("Get", "Post", "Delete") and the cause. Neither
// text holds the request URL or its query.
class HttpTransportError final : public vantrel::ErrorBase {
 public:
  HttpTransportError(std::string op, vantrel::Error cause) : Op(std::move(op)), Cause(std::move(cause)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "HttpTransportError"; }

  const std::string Op;
  const vantrel::Error Cause;
};

// A transport error without the URL: "Op: %v Err: %v" for an HttpTransportError, any other error's own
// text, "" for none; with a response, "Response Status: %v Err: %v" around that.
class SanitizedError final : public vantrel::ErrorBase {
 public:
  SanitizedError(std::shared_ptr<const HttpResponse> response, vantrel::Error err)
      : Response(std::move(response)), Err(std::move(err)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "SanitizedError"; }

  const std::shared_ptr<const HttpResponse> Response;
  const vantrel::Error Err;
};

class HttpClient {
 public:
  // Builds a client: verification switch, trust, client certificate and proxy choice. Fails with "Invalid URL
  // for httpProxy. Err: %v" for a proxy that does not parse, and with "System root certificates not found.
  // The `sslTrustedKZMServerCertificate` setting must be used." when verification is on, no roots are given,
  // the system store is missing and no fallback file can be read.
  static vantrel::Result<std::shared_ptr<HttpClient>> New(HttpClientConfig config);

  // Sends one request on a new connection and reads the whole response.
  HttpExchange Do(const HttpRequest& request) const;

  bool VerifiesServerCertificate() const;
  // True once the fallback trust file was installed.
  bool UsesFallbackTrust() const;

  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  ~HttpClient();

 private:
  friend bool UseFallbackCertPool(HttpClient& client);
  std::unique_ptr<Impl> impl_;
};

// Installs the certificates of the first readable fallback file as the client's only trusted roots (a file
// without certificates counts as loaded and leaves nothing trusted). False when no candidate can be read.
// Only for a client that no other thread uses yet.
bool UseFallbackCertPool(HttpClient& client);

// libcurl's process-wide set-up; HttpClient::New calls it, main should call it before starting threads.
void InitHttpLibrary();

// The configuration fetch over the client: GET with basic authentication; the body of an answer below 400.
// Errors: "Error creating http request to %s. %v", "Failure getting conf. %v", "Unexpected conf response from
// server: `%v`", "Failure reading conf response body. Err: `%v`".
vantrel::Result<std::string> FetchConfBody(const HttpClient& client, const std::string& url,
                                           const std::string& group_id, const std::string& key);

// One payload POST with Content-Type "application/octet-stream" and basic authentication. Any status counts
// as delivered; nothing is retried. Errors: "Error creating http request to %s. %v", "Failure sending ping to
// Server. %v", "Error reading response body. Err: %v".
vantrel::Error PostBody(const HttpClient& client, const std::string& url, const std::string& group_id,
                        const std::string& key, std::string_view body);

// The parts of a URL that the client looks at.
struct ParsedUrl {
  std::string Scheme;
  // As written in the URL: IPv6 addresses keep their brackets.
  std::string Host;
  std::string Port;
  std::string Query;
  // The whole URL with the port written out (proxies only).
  std::string Full;
};

// A proxy URL, parsed once when the client is built; "http://" is assumed without a scheme (libcurl's own default
// would be https); SOCKS proxies (socks4, socks4a, socks5, socks5h) listen at 1080 unless a port is given. Blanks, control characters (written out, or escaped in the host name) and malformed "%"
// escapes are refused. The error never quotes the URL, whose user information may hold a password.
vantrel::Result<ParsedUrl> ParseProxyUrl(std::string_view text);

// Scheme, host, port (without leading zeros; the scheme's default when none is written) and query of a request
// URL: enough to choose the proxy and name the connection. This runs for every request, so it only splits the
// text; libcurl parses the URL again and refuses what is malformed.
vantrel::Result<ParsedUrl> SplitRequestUrl(std::string_view text);

// True when a NO_PROXY list names the host (and port): "*" names every host; an IP address or a CIDR block
// names addresses; a name, with or without a leading ".", names itself and its subdomains; an entry with
// ":port" only that port (leading zeros do not count). Case does not matter.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace components
