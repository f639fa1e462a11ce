// The optional profiling endpoint: a small HTTP server with run-time diagnostics pages of the agent. It serves
// only figures of the process itself (threads, memory, the agent's metrics), never settings, environment or
// memory contents, since it has no authentication.
//
//   /debug/          the list of pages
//   /debug/threads   the threads of the process with their names, and the count of agent workers
//   /debug/memory    the allocation figures and the process's resident memory
//   /debug/metrics   the agent's uptime and timing metrics
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "monitoring-agent/components/process/global_stats.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// A listening socket of the endpoint.
class ProfilingListener {
 public:
  // Binds "host:port" (an IPv6 host in brackets; an empty host: every interface) and listens. The error reads
  // "listen tcp <address>: <cause>".
  static vantrel::Result<std::shared_ptr<ProfilingListener>> Listen(const std::string& address);
  ~ProfilingListener();
  ProfilingListener(const ProfilingListener&) = delete;
  ProfilingListener& operator=(const ProfilingListener&) = delete;

  // The port the socket is bound to.
  uint16_t Port() const { return port_; }

  // Answers requests one at a time until accepting fails for good; returns that error.
  vantrel::Error Serve(const std::shared_ptr<const GlobalStats>& stats);

 private:
  ProfilingListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// The page for a request path: its status code and body.
struct ProfilingPage {
  int Status = 200;
  std::string Body;
};
ProfilingPage RenderProfilingPage(std::string_view path, const GlobalStats* stats);

// The page for a request head as a client sent it (what arrived of it within the read limit): 400 without a
// request line, 405 for a method other than GET, else the page of its path without the query.
ProfilingPage AnswerRequestHead(std::string_view head, const GlobalStats* stats);

// Starts the endpoint worker: listens on address and serves. When either fails, the worker logs "Starting HTTP
// profiler on %v: %v" (info) with the address and the error, and ends; nothing else is affected.
void StartProfilingEndpoint(std::string address, vantrel::Logger logger, std::shared_ptr<const GlobalStats> stats);

}  // namespace components
