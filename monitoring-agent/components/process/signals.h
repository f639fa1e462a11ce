// The process signals the agent uses: SIGUSR1 rotates the log file; SIGINT and SIGTERM log the agent's session out
// at the central server and end the process with status 0.
//
// main blocks SIGINT, SIGTERM and SIGUSR1 before any thread starts (BlockAgentSignals), so every thread inherits
// the mask, nothing is ever interrupted by them, and each signal worker takes its signals with sigwait on its own
// thread. A blocked signal stays pending at most once: one that arrives while another of its kind waits is lost,
// which gives the signal queues their room for one.
#pragma once

#include <csignal>
#include <memory>
#include <vector>

#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

namespace components {

// How long the log-out request may take, from the start of its connection to its response.
inline constexpr vantrel::Duration kLogoutTimeLimit = std::chrono::seconds(2);

// Ignores SIGPIPE (a write to a closed connection is an I/O error, never the end of the process) and SIGXFSZ (a
// write past the file-size limit is an I/O error too), and blocks SIGINT, SIGTERM and SIGUSR1 in the calling
// thread. main's first call, before any thread exists.
void BlockAgentSignals();

// Without a log file: returns at once, and SIGUSR1 stays blocked and has no effect. Otherwise starts the
// rotation worker, whose logger "logRotation" writes through server only (the log file and log shipping).
void ListenForSigUsr1(std::shared_ptr<vantrel::RollingFileAppender> rollingAppender, vantrel::AppenderPtr server);

// listenForShutdown with SIGINT and SIGTERM.
vantrel::Error ListenForShutdown(const Settings& settings);

// Builds the log-out client and starts the shut-down worker for the signals. When the client cannot be built,
// returns its error, starts nothing and unblocks the signals in the calling thread (the start-up thread, which
// lives on as the main loop), so that they end the process as they do by default.
vantrel::Error listenForShutdown(const Settings& settings, const std::vector<int>& signals);

// One rotation on SIGUSR1: "Received SIGUSR1. Rotating log file." (into the old file), then the rotation; a
// failure logs "Failed to rotate log file.  Err=%v".
void rotateLogFile(const vantrel::Logger& logger, vantrel::RollingFileAppender& rollingAppender);

// The shut-down worker's work before the exit: "Caught shutdown. Logging out session.", one DELETE of the
// log-out URL without a body or credentials, then "Logout complete. Shutting down.." on any answer, or "Failed
// to logout agent. Err: `%v`" (warn) with the error without the URL.
void logOutSession(const vantrel::Logger& logger, const HttpClient& client, const ConsumerSettings& consumerSettings);

}  // namespace components
