/*
 * Sends the agent's HTTP and HTTPS requests through libcurl, with TLS trust, a client certificate
 * and proxy choice settled once when the client is built. HttpClient::New reads the configuration
 * into an Impl, picks the trusted roots (given PEM, the first usable system file or directory, or
 * a fallback file) and parses the proxy settings; Do then only reads that Impl for each request.
 * Do splits the request URL, picks a proxy from the fixed one or the environment with NO_PROXY,
 * configures a new easy handle, runs it, and sorts the outcome into a response, a build error, a
 * body error or a transport error. Error texts have the request URL, its query and the proxy URL
 * removed. FetchConfBody and PostBody wrap Do for authenticated GET and POST calls.
 */
#include "monitoring-agent/components/link/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "vantrel/clock.h"
#include "vantrel/worker.h"

namespace components {
namespace {

constexpr const char* kNoSystemRoots =
    "System root certificates not found. The `sslTrustedKZMServerCertificate` setting must be used.";
// Redirect limit for GET requests, the only ones that follow Location headers.
constexpr long kMaxRedirects = 10;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) {
  // Example: "  ab \r\n" gives "ab"; text of only blanks gives "".
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  // Each separator starts a new part, so "a::b" splits into "a", "", "b" and an empty text gives
  // one empty part; callers skip the empty ones.
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string FirstSetVariable(const char* upper, const char* lower) {
  // The upper-case name is tried first; a variable set to "" counts as unset, so the lower-case
  // one is then used.
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only a read error counts as failure; reaching the end of the file does not.
  if (file.bad()) return std::nullopt;
  return bytes;
}

// The bytes written to a memory BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the bytes are copied before the caller frees it.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

bool HoldsCertificate(const std::string& path) {
  const std::optional<std::string> bytes = ReadWholeFile(path);
  // A file counts when it can be read and HoldsAnyCertificate accepts its bytes.
  return bytes && HoldsAnyCertificate(*bytes);
}

// libcurl wants the client certificate and its key as PEM texts.
vantrel::Result<std::pair<std::string, std::string>> ClientCertificatePem(const ClientCertificate& cert) {
  if (cert.Chain.empty() || !cert.PrivateKey) return {{}, vantrel::NewError("no certificate or no key")};
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = true;
  // Each DER entry of the chain is decoded and appended as PEM in order; after the first failure
  // ok stays false and nothing more is written, but every entry is still decoded and freed.
  for (const std::string& der : cert.Chain) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    ok = ok && certificate != nullptr && PEM_write_bio_X509(out, certificate) == 1;
    X509_free(certificate);
  }
  std::string chain = BioText(out);
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  // The key is written without a cipher, so the PEM key is unencrypted.
  ok = ok && PEM_write_bio_PrivateKey(out, cert.PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string key = BioText(out);
  BIO_free(out);
  // Clears whatever the decoding and writing left in the thread's OpenSSL error queue, so later
  // OpenSSL calls do not see these entries.
  ERR_clear_error();
  if (!ok) return {{}, vantrel::NewError("the certificate or its key cannot be encoded")};
  return {{std::move(chain), std::move(key)}, nullptr};
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Returns the part as a std::string and frees libcurl's copy; nullopt when libcurl reports the
// part missing or fails.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool IsControlOrBlank(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  // Space, every control byte below it, and DEL.
  return byte <= 0x20 || byte == 0x7F;
}

// libcurl accepts some malformed escapes and control characters; we do not.
vantrel::Error CheckUrlText(std::string_view text) {
  // Example: "a%2" and "a%zz" are rejected, "a%2F" passes; a space or tab anywhere is rejected.
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsControlOrBlank(text[i])) return vantrel::NewError("invalid control character or blank in URL");
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return vantrel::NewError("invalid URL escape");
    }
  }
  return nullptr;
}

