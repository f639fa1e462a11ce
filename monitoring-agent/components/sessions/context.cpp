#include "monitoring-agent/components/sessions/context.h"

#include <unordered_set>
#include <utility>

#include "vexo/bson/record.h"
#include "vexo/bson/view.h"

namespace components {
namespace {

using vantrel::Error;
using vantrel::Result;

// Room for the command set of every server generation without rehashing.
constexpr size_t kExpectedCommands = 64;

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The reply of "listCommands": only the keys of its commands document are read.
struct ListCommands {
  std::unordered_set<std::string> Commands;
};

Error DecodeField(ListCommands& list, const vexo::bson::ElementView& element) {
  if (element.key() != "commands") return nullptr;
  if (element.kind() != vexo::bson::Kind::kDocument) return vexo::bson::Mismatch(element, "document");
  list.Commands.reserve(kExpectedCommands);
  vexo::bson::ElementReader reader(element.Document());
  vexo::bson::ElementView command;
  while (reader.Next(command)) list.Commands.insert(AsciiLower(command.key()));
  return reader.err();
}

// The only context: a copied session that it owns, with what the server said about itself when it was made.
class sContext final : public SessionContext {
 public:
  sContext(std::unordered_set<std::string> commands, vexo::SessionPtr session, vexo::BuildInfo build_info)
      : commands_(std::move(commands)), session_(std::move(session)), build_info_(std::move(build_info)) {}

  const vexo::BuildInfo& BuildInfo() const override { return build_info_; }
  // The driver's session closes once, under its own lock; operations racing it fail with "session closed".
  void Close() override { session_->Close(); }
  vexo::SessionPtr GetSession() const override { return session_; }
  bool IsAvailableCommand(std::string_view name) const override { return commands_.count(AsciiLower(name)) != 0; }

 private:
  const std::unordered_set<std::string> commands_;
  const vexo::SessionPtr session_;
  const vexo::BuildInfo build_info_;
};

}  // namespace

Result<SessionContextPtr> GetSessionContext(vexo::SessionPtr session) {
  auto [build_info, build_info_err] = session->BuildInfo();
  if (build_info_err) return {nullptr, vantrel::NewStackError("Failure getting buildInfo. Err: %v", build_info_err)};
  ListCommands list;
  if (Error err = session->Run("admin", "listCommands", &list)) {
    return {nullptr, vantrel::NewStackError("Failure getting listCommands. Err: %v", err)};
  }
  return {std::make_shared<sContext>(std::move(list.Commands), std::move(session), std::move(build_info)), nullptr};
}

bool VersionAtLeast(const std::vector<int32_t>& current, const std::vector<int32_t>& atLeast) {
  for (size_t i = 0; i < atLeast.size(); ++i) {
    if (i >= current.size() || current[i] < atLeast[i]) return false;
    if (current[i] > atLeast[i]) return true;
  }
  return true;
}

}  // namespace components
