/*
 * Turns caller input into encoded command documents. DocumentArg validates raw bytes or encodes a
 * free-form document once, and on failure it records a usage error instead of bytes. Command
 * either builds {name: 1} itself or takes a DocumentArg and reads the first key as its name.
 */
#include "vexo/command.h"

#include "vexo/bson/view.h"
#include "vexo/errors.h"

namespace vexo {
namespace {

const std::string& EmptyDocumentBytes() {
  // Five bytes: a length of 5 and the terminator. Allocated once and never deleted, so the
  // reference stays valid through static destruction.
  static const std::string* bytes = new std::string("\x05\x00\x00\x00\x00", 5);
  return *bytes;
}

// Empty for a malformed document or one without elements, which Take turns into an error.
std::string FirstKey(const std::string& bytes) {
  auto [view, err] = bson::DocumentView::Make(bytes);
  if (err) return {};
  bson::ElementReader reader(view);
  bson::ElementView element;
  if (!reader.Next(element)) return {};
  return std::string(element.key());
}

}  // namespace

DocumentArg::DocumentArg() : bytes_(EmptyDocumentBytes()) {}

DocumentArg::DocumentArg(const bson::RawDocument& document) {
  if (document.IsEmpty()) {
    bytes_ = EmptyDocumentBytes();
    return;
  }
  err_ = document.Validate();
  if (err_) {
    err_ = NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("malformed document: %v", err_));
    return;
  }
  bytes_ = document.bytes();
}

DocumentArg::DocumentArg(const bson::Document& document) {
  auto [bytes, err] = document.Encode();
  if (err) {
    err_ = NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("document cannot be encoded: %v", err));
    return;
  }
  bytes_ = std::move(bytes);
}

Command::Command(const char* name) : Command(std::string(name)) {}

Command::Command(std::string name) : name_(std::move(name)) {
  bson::DocumentBuilder builder;
  builder.AppendInt32(name_, 1);
  auto [bytes, err] = builder.Finish();
  // An empty name is refused even when the builder succeeds.
  if (name_.empty() || err) {
    err_ = NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("bad command name `%s`", name_));
    return;
  }
  bytes_ = std::move(bytes);
}

Command::Command(const bson::RawDocument& document) { Take(DocumentArg(document)); }

Command::Command(const bson::Document& document) { Take(DocumentArg(document)); }

void Command::Take(const DocumentArg& document) {
  err_ = document.err();
  bytes_ = document.bytes();
  name_ = FirstKey(bytes_);
  // An error already taken from the DocumentArg is kept rather than replaced.
  if (!err_ && name_.empty()) err_ = NewDriverError(ErrorKind::kUsage, "command document without elements");
}

}  // namespace vexo