// The text with its "%XX" escapes decoded; one that is not whole stays as it is.
std::string PercentDecoded(std::string_view text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // For a hex digit: '7' gives 7, and 'b' or 'B' gives 11, since OR with 0x20 lowers the letter.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    // Example: "ex%41mple" decodes to "exAmple", while "%4" at the end is copied as is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      decoded += static_cast<char>(nibble(text[i + 1]) << 4 | nibble(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The length of the scheme before "://" that text starts with; 0 when it starts with none.
size_t SchemeLength(std::string_view text) {
  const size_t end = text.find("://");
  if (end == 0 || end == std::string_view::npos ||
      text.substr(0, end).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          std::string_view::npos) {
    return 0;
  }
  return end;
}

// Port used for a SOCKS proxy URL for which libcurl reports no port.
constexpr const char* kSocksPort = "1080";

bool IsSocksScheme(std::string_view scheme) {
  const std::string lower = Lower(scheme);
  // Compared case-insensitively, so "SOCKS5" also counts.
  return lower == "socks4" || lower == "socks4a" || lower == "socks5" || lower == "socks5h";
}

}  // namespace

vantrel::Result<ParsedUrl> ParseProxyUrl(std::string_view text) {
  if (vantrel::Error err = CheckUrlText(text)) return {{}, err};
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return {{}, vantrel::NewError("out of memory")};
  // libcurl's own default scheme would be https: a "host:port" proxy is a plain HTTP one.
  const size_t scheme_length = SchemeLength(text);
  const std::string owned = scheme_length == 0 ? "http://" + std::string(text) : std::string(text);
  // libcurl's URL parser knows only the schemes it fetches from; the SOCKS ones are proxies it connects through.
  const bool socks = scheme_length != 0 && IsSocksScheme(text.substr(0, scheme_length));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), socks ? CURLU_NON_SUPPORT_SCHEME : 0);
      code != CURLUE_OK) {
    return {{}, vantrel::NewError(curl_url_strerror(code))};
  }
  ParsedUrl parsed;
  parsed.Scheme = UrlPart(url.get(), CURLUPART_SCHEME).value_or("");
  parsed.Host = UrlPart(url.get(), CURLUPART_HOST).value_or("");
  if (parsed.Host.empty()) return {{}, vantrel::NewError("missing host name")};
  // libcurl decodes the host's escapes and lets "%7F" through as DEL, a byte it refuses in the URL it is handed
  // (Full holds the decoded host) and that no resolver looks up: libcurl could never connect to such a proxy.
  if (std::ranges::any_of(parsed.Host, IsControlOrBlank)) {
    return {{}, vantrel::NewError("invalid control character or blank in URL")};
  }
  std::optional<std::string> port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port && socks) port = kSocksPort;
  if (port) {
    parsed.Port = *port;
    // Writing the port back makes Full name it explicitly, so it matches the address used in the
    // log line.
    curl_url_set(url.get(), CURLUPART_PORT, port->c_str(), 0);
  }
  parsed.Full = UrlPart(url.get(), CURLUPART_URL).value_or(owned);
  return {std::move(parsed), nullptr};
}

vantrel::Result<ParsedUrl> SplitRequestUrl(std::string_view text) {
  if (vantrel::Error err = CheckUrlText(text)) return {{}, err};
  ParsedUrl parsed;
  const size_t scheme_end = SchemeLength(text);
  if (scheme_end == 0) return {{}, vantrel::NewError("missing or malformed scheme")};
  parsed.Scheme = Lower(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo ends at the last '@' of the authority; everything before it is dropped.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, vantrel::NewError("malformed IPv6 address")};
    parsed.Host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {{}, vantrel::NewError("malformed IPv6 address")};
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    // libcurl connects to the name with its escapes decoded; the proxy choice must see that name too.
    parsed.Host = PercentDecoded(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parsed.Host.empty()) return {{}, vantrel::NewError("missing host name")};
  if (!port.empty()) {
    // The length check runs before stoul, so the conversion cannot overflow; "65536" and "8a" are
    // both rejected.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return {{}, vantrel::NewError("invalid port number")};
    }
    // Without leading zeros, as libcurl connects to it and NO_PROXY entries are compared.
    parsed.Port = std::to_string(std::stoul(std::string(port)));
  } else {
    // No port given: 443 for https, 80 for any other scheme.
    parsed.Port = parsed.Scheme == "https" ? "443" : "80";
  }
  if (const size_t question = text.find('?'); question != std::string_view::npos) {
    // The query runs from the first '?' to the next '#', or to the end when there is none.
    parsed.Query = std::string(text.substr(question + 1, text.find('#', question) - question - 1));
  }
  return {std::move(parsed), nullptr};
}

