// Hardware statistics from munin-node: each collection opens one TCP connection to the node on the monitored host
// (its munin port, 4949 when not positive), fetches the values and the labels of the cpu, iostat and iostat_ios
// plugins, closes the connection and hands the result to the shared generic consumer.
//
//   auto [collector, err] =
//       newMuninCollector(host, consumer, DefaultLogger("metrics.munin.collector-" + key, {server}));
//   collector->Update(conf);   // with every document
//   collector->Close();
//
// A Collector of its own, not a RunnableCollector: no database session, no stagger (the first collection runs at
// once and the first pause is the munin interval), every result handed on without an emptiness test, failures
// logged at debug only, and the bimodal back-off with a cliff of 6 failures, then 300 s. One thread per
// collector: its worker, which also waits for the node (10 s at most per collection) and in the generic
// consumer's hand-off (at most 5 s).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "vantrel/clock.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"

namespace components {

// The plugins asked, in order.
const std::vector<std::string>& defaultMuninPlugins();

// One collection's lines. Written (each element only when not empty) as {fetch, config, host, timing}.
class MuninStatus final : public Packageable {
 public:
  // True when both maps are empty; the munin collector never asks.
  bool Empty() const override { return Fetch.empty() && Config.empty(); }
  // The plain BSON of {munin: {"host:port": {host, port, munins: [the status as one compressed section]}}}, keyed
  // by the database's registry key and carrying the database port.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.MuninMetricsUrl(); }
  std::string TypeName() const override { return "*components.MuninStatus"; }

  // The host the collection was for; not written.
  std::shared_ptr<const Host> host;
  // The value lines (fetch) and the label lines (config) of each plugin, in the order received.
  std::map<std::string, std::vector<std::string>> Fetch;
  std::map<std::string, std::vector<std::string>> Config;
  // The host's configured name.
  std::string Hostname;
  // When the collection started, by the wall clock.
  vexo::bson::DateTime Timing;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const MuninStatus& status);

class MuninClient;

// The values and the labels of each plugin in turn, asked of the node at address, stored into status; the first
// error ends the reading: "Failure during munin fetch at `ADDRESS` for `PLUGIN`. Err: CAUSE" or the same for
// config.
vantrel::Error ReadMuninPlugins(MuninClient& client, const std::string& address, MuninStatus& status);

class MuninCollector final : public Collector {
 public:
  // Closes the document queue; the worker ends at its next wait and closes the consumer.
  vantrel::Error Close() override;
  // A document still waiting is replaced by this one, with the debug line "Munin collector did not finish since
  // last configuration update.".
  void Update(std::shared_ptr<const Conf> conf) override;

 private:
  friend vantrel::Result<std::shared_ptr<Collector>> newMuninCollector(std::shared_ptr<const Host>,
                                                                       std::shared_ptr<PackageableConsumer>,
                                                                       vantrel::Logger, vantrel::Clock&);
  MuninCollector(std::shared_ptr<ConfQueue> confUpdate, vantrel::Logger logger)
      : confUpdate(std::move(confUpdate)), logger(std::move(logger)) {}

  // The worker owns the host record in force, the timer, the back-off and the consumer.
  const std::shared_ptr<ConfQueue> confUpdate;
  const vantrel::Logger logger;
};

// Starts the worker, which collects at once. When it cannot be started the consumer is closed, as the worker
// would have closed it, and the failure returned. The clock times the worker and each exchange with the node; it
// must outlive the worker.
vantrel::Result<std::shared_ptr<Collector>> newMuninCollector(std::shared_ptr<const Host> host,
                                                              std::shared_ptr<PackageableConsumer> consumer,
                                                              vantrel::Logger logger,
                                                              vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
