/*
 * Sets up how the agent reacts to signals: the start-up thread ignores SIGPIPE and SIGXFSZ and
 * blocks the three handled signals so every later thread inherits the mask, and then up to two
 * worker threads take their signals synchronously with sigwait. The rotation worker loops forever,
 * rotating the shared log appender on each SIGUSR1. The shut-down worker waits once for SIGINT or
 * SIGTERM, sends the log-out request through a client built beforehand, and exits the process.
 * BlockAgentSignals must run before any thread starts and before either listener.
 */
#include "monitoring-agent/components/process/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using vantrel::Level;

// An empty list gives an empty set.
sigset_t SignalSet(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

// Waits for one of the signals, which must be blocked in the calling thread.
void AwaitSignal(const sigset_t& set) {
  int signal = 0;
  // sigwait returns an error number instead of setting errno, so any nonzero result just retries;
  // which signal arrived is not passed on because callers only need to know that one came.
  while (sigwait(&set, &signal) != 0) {
  }
}

}  // namespace

void BlockAgentSignals() {
  // Dispositions are process-wide, so these ignores cover every thread, unlike the mask below,
  // which covers only the calling thread and the threads it starts afterwards.
  std::signal(SIGPIPE, SIG_IGN);
  // A log file past the process's file-size limit would otherwise end the agent; ignored, the write fails with
  // EFBIG like a full disk, which the log file survives.
  std::signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = SignalSet({SIGINT, SIGTERM, SIGUSR1});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ListenForSigUsr1(std::shared_ptr<vantrel::RollingFileAppender> rollingAppender, vantrel::AppenderPtr server) {
  if (!rollingAppender) return;
  vantrel::Logger logger = DefaultLogger("logRotation", {std::move(server)});
  // The worker holds its own reference to the appender, so the appender outlives the caller's
  // handle; the loop never ends.
  vantrel::StartThread("log rotation", [logger = std::move(logger), rollingAppender = std::move(rollingAppender)] {
    const sigset_t set = SignalSet({SIGUSR1});
    for (;;) {
      AwaitSignal(set);
      rotateLogFile(logger, *rollingAppender);
    }
  });
}

vantrel::Error ListenForShutdown(const Settings& settings) { return listenForShutdown(settings, {SIGINT, SIGTERM}); }

vantrel::Error listenForShutdown(const Settings& settings, const std::vector<int>& signals) {
  // The client is built before any thread starts, so a failure reaches the caller at start-up
  // instead of showing only when the process is shutting down.
  auto [client, err] = newHttpClient(settings, kLogoutTimeLimit, {});
  if (err) {
    const sigset_t set = SignalSet(signals);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return err;
  }
  // The consumer settings are captured by value, so the worker does not depend on the caller's
  // Settings staying alive.
  vantrel::StartThread("shutdown", [client = std::shared_ptr<const HttpClient>(std::move(client)),
                                    consumerSettings = settings.ConsumerSettings, set = SignalSet(signals)] {
    const vantrel::Logger logger = DefaultLogger("agent.shutdown", {});
    AwaitSignal(set);
    logOutSession(logger, *client, consumerSettings);
    // Nothing is flushed or drained: every other worker ends where it stands.
    _exit(0);
  });
  return nullptr;
}

void rotateLogFile(const vantrel::Logger& logger, vantrel::RollingFileAppender& rollingAppender) {
  logger.Logf(Level::Info, "Received SIGUSR1. Rotating log file.");
  // A failed rotation is only logged; the worker keeps running, and the next SIGUSR1 tries again.
  if (vantrel::Error err = rollingAppender.Rotate()) {
    logger.Logf(Level::Error, "Failed to rotate log file.  Err=%v", err);
  }
}

void logOutSession(const vantrel::Logger& logger, const HttpClient& client, const ConsumerSettings& consumerSettings) {
  logger.Logf(Level::Info, "Caught shutdown. Logging out session.");
  HttpRequest request;
  request.Method = "DELETE";
  request.Url = consumerSettings.LogoutUrl();
  request.KeepBody = false;
  const HttpExchange exchange = client.Do(request);
  // Only these two errors count as failure, so any HTTP status, including an error status, is
  // logged as a completed log-out; a build error takes precedence as the cause.
  if (exchange.BuildErr || exchange.Err) {
    const vantrel::Error cause = exchange.BuildErr ? exchange.BuildErr : exchange.Err;
    logger.Logf(Level::Warn, "Failed to logout agent. Err: `%v`",
                vantrel::Error(std::make_shared<const SanitizedError>(exchange.Response, cause)));
    return;
  }
  logger.Logf(Level::Info, "Logout complete. Shutting down..");
}

}  // namespace components