namespace {

std::string BareHost(std::string_view host) {
  // "[::1]" becomes "::1"; the result is lower-cased so host comparisons ignore case.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Lower(host);
}

// IPv4 or IPv6 address bytes; empty for anything else.
std::string AddressBytes(const std::string& host) {
  unsigned char bytes[16];
  // Four bytes for IPv4 and sixteen for IPv6, so equal addresses written differently, such as
  // "::1" and "0:0:0:0:0:0:0:1", give equal strings.
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return "";
}

// A port of digits without its leading zeros; any other text as it is.
std::string CanonicalPort(std::string_view port) {
  // Example: "08080" gives "8080"; "" and "http" are returned unchanged and so compare as raw
  // text.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string(port);
  }
  return std::to_string(std::stoul(std::string(port)));
}

bool InBlock(const std::string& address, std::string_view block) {
  const size_t slash = block.find('/');
  const std::string network = AddressBytes(std::string(block.substr(0, slash)));
  const std::string prefix_text(block.substr(slash + 1));
  if (network.empty() || network.size() != address.size() || prefix_text.empty() ||
      prefix_text.find_first_not_of("0123456789") != std::string::npos || prefix_text.size() > 3) {
    return false;
  }
  const size_t prefix = std::stoul(prefix_text);
  if (prefix > network.size() * 8) return false;
  for (size_t bit = 0; bit < prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((network[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
  }
  return true;
}

std::string OpName(std::string_view method) {
  std::string op = Lower(method);
  // "GET" and "get" both give "Get", the form used in the transport error text.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

struct ProxyTarget {
  std::string Url;
  // host:port, for the connection log line.
  std::string Address;
};

vantrel::Result<ProxyTarget> ParseProxy(std::string_view text) {
  auto [parsed, err] = ParseProxyUrl(text);
  if (err) return {{}, err};
  return {{parsed.Full, parsed.Host + ":" + parsed.Port}, nullptr};
}

// A proxy from the environment: unset, or set with its parse result.
struct EnvironmentProxy {
  bool Set = false;
  ProxyTarget Target;
  vantrel::Error Err;
};

// Set stays true even when parsing fails; the error is kept so that it surfaces only for requests
// that would use this proxy.
EnvironmentProxy ParseEnvironmentProxy(const std::string& text) {
  EnvironmentProxy proxy;
  if (text.empty()) return proxy;
  proxy.Set = true;
  auto [target, err] = ParseProxy(text);
  proxy.Target = std::move(target);
  if (err) proxy.Err = vantrel::Errorf("invalid proxy URL in the environment: %v", err);
  return proxy;
}

// Removes every occurrence of each secret from text.
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret is skipped because find would match it at the same position forever.
    if (secret.empty()) continue;
    // The search resumes where the match was removed, so text that joins across the gap after an
    // erase is also found.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.erase(at, secret.size());
    }
  }
  return text;
}

// What the callbacks of one transfer see.
struct Transfer {
  // When false, body bytes are accepted but dropped, as PostBody wants.
  bool keep_body = true;
  bool following_redirects = false;
  int status_code = 0;
  std::string status;
  // Whether the current response has a Location header; reset with each new status line.
  bool has_location = false;
  // The status line and headers of the final response are in.
  bool response_arrived = false;
  std::string body;
};

// Called by libcurl for each header line of every response, including interim and redirect ones. A
// status line such as "HTTP/1.1 200 OK" sets status "200 OK" and code 200. The blank line ending
// the headers marks the final response as arrived unless it is a 1xx or a redirect that libcurl
// will follow.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    const std::string rest = Trim(line.substr(std::min(line.find(' '), line.size())));
    transfer.status = rest;
    transfer.status_code = std::atoi(rest.c_str());
    transfer.has_location = false;
    transfer.response_arrived = false;
  } else if (Lower(line.substr(0, 9)) == "location:") {
    transfer.has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = transfer.status_code < 200;
    // Redirects count as followed only for GET, the only method given FOLLOWLOCATION, and only
    // with a Location header; a 302 without one is final.
    const bool redirected = transfer.following_redirects && transfer.has_location &&
                            (transfer.status_code == 301 || transfer.status_code == 302 ||
                             transfer.status_code == 303 || transfer.status_code == 307 || transfer.status_code == 308);
    transfer.response_arrived = !interim && !redirected;
  }
  // Returning the full length tells libcurl the line was handled; any other value makes it abort
  // the transfer.
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.keep_body) transfer.body.append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void SetBlob(CURL* curl, CURLoption option, const std::string& bytes) {
  // CURL_BLOB_NOCOPY makes libcurl use the bytes in place, so they must stay alive until the
  // transfer ends; the callers pass strings held by Impl.
  curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, option, &blob);
}

}  // namespace

