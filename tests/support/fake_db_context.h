// Session contexts on fake database hosts, as a collector's session holder hands them out, for tests of the
// collection kinds that run their commands on them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/sessions/context.h"
#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/payload_fakes.h"
#include "vantrel/errors.h"
#include "vexo/bson/value.h"
#include "vexo/session.h"

namespace testsupport {

// The record of the fake host: 127.0.0.1 and its port, with the given intervals.
inline std::shared_ptr<components::Host> FakeDbHostRecord(const FakeDbHost& host,
                                                          components::Intervals intervals = {}) {
  auto record = std::make_shared<components::Host>();
  record->Hostname = "127.0.0.1";
  record->Port = host.Port();
  record->Intervals = std::make_shared<const components::Intervals>(intervals);
  return record;
}

// A record that has only these intervals.
inline std::shared_ptr<components::Host> RecordWithIntervals(components::Intervals intervals) {
  auto record = std::make_shared<components::Host>();
  record->Intervals = std::make_shared<const components::Intervals>(intervals);
  return record;
}

// The host section under hosts.KEY of the payload's whole-compressed body; a failed test when the body is not
// exactly that.
inline BsonDocument WholeCompressedHostSection(components::Packageable& payload, const std::string& key) {
  components::BasicMarsher marshaler;
  FakeCompressor compressor;
  auto [body, package_err] = payload.Package(marshaler, compressor);
  EXPECT_EQ(package_err, nullptr);
  auto [decoded, decode_err] = DecodeBody(body);
  EXPECT_EQ(decode_err, nullptr) << decode_err->Error();
  EXPECT_EQ(decoded.Kind, BodyKind::WholeCompressed);
  EXPECT_EQ(decoded.Document.Names(), (std::vector<std::string>{"hosts"}));
  const BsonElement* hosts = decoded.Document.Find("hosts");
  if (!hosts) return {};
  EXPECT_EQ(hosts->Children.Names(), (std::vector<std::string>{key}));
  const BsonElement* section = hosts->Children.Find(key);
  return section ? section->Children : BsonDocument{};
}

// A context on a fresh session to the host; none (and a failed test) when it cannot be had.
inline components::SessionContextPtr FakeDbContext(const FakeDbHost& host) {
  vexo::DialInfo info;
  info.Addrs = {host.Address()};
  info.Timeout = std::chrono::seconds(60);
  auto [session, dial_err] = vexo::Dial(info);
  EXPECT_EQ(dial_err, nullptr) << dial_err->Error();
  if (dial_err) return nullptr;
  auto [context, err] = components::GetSessionContext(session);
  EXPECT_EQ(err, nullptr) << err->Error();
  return context;
}

// A stack error's message without its call sites; any other error's text.
inline std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

// The bytes a command document goes out as, to compare with what the host received.
inline std::string Encoded(const vexo::bson::Document& document) {
  auto [bytes, err] = document.Encode();
  EXPECT_EQ(err, nullptr);
  return bytes;
}

// The databases the host ran a command on, in order.
inline std::vector<std::string> CommandDatabases(const FakeDbHost& host, const std::string& command) {
  std::vector<std::string> databases;
  for (const FakeRequest& request : host.Commands(command)) databases.push_back(request.database);
  return databases;
}

}  // namespace testsupport
