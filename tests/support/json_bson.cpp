#include "tests/support/json_bson.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "vexo/bson/value.h"

namespace testsupport {

namespace {

using vexo::bson::Array;
using vexo::bson::Document;
using vexo::bson::Value;

vantrel::Result<Value> ToValue(const nlohmann::ordered_json& json);

vantrel::Result<Document> ToDocument(const nlohmann::ordered_json& object) {
  Document document;
  // ordered_json keeps the keys in the order written, so the BSON document keeps it too.
  for (const auto& [key, item] : object.items()) {
    auto [value, err] = ToValue(item);
    if (err) return {{}, err};
    document.Append(key, std::move(value));
  }
  return {std::move(document), nullptr};
}

vantrel::Result<Value> ToValue(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
      return {Value(), nullptr};
    case nlohmann::ordered_json::value_t::boolean:
      return {Value(json.get<bool>()), nullptr};
    case nlohmann::ordered_json::value_t::string:
      return {Value(json.get<std::string>()), nullptr};
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      // Unsigned values above the int64 maximum are rejected before get<int64_t> would wrap them;
      // 9223372036854775808 fails here, while 9223372036854775807 passes.
      if (json.is_number_unsigned() && json.get<uint64_t>() > std::numeric_limits<int64_t>::max()) {
        return {Value(), vantrel::Errorf("integer %s does not fit BSON", json.dump())};
      }
      const int64_t n = json.get<int64_t>();
      // Integers are stored in the narrowest fitting width: 5 becomes int32, while 3000000000
      // falls outside the int32 range and stays int64.
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
        return {Value(static_cast<int32_t>(n)), nullptr};
      }
      return {Value(n), nullptr};
    }
    case nlohmann::ordered_json::value_t::number_float:
      return {Value(json.get<double>()), nullptr};
    case nlohmann::ordered_json::value_t::array: {
      Array array;
      for (const nlohmann::ordered_json& item : json) {
        auto [value, err] = ToValue(item);
        if (err) return {Value(), err};
        array.Append(std::move(value));
      }
      return {Value(std::move(array)), nullptr};
    }
    case nlohmann::ordered_json::value_t::object: {
      // Only an object whose single key is "$oid" counts; {"$oid": "...", "x": 1} becomes an
      // ordinary document. A non-string value or one FromHex rejects gives the error below.
      if (json.size() == 1 && json.contains("$oid")) {
        const nlohmann::ordered_json& hex = json["$oid"];
        std::optional<vexo::bson::ObjectId> id =
            hex.is_string() ? vexo::bson::ObjectId::FromHex(hex.get<std::string>()) : std::nullopt;
        if (!id) return {Value(), vantrel::Errorf("$oid wants 24 hexadecimal digits: %s", hex.dump())};
        return {Value(*id), nullptr};
      }
      auto [document, err] = ToDocument(json);
      // Any error from the nested document is passed up together with the value.
      return {Value(std::move(document)), err};
    }
    // Reached by JSON types with no mapping above, such as binary values.
    default:
      return {Value(), vantrel::Errorf("JSON value %s has no BSON form here", json.dump())};
  }
}

}  // namespace

vantrel::Result<std::string> JsonToBson(std::string_view json) {
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return {"", vantrel::Errorf("not JSON: %s", e.what())};
  }
  // A BSON document must be an object at the top, so arrays and scalars are refused here.
  if (!parsed.is_object()) return {"", vantrel::NewError("the JSON text is not an object")};
  auto [document, err] = ToDocument(parsed);
  if (err) return {"", err};
  return document.Encode();
}

}  // namespace testsupport