struct HttpClient::Impl {
  // Applied in Do as both the total and the connect limit.
  vantrel::Duration timeout{};
  vantrel::Logger logger;
  bool verify = true;
  // The only trusted roots (given or from the fallback file), as PEM; may be empty.
  std::optional<std::string> roots_pem;
  // Set by UseFallbackCertPool when roots_pem came from a fallback file.
  bool uses_fallback = false;
  // The system store found when no roots were given.
  std::string system_file;
  std::string system_dir;
  std::string client_cert_pem;
  std::string client_key_pem;
  // From the command line or the settings; when set, the environment proxies and NO_PROXY are
  // never consulted.
  std::optional<ProxyTarget> fixed_proxy;
  ProxyEnvironment environment;
  EnvironmentProxy https_proxy;
  EnvironmentProxy http_proxy;
  TrustStoreLocations stores;
};

TrustStoreLocations TrustStoreLocations::Default() {
  TrustStoreLocations locations;
  // SSL_CERT_FILE, when set and non-empty, replaces the whole list of system bundle files.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    locations.SystemFiles = {file};
  } else {
    locations.SystemFiles = {"/etc/ssl/certs/ca-certificates.crt",
                             "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem",
                             "/etc/pki/tls/cacert.pem",
                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                             "/etc/ssl/cert.pem"};
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    // SSL_CERT_DIR is a colon-separated list; empty entries are dropped.
    for (std::string_view dir : Split(dirs, ':')) {
      if (!dir.empty()) locations.SystemDirs.emplace_back(dir);
    }
  } else {
    locations.SystemDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  }
  locations.FallbackFiles = {"/etc/ssl/certs/DigiCert_Global_Root_CA.pem"};
  return locations;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  // Fields are HTTPS proxy, HTTP proxy and NO_PROXY, each taking the upper-case variable before
  // the lower-case one.
  return {FirstSetVariable("HTTPS_PROXY", "https_proxy"), FirstSetVariable("HTTP_PROXY", "http_proxy"),
          FirstSetVariable("NO_PROXY", "no_proxy")};
}

// Example: "Get request failed: " followed by the cause.
std::string HttpTransportError::Error() const { return vantrel::Sprintf("%s request failed: %v", Op, Cause); }

std::string SanitizedError::Error() const {
  std::string base;
  // A transport error is shown as "Op: Post Err: <cause>"; a response, when present, adds its
  // status in front.
  if (const auto* transport = dynamic_cast<const HttpTransportError*>(Err.get())) {
    base = vantrel::Sprintf("Op: %v Err: %v", transport->Op, transport->Cause);
  } else if (Err) {
    base = Err->Error();
  }
  if (!Response) return base;
  return vantrel::Sprintf("Response Status: %v Err: %v", Response->Status, base);
}

