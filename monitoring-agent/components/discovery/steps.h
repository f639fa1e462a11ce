// The steps of discovery: each runs one command or query on a host's session (or resolves its address) and
// writes the reply into one field of a DiscoveryStatus. Steps are grouped in lists that a step runner applies in
// order; conditions are judged when their step is reached, so they see what the steps before wrote into the same
// status. The three shared lists are built once and only read, by every runner of every host at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "monitoring-agent/components/discovery/status.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"
#include "vexo/command.h"

namespace components {

class DiscoveryStep {
 public:
  virtual ~DiscoveryStep() = default;
  // Nothing when the step does not apply to the host (the status is then untouched) or succeeded. Errors are
  // plain texts, except the resolver's double failure.
  virtual vantrel::Error Apply(const SessionContextPtr& context, const Host& host, DiscoveryStatus& status) const = 0;
};

using DiscoveryStepPtr = std::shared_ptr<const DiscoveryStep>;
using DiscoverySteps = std::vector<DiscoveryStepPtr>;

// Judged on the host and on what the status holds so far.
using DiscoveryStepCondition = std::function<bool(const Host& host, const DiscoveryStatus& status)>;

// The field a reply is decoded into: one raw document, a list of them, or the free-form isMaster reply.
using DiscoveryStepField =
    std::variant<vexo::bson::RawDocument*, std::vector<vexo::bson::RawDocument>*, std::optional<vexo::bson::Document>*>;
using DiscoveryStepTarget = std::function<DiscoveryStepField(DiscoveryStatus& status)>;

// Applies step only when every condition holds, tested in order up to the first that fails.
DiscoveryStepPtr NewConditionalDiscoveryStep(DiscoveryStepPtr step, std::vector<DiscoveryStepCondition> conditions);

// A command given by its name alone ({name: 1}), skipped silently when the server does not list it.
DiscoveryStepPtr NewDiscoveryStepDatabaseCommand(std::string database, std::string commandName,
                                                 DiscoveryStepTarget target);
// A command document, known to the server's command list as commandName.
DiscoveryStepPtr NewDiscoveryStepNamedDatabaseCommand(std::string database, std::string commandName,
                                                      vexo::bson::Document command, DiscoveryStepTarget target);
// A query without filter, never checked against the command list. limit 1 or -1 reads one document (none found
// is no error) into a raw-document target; any other limit, 0 included, reads every document into a list.
DiscoveryStepPtr NewDiscoveryStepQuery(std::string database, std::string collection, int32_t limit, std::string sort,
                                       DiscoveryStepTarget target);
// The host's IPv4 address into HostIpAddr (ResolveAddr), empty on failure. The clock times the resolver's waits.
DiscoveryStepPtr NewDiscoveryStepResolver(vantrel::Clock& clock = vantrel::SystemClock());

// The conditions, on the status's isMaster reply (a msg that is not text counts as absent) and the host record.
bool IsQuarnsCondition(const Host& host, const DiscoveryStatus& status);
bool IsReplicaSetCondition(const Host& host, const DiscoveryStatus& status);
bool IsAnyConfigSvrCondition(const Host& host, const DiscoveryStatus& status);
bool IsAnyConfigSvrOrClusterQuarnsCondition(const Host& host, const DiscoveryStatus& status);
bool IsAnyMasterConfigSvrCondition(const Host& host, const DiscoveryStatus& status);
bool IsQuarnsOrAnyConfigSvrCondition(const Host& host, const DiscoveryStatus& status);

// The shared lists: non-blocking on the plain session (resolver, isMaster, buildInfo, _isSelf), non-blocking on
// the authenticated session (nine steps), blocking on the plain session (isMaster).
const std::shared_ptr<const DiscoverySteps>& nonBlockingPlainDiscoverySteps();
const std::shared_ptr<const DiscoverySteps>& nonBlockingAuthedDiscoverySteps();
const std::shared_ptr<const DiscoverySteps>& blockingPlainDiscoverySteps();

// A new list of the 14 blocking authenticated steps for one blocking runner, which logs through logger. The clock
// gives the current time of the router query's ping filter.
std::shared_ptr<const DiscoverySteps> GetBlockingAuthedDiscoverySteps(std::shared_ptr<const Settings> settings,
                                                                      vantrel::Logger logger,
                                                                      vantrel::Clock& clock = vantrel::SystemClock());

// The command documents only discovery sends.
const vexo::bson::Document& getParameterAllCmd();
const vexo::bson::Document& getStartupWarningsCmd();
const vexo::bson::Document& getShardVersionCmd();
const vexo::bson::Document& lightServerStatus();
const vexo::bson::Document& lightestServerStatus();

// The router query reads routers whose last ping is at most this old.
inline constexpr vantrel::Duration kQuarnsPingWindow = std::chrono::minutes(20);
inline constexpr int32_t kQuarnsQueryLimit = 1000;
inline constexpr int32_t kConfigListQueryLimit = 200;

}  // namespace components
