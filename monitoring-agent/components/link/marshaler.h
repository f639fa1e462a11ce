// The marshaler: values to BSON documents and back, over the codec in vexo/bson.
//
//   BasicMarsher marshaler;
//   auto [bytes, err] = marshaler.Encode(section);     // a wire record, a free-form Document or a RawDocument
//   vantrel::Error err = marshaler.Decode(bytes, conf);
//
// Marshaler is an interface so that tests can hand components a marshaler that fails; the values cross it
// through BsonSource and BsonTarget, which any encodable value or decodable target converts to implicitly.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "vantrel/errors.h"
#include "vexo/bson/bson.h"

namespace components {

template <class T>
concept BsonEncodable =
    std::same_as<T, vexo::bson::Document> || std::same_as<T, vexo::bson::RawDocument> || vexo::bson::EncodableRecord<T>;

template <class T>
concept BsonDecodable =
    std::same_as<T, vexo::bson::Document> || std::same_as<T, vexo::bson::RawDocument> || vexo::bson::DecodableRecord<T>;

// A value to encode as one BSON document, held by reference: it must outlive the call it is passed to.
class BsonSource {
 public:
  template <BsonEncodable T>
  BsonSource(const T& value) : value_(&value), encode_(&EncodeAs<T>) {}

  // The value's encoding by the codec, or the codec's error.
  vantrel::Result<std::string> Encode() const { return encode_(value_); }

 private:
  template <class T>
  static vantrel::Result<std::string> EncodeAs(const void* value);

  const void* value_;
  vantrel::Result<std::string> (*encode_)(const void*);
};

// A target that one BSON document is decoded into, held by reference.
class BsonTarget {
 public:
  template <BsonDecodable T>
  BsonTarget(T& target) : target_(&target), decode_(&DecodeAs<T>) {}

  // Resets the target and fills it from bytes with the codec; the codec's error when they are not a document it
  // accepts.
  vantrel::Error Decode(std::string_view bytes) const { return decode_(target_, bytes); }

 private:
  template <class T>
  static vantrel::Error DecodeAs(void* target, std::string_view bytes);

  void* target_;
  vantrel::Error (*decode_)(void*, std::string_view);
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // Decodes one BSON document into the target.
  virtual vantrel::Error Decode(std::string_view bytes, BsonTarget target) = 0;
  // Encodes the value as one BSON document.
  virtual vantrel::Result<std::string> Encode(BsonSource value) = 0;
};

// The codec behind the Marshaler interface. Stateless: any number of threads may share one.
class BasicMarsher final : public Marshaler {
 public:
  // On failure a StackError "Failure unmarshalling BSON: Err: %v" with the codec's error.
  vantrel::Error Decode(std::string_view bytes, BsonTarget target) override;
  // On failure no bytes and a StackError "Failure marshalling to BSON: Err: %v" with the codec's error.
  vantrel::Result<std::string> Encode(BsonSource value) override;
};

template <class T>
vantrel::Result<std::string> BsonSource::EncodeAs(const void* value) {
  const T& typed = *static_cast<const T*>(value);
  if constexpr (std::same_as<T, vexo::bson::Document>) {
    return typed.Encode();
  } else if constexpr (std::same_as<T, vexo::bson::RawDocument>) {
    if (vantrel::Error err = typed.Validate()) return {"", err};
    return {typed.bytes(), nullptr};
  } else {
    return vexo::bson::EncodeRecord(typed);
  }
}

template <class T>
vantrel::Error BsonTarget::DecodeAs(void* target, std::string_view bytes) {
  T& typed = *static_cast<T*>(target);
  typed = T{};
  if constexpr (std::same_as<T, vexo::bson::Document>) {
    auto [document, err] = vexo::bson::Document::Decode(bytes);
    if (err) return err;
    typed = std::move(document);
    return nullptr;
  } else if constexpr (std::same_as<T, vexo::bson::RawDocument>) {
    auto [document, err] = vexo::bson::RawDocument::FromBytes(std::string(bytes));
    if (err) return err;
    typed = std::move(document);
    return nullptr;
  } else {
    return vexo::bson::DecodeRecord(bytes, typed);
  }
}

}  // namespace components