void InitHttpLibrary() {
  // A function-local static runs curl_global_init once, even with concurrent callers.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

bool HttpClient::VerifiesServerCertificate() const { return impl_->verify; }
bool HttpClient::UsesFallbackTrust() const { return impl_->uses_fallback; }

vantrel::Result<std::shared_ptr<HttpClient>> HttpClient::New(HttpClientConfig config) {
  InitHttpLibrary();
  auto impl = std::make_unique<Impl>();
  impl->timeout = config.Timeout;
  impl->logger = std::move(config.Logger);
  static const std::vector<std::string> kFalseTexts = {"0", "f", "F", "FALSE", "false", "False"};
  // Verification stays on for any text not in the list, including "" or "no"; only the six false
  // spellings turn it off.
  impl->verify =
      std::find(kFalseTexts.begin(), kFalseTexts.end(), config.RequireValidServerCertificates) == kFalseTexts.end();
  impl->roots_pem = std::move(config.TrustedRootsPem);
  if (config.ClientCert) {
    auto [pem, err] = ClientCertificatePem(*config.ClientCert);
    if (err) return {nullptr, vantrel::NewStackError("SSL client certificate can not be used. Err: %v", err)};
    impl->client_cert_pem = std::move(pem.first);
    impl->client_key_pem = std::move(pem.second);
  }

  // The command-line proxy wins over the setting; the environment is read only when both are
  // empty.
  const std::string& chosen = !config.CommandLineProxy.empty() ? config.CommandLineProxy : config.SettingProxy;
  if (!chosen.empty()) {
    auto [proxy, err] = ParseProxy(chosen);
    if (err) return {nullptr, vantrel::NewStackError("Invalid URL for httpProxy. Err: %v", err)};
    impl->fixed_proxy = std::move(proxy);
  } else {
    impl->environment = std::move(config.Environment);
    // Environment proxies are parsed here but their errors are held back until a request would use
    // them.
    impl->https_proxy = ParseEnvironmentProxy(impl->environment.HttpsProxy);
    impl->http_proxy = ParseEnvironmentProxy(impl->environment.HttpProxy);
  }
  impl->stores = std::move(config.TrustStores);

  auto client = std::make_shared<HttpClient>(std::move(impl));
  Impl& built = *client->impl_;
  // Given roots are used as they are, and with verification off no store is needed, so the search
  // below is skipped.
  if (built.roots_pem || !built.verify) return {client, nullptr};

  // Search order: the first system file holding a certificate, then the first directory with a
  // regular file holding one, then the fallback files; failing all, New returns an error.
  for (const std::string& file : built.stores.SystemFiles) {
    if (HoldsCertificate(file)) {
      built.system_file = file;
      return {client, nullptr};
    }
  }
  for (const std::string& dir : built.stores.SystemDirs) {
    std::error_code ec;
    // A directory that cannot be opened or read sets ec and is skipped.
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (it->is_regular_file(ec) && HoldsCertificate(it->path().string())) {
        built.system_dir = dir;
        return {client, nullptr};
      }
    }
  }
  if (UseFallbackCertPool(*client)) return {client, nullptr};
  return {nullptr, vantrel::NewStackError(kNoSystemRoots)};
}

bool UseFallbackCertPool(HttpClient& client) {
  HttpClient::Impl& impl = *client.impl_;
  // The first readable fallback file is used, even when it yields no certificates; an empty PEM is
  // then not passed to libcurl in Do.
  for (const std::string& path : impl.stores.FallbackFiles) {
    const std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) continue;
    impl.roots_pem = ParseCertificatePool(*bytes).Pem();
    impl.uses_fallback = true;
    return true;
  }
  return false;
}

