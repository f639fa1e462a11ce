// libFuzzer target for the central-server client's URL handling: the proxy URL (from the command line, the
// settings or the environment), the split of request URLs that chooses the proxy, and the NO_PROXY rules. The
// input holds a URL and two NO_PROXY lists, separated by line feeds. Any text must be parsed or refused without
// a crash or a sanitizer report, and:
// - a proxy URL's error is one of the fixed texts, never quoting the URL (its password), and the client refuses
//   exactly the proxies the parser does;
// - a proxy without scheme is an HTTP proxy, and a parsed proxy URL parses again to the same proxy;
// - a request URL that libcurl also takes splits into libcurl's scheme, host and port, so the proxy choice is
//   made for the host that libcurl connects to (an address may be written another way: libcurl writes its
//   shortest form, while NO_PROXY compares the text as given);
// - NO_PROXY lists join: the joined list names a host when either part does.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/link/http_client.h"

namespace {

using namespace components;

struct CurlParts {
  std::string Scheme;
  std::string Host;
  std::string Port;
  std::string Password;
};

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// libcurl's own reading of a URL; nothing when it refuses it.
std::optional<CurlParts> CurlParse(const std::string& text, unsigned flags) {
  CURLU* url = curl_url();
  std::optional<CurlParts> parts;
  if (url != nullptr && curl_url_set(url, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
    parts = CurlParts{Part(url, CURLUPART_SCHEME).value_or(""), Part(url, CURLUPART_HOST).value_or(""),
                      Part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
                      Part(url, CURLUPART_PASSWORD).value_or("")};
  }
  curl_url_cleanup(url);
  return parts;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A host for comparison: an address as its bytes (libcurl writes addresses in their shortest form, and an IPv6
// zone apart), a name in lower case.
std::string ComparableHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
  }
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 1) return std::string(reinterpret_cast<char*>(&v4), 4);
  return Lower(host);
}

// Every text a proxy URL can be refused with: none quotes the URL, whose user information may hold a password.
const std::set<std::string>& KnownProxyErrors() {
  static const auto* texts = [] {
    auto* known = new std::set<std::string>{"invalid control character or blank in URL", "invalid URL escape",
                                            "missing host name", "out of memory"};
    for (int code = 0; code < 64; ++code) known->insert(curl_url_strerror(static_cast<CURLUcode>(code)));
    return known;
  }();
  return *texts;
}

void CheckProxy(const std::string& text) {
  // No proxy at all: the client goes direct.
  if (text.empty()) return;
  auto [parsed, err] = ParseProxyUrl(text);
  HttpClientConfig config;
  config.RequireValidServerCertificates = "false";
  config.CommandLineProxy = text;
  auto [client, clientErr] = HttpClient::New(std::move(config));
  fuzz::Check((err == nullptr) == (clientErr == nullptr), "the client and the proxy parser disagree");
  if (err) {
    fuzz::Check(KnownProxyErrors().contains(err->Error()), "a proxy error that may quote the URL", err->Error());
    return;
  }
  fuzz::Check(!parsed.Host.empty() && !parsed.Port.empty(), "a proxy without host or port");
  fuzz::Check(text.find("://") != std::string::npos || parsed.Scheme == "http", "a proxy without scheme not HTTP",
              parsed.Full);
  // libcurl may write a decoded numeric host in its address form only on the second reading.
  auto [again, againErr] = ParseProxyUrl(parsed.Full);
  fuzz::Check(againErr == nullptr && again.Port == parsed.Port && again.Scheme == parsed.Scheme &&
                  ComparableHost(again.Host) == ComparableHost(parsed.Host),
              "a parsed proxy URL parses to another proxy", parsed.Full);
  auto [third, thirdErr] = ParseProxyUrl(again.Full);
  fuzz::Check(thirdErr == nullptr && third.Full == again.Full, "a parsed proxy URL does not parse to itself",
              again.Full);
}

void CheckRequestUrl(const std::string& text) {
  auto [split, err] = SplitRequestUrl(text);
  if (err) return;
  fuzz::Check(!split.Host.empty() && !split.Port.empty(), "a request URL without host or port");
  // The client makes requests over HTTP and HTTPS only.
  if (split.Scheme != "http" && split.Scheme != "https") return;
  const std::optional<CurlParts> curl = CurlParse(text, 0);
  if (!curl) return;
  fuzz::Check(Lower(curl->Scheme) == split.Scheme && curl->Port == split.Port &&
                  ComparableHost(curl->Host) == ComparableHost(split.Host),
              "a request URL split otherwise than libcurl reads it", curl->Host + " " + curl->Port);
}

void CheckNoProxy(std::string_view first, std::string_view second, const std::string& url) {
  auto [split, err] = SplitRequestUrl(url);
  const std::string host = err ? url : split.Host;
  const std::string port = err ? "80" : split.Port;
  const bool either = NoProxyMatches(first, host, port) || NoProxyMatches(second, host, port);
  const std::string joined = std::string(first) + "," + std::string(second);
  fuzz::Check(NoProxyMatches(joined, host, port) == either, "joined NO_PROXY lists name other hosts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto texts = fuzz::SplitInput(input, '\n', 3);
  const std::string url(texts[0]);
  CheckProxy(url);
  CheckRequestUrl(url);
  CheckNoProxy(texts.size() > 1 ? texts[1] : "", texts.size() > 2 ? texts[2] : "", url);
  return 0;
}
