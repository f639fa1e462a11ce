// libFuzzer target for the subject writer: the input is taken both as the DER encoding of a name and as a DER
// certificate. Any bytes must give a subject text or an error without a crash or a sanitizer report, and:
// - the text holds no control or non-ASCII byte (those are written as hexadecimal escapes);
// - read back by the escaping rules, the text splits into relative names and "type=value" attributes with
//   known short names;
// - for a certificate, the values read back are the very bytes OpenSSL decodes from the subject, in the
//   same relative names, last name first.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/certificates/certificate_subject.h"

namespace {

using namespace components;

struct Attribute {
  std::string Type;
  std::string Value;
};
using RelativeName = std::vector<Attribute>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the text back by the escaping rules: "," between relative names, "+" between attributes, "\" before a
// special character or two upper-case hexadecimal digits. Nothing when the text breaks them.
std::optional<std::vector<RelativeName>> ReadBack(std::string_view text) {
  std::vector<RelativeName> names(1);
  Attribute current;
  bool inValue = false;
  const auto finish = [&] {
    if (!inValue) return false;
    names.back().push_back(std::move(current));
    current = {};
    inValue = false;
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inValue) {
      if (c == '=') {
        inValue = true;
      } else {
        current.Type += c;
      }
      continue;
    }
    if (c == ',' || c == '+') {
      if (!finish()) return std::nullopt;
      if (c == ',') names.emplace_back();
      continue;
    }
    if (c != '\\') {
      current.Value += c;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    if (high >= 0) {
      if (i + 2 >= text.size() || HexValue(text[i + 2]) < 0) return std::nullopt;
      current.Value += static_cast<char>(high << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      current.Value += text[i + 1];
      ++i;
    }
  }
  if (!finish()) return std::nullopt;
  return names;
}

bool KnownShortName(std::string_view type) {
  for (std::string_view name : {"CN", "serialNumber", "C", "L", "ST", "street", "O", "OU", "postalCode", "UID", "DC",
                                "emailAddress"}) {
    if (type == name) return true;
  }
  return false;
}

std::optional<std::vector<RelativeName>> CheckText(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::Check(byte >= 0x20 && byte < 0x7F, "a control or non-ASCII byte written as it is");
  }
  if (text.empty()) return std::vector<RelativeName>{};
  std::optional<std::vector<RelativeName>> names = ReadBack(text);
  fuzz::Check(names.has_value(), "a subject text that does not read back");
  for (const RelativeName& name : *names) {
    for (const Attribute& attribute : name) fuzz::Check(KnownShortName(attribute.Type), "an unknown type name");
  }
  return names;
}

// The subject as OpenSSL decodes it, in the text's order: relative names last first.
std::vector<RelativeName> OpenSslSubject(X509_NAME* subject) {
  std::vector<RelativeName> names;
  int set = -1;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (X509_NAME_ENTRY_set(entry) != set) {
      set = X509_NAME_ENTRY_set(entry);
      names.emplace_back();
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    names.back().push_back({"", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                            static_cast<size_t>(ASN1_STRING_length(data)))});
  }
  return {names.rbegin(), names.rend()};
}

void CheckCertificate(std::string_view der) {
  ClientCertificate certificate;
  certificate.Chain.emplace_back(der);
  auto [text, err] = GetCertificateSubject(&certificate);
  if (err) {
    ERR_clear_error();
    return;
  }
  const std::vector<RelativeName> written = *CheckText(text);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                     X509_free);
  fuzz::Check(parsed != nullptr, "a subject written for a certificate OpenSSL refuses");
  const std::vector<RelativeName> decoded = OpenSslSubject(X509_get_subject_name(parsed.get()));
  fuzz::Check(written.size() == decoded.size(), "a different number of relative names than OpenSSL decodes");
  for (size_t i = 0; i < written.size(); ++i) {
    fuzz::Check(written[i].size() == decoded[i].size(), "a relative name with other attributes than OpenSSL's");
    for (size_t j = 0; j < written[i].size(); ++j) {
      fuzz::Check(written[i][j].Value == decoded[i][j].Value, "a value other than the bytes OpenSSL decodes");
    }
  }
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  auto [text, err] = DistinguishedNameText(der);
  if (!err) (void)CheckText(text);
  CheckCertificate(der);
  return 0;
}