// Runs one request on its own handle and connection. The result holds BuildErr for a bad URL, Err
// for a transport failure with no final response, or a Response with BodyErr when the transfer
// failed after the final headers arrived.
HttpExchange HttpClient::Do(const HttpRequest& request) const {
  const Impl& impl = *impl_;
  HttpExchange exchange;
  auto [url, url_err] = SplitRequestUrl(request.Url);
  if (url_err) {
    exchange.BuildErr = url_err;
    return exchange;
  }
  const std::string op = OpName(request.Method);
  // Records a transport error under the method's name and returns the exchange.
  auto fail = [&](const std::string& cause) {
    exchange.Err = std::make_shared<const HttpTransportError>(op, vantrel::NewError(cause));
    return exchange;
  };

  const ProxyTarget* proxy = impl.fixed_proxy ? &*impl.fixed_proxy : nullptr;
  if (!impl.fixed_proxy) {
    // The environment proxy follows the request scheme: HTTPS_PROXY for https, HTTP_PROXY for
    // http, none for other schemes.
    const EnvironmentProxy* from_environment = url.Scheme == "https"  ? &impl.https_proxy
                                               : url.Scheme == "http" ? &impl.http_proxy
                                                                      : nullptr;
    if (from_environment != nullptr && from_environment->Set &&
        !NoProxyMatches(impl.environment.NoProxy, BareHost(url.Host), url.Port)) {
      // A malformed environment proxy fails only the requests that would go through it.
      if (from_environment->Err) return fail(from_environment->Err->Error());
      proxy = &from_environment->Target;
    }
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("cannot start a transfer");
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.keep_body = request.KeepBody;
  // libcurl writes a detailed message here on failure; it stays empty otherwise.
  char error_text[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(curl, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP and HTTPS may be fetched, whatever scheme the URL names.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Together with "Connection: close", each request opens its own connection and leaves none for
  // reuse.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const long limit_ms =
      std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(impl.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // Always set both: libcurl's own environment handling differs from ours.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy != nullptr ? proxy->Url.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The list is freed when Do returns, after curl_easy_perform no longer needs it.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list's head, which stays the same once the list has entries;
    // release first so reset does not free the list it is handed. A failed append drops that line
    // and keeps the list.
    if (curl_slist* list = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(list);
    }
  };
  add_header("Connection: close");
  // An empty Expect header stops libcurl sending "Expect: 100-continue" before a body.
  add_header("Expect:");
  for (const std::string& line : request.Headers) add_header(line);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.BasicAuth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.BasicAuth->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.BasicAuth->second.c_str());
  }

  if (request.Method == "GET") {
    // Credentials go only to the original host; libcurl enforces that for redirects.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    transfer.following_redirects = true;
  } else {
    // A body is sent for POST, and for any other non-GET method that has one; libcurl does not
    // copy it, so request.Body must stay alive until the transfer ends, which holds within this
    // call.
    if (request.Method == "POST" || !request.Body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    }
    // Other methods keep their own name on the request line, e.g. PUT with a body.
    if (request.Method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, impl.verify ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, impl.verify ? 2L : 0L);
  // A null value leaves the option unset; system_file and system_dir are filled only when no roots
  // were given and verification is on.
  curl_easy_setopt(curl, CURLOPT_CAINFO, impl.system_file.empty() ? nullptr : impl.system_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, impl.system_dir.empty() ? nullptr : impl.system_dir.c_str());
  // The given or fallback roots are added as an in-memory bundle when non-empty.
  if (impl.roots_pem && !impl.roots_pem->empty()) SetBlob(curl, CURLOPT_CAINFO_BLOB, *impl.roots_pem);
  if (!impl.client_cert_pem.empty()) {
    SetBlob(curl, CURLOPT_SSLCERT_BLOB, impl.client_cert_pem);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(curl, CURLOPT_SSLKEY_BLOB, impl.client_key_pem);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // Without a password OpenSSL would prompt on standard input for an encrypted key.
  curl_easy_setopt(curl, CURLOPT_KEYPASSWD, "");

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // The deadline only appears in the log line; the limits libcurl enforces are the timeouts set
  // above.
  const vantrel::WallTime deadline =
      vantrel::SystemClock().WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(impl.timeout);
  impl.logger.Logf(vantrel::Level::Debug, "Making HTTP client connection to: %v:%v with deadline at `%v`", "tcp",
                   proxy != nullptr ? proxy->Address : url.Host + ":" + url.Port, deadline);
  // curl_easy_perform blocks until the transfer ends, and it is run through vantrel::RunBlocking.
  const CURLcode code = vantrel::RunBlocking([&] { return curl_easy_perform(curl); });

  // A response is kept once its final headers arrived, even when the body then failed, e.g. a
  // timeout partway through a 200 body.
  if (transfer.response_arrived || code == CURLE_OK) {
    auto response = std::make_shared<HttpResponse>();
    response->StatusCode = transfer.status_code;
    response->Status = transfer.status;
    response->Body = std::move(transfer.body);
    exchange.Response = std::move(response);
  }
  if (code == CURLE_OK) return exchange;
  // The request URL, its query and the proxy URL, which can hold credentials, are removed from the
  // message before it is stored.
  const std::string cause = Scrub(error_text[0] != '\0' ? error_text : curl_easy_strerror(code),
                                  {request.Url, url.Query, proxy != nullptr ? proxy->Url : ""});
  if (code == CURLE_URL_MALFORMAT) {
    exchange.BuildErr = vantrel::NewError(cause);
    return exchange;
  }
  if (exchange.Response) {
    exchange.BodyErr = vantrel::NewError(cause);
    return exchange;
  }
  return fail(cause);
}

// Whether NO_PROXY sends host:port directly. Entries are comma-separated, trimmed and lower-cased;
// "*" matches all, CIDR blocks match only IP hosts, IP entries compare as bytes, and names match
// exactly or as a dotted suffix, so ".example.com" and "example.com" both match "a.example.com"
// but "ample.com" does not.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string wanted_host = BareHost(host);
  const std::string wanted_address = AddressBytes(wanted_host);
  for (std::string_view raw : Split(no_proxy, ',')) {
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry can never match a host name, since wanted_address is then empty.
    if (entry.find('/') != std::string::npos) {
      if (!wanted_address.empty() && InBlock(wanted_address, entry)) return true;
      continue;
    }
    std::string entry_port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // A port in the entry restricts it to that port: "example.com:08080" matches port "8080" but
    // not "443".
    if (!entry_port.empty() && CanonicalPort(entry_port) != CanonicalPort(port)) continue;
    // No host part (":8080", "[]"): a malformed entry names nothing.
    if (entry.empty()) continue;
    const std::string entry_address = AddressBytes(entry);
    if (!entry_address.empty()) {
      if (entry_address == wanted_address) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    // The suffix must begin at a dot, so a name is matched only on a label boundary.
    if (wanted_host == entry || (wanted_host.size() > entry.size() && wanted_host.ends_with("." + entry))) return true;
  }
  return false;
}

// Fetches a conf body with Basic credentials. Errors are checked as URL, transport, status and
// then body, so a status of 400 or more is reported even when the body also failed; past the
// transport check Do has always set Response.
vantrel::Result<std::string> FetchConfBody(const HttpClient& client, const std::string& url,
                                           const std::string& group_id, const std::string& key) {
  HttpRequest request;
  request.Method = "GET";
  request.Url = url;
  request.BasicAuth = std::make_pair(group_id, key);
  HttpExchange exchange = client.Do(request);
  if (exchange.BuildErr) {
    return {"", vantrel::NewStackError("Error creating http request to %s. %v", url, exchange.BuildErr)};
  }
  if (exchange.Err) {
    // Only the transport error is wrapped, so its message shows the method and scrubbed cause.
    return {"", vantrel::NewStackError("Failure getting conf. %v",
                                       std::make_shared<const SanitizedError>(nullptr, exchange.Err))};
  }
  if (exchange.Response->StatusCode >= 400) {
    return {"", vantrel::NewStackError("Unexpected conf response from server: `%v`",
                                       std::make_shared<const SanitizedError>(exchange.Response, nullptr))};
  }
  if (exchange.BodyErr) {
    return {"", vantrel::NewStackError("Failure reading conf response body. Err: `%v`", exchange.BodyErr)};
  }
  return {exchange.Response->Body, nullptr};
}

// Posts body as octet-stream with Basic credentials and discards the response body. Only URL,
// transport and body errors are returned; a response of any status counts as success here.
vantrel::Error PostBody(const HttpClient& client, const std::string& url, const std::string& group_id,
                        const std::string& key, std::string_view body) {
  HttpRequest request;
  request.Method = "POST";
  request.Url = url;
  request.Body = body;
  request.Headers = {"Content-Type: application/octet-stream"};
  request.BasicAuth = std::make_pair(group_id, key);
  request.KeepBody = false;
  HttpExchange exchange = client.Do(request);
  if (exchange.BuildErr) {
    return vantrel::NewStackError("Error creating http request to %s. %v", url, exchange.BuildErr);
  }
  if (exchange.Err) {
    return vantrel::NewStackError("Failure sending ping to Server. %v",
                                  std::make_shared<const SanitizedError>(exchange.Response, exchange.Err));
  }
  if (exchange.BodyErr) {
    return vantrel::NewStackError("Error reading response body. Err: %v",
                                  std::make_shared<const SanitizedError>(exchange.Response, exchange.BodyErr));
  }
  return nullptr;
}

}  // namespace components
