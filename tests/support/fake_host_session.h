// A fake database host seen as a collector sees it: a host record of it, a real session holder and an
// authenticated context, with the requests of the context's making forgotten, so that a test reads exactly what a
// collection sent. Requests are described in one line each, with every value's BSON type:
//   admin { "serverStatus": int32 1, "tcmalloc": int32 1 }
//   local.oplog.$main { "$query": {}, "$orderby": { "$natural": int32 1 } } projection { "ts": int32 1 } n -1
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "tests/support/fake_db_server.h"
#include "vantrel/errors.h"

namespace testsupport {

// "database command" for commands, "database.collection query [projection P] n N" for queries.
std::string DescribeRequest(const FakeRequest& request);

class FakeHostSession {
 public:
  explicit FakeHostSession(FakeDbHost& fake) : fake_(fake) {}
  ~FakeHostSession() { Close(); }
  FakeHostSession(const FakeHostSession&) = delete;
  FakeHostSession& operator=(const FakeHostSession&) = delete;

  // The host acts as preset; the record names it as 127.0.0.1 and its port, with a metrics and a chunks interval
  // of 10 s, shaped further by shape; then the holder and a context.
  vantrel::Error Open(const FakeServerPreset& preset, const std::function<void(components::Host&)>& shape = nullptr);
  // Closes the context and the holder; Open may follow.
  void Close();

  // What was sent since Open, described. Fails the test when a new connection (and so a handshake) was made.
  std::vector<std::string> Sent() const;

  std::shared_ptr<const components::Host> record;
  std::shared_ptr<components::SessionHolder> holder;
  components::SessionContextPtr context;

 private:
  FakeDbHost& fake_;
  uint64_t connections_ = 0;
};

}  // namespace testsupport
