// The client side of the munin-node text protocol: one TCP connection per collection, on the caller's thread,
// with one deadline for the whole exchange (name resolution and dial included), so a node that stalls costs at
// most the time-out and never a thread.
//
// Lines from the node end with a line feed (a carriage return before it is dropped; a last line without one
// still counts) and hold at most kMuninMaxLineBytes, the line feed included; a longer line is a read error. A
// reply ends at a line that is exactly "."; a node that ends the stream early gives the lines read so far, and
// nothing more is sent to it. Each reply line is made valid UTF-8 without zero bytes (ValidUtf8Text), so that
// what a node sends cannot make the payload unreadable. A reply whose lines take more than kMuninMaxReplyBytes to
// hold (each its bytes, once made valid, plus kMuninLineHoldingBytes) is a read error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/stream.h"

namespace components {

inline constexpr size_t kMuninMaxLineBytes = 64 * 1024;
// A node's reply is a few kilobytes; one that goes on past this bound is cut off with an error, so that a faulty
// node cannot make the agent hold gigabytes within one time-out.
inline constexpr size_t kMuninMaxReplyBytes = 16 * 1024 * 1024;
// What holding one line costs besides its bytes. The reply bound counts it: a line feed alone is one byte on the
// wire but a whole string in the reply, and a node sending nothing but line feeds would otherwise make the agent
// hold thirty times the bound.
inline constexpr size_t kMuninLineHoldingBytes = sizeof(std::string);
// The time-out the collector gives each collection.
inline constexpr vantrel::Duration kMuninTimeout = std::chrono::seconds(10);

class MuninClient {
 public:
  virtual ~MuninClient() = default;
  // Sends "quit" and closes the connection, also when sending failed; returns the error of the sending. Without
  // a connection (closed already): nothing.
  virtual vantrel::Error Close() = 0;
  // Sends "config PLUGIN"; the reply's lines that contain ".label".
  virtual vantrel::Result<std::vector<std::string>> ConfigLabels(const std::string& plugin) = 0;
  // Sends "fetch PLUGIN"; every line of the reply. Errors of writing and reading come back as they are.
  virtual vantrel::Result<std::vector<std::string>> Fetch(const std::string& plugin) = 0;
};

// Connects to the node at address ("host:port") and reads its banner line. The deadline of the whole exchange is
// the clock's time now plus timeout. Logs "Munin dialing tcp:ADDRESS with timeout TIMEOUT" (debug). Errors
// (internal errors with call sites): "Failed connection to munin at ADDRESS within TIMEOUT. Err: CAUSE",
// "Failure reading munin banner from ADDRESS. Err: CAUSE", also when the node closes the connection before its
// banner (as one that refuses the agent's address does).
vantrel::Result<std::unique_ptr<MuninClient>> NewMuninClient(const std::string& address, vantrel::Duration timeout,
                                                             const vantrel::Logger& logger,
                                                             vantrel::Clock& clock = vantrel::SystemClock());

// The same over a stream already connected to the node at address, whose exchange ends by deadline: reads the
// banner line and returns the client, or closes the stream and returns "Failure reading munin banner from ADDRESS.
// Err: CAUSE".
vantrel::Result<std::unique_ptr<MuninClient>> NewMuninClientOnStream(vexo::StreamPtr stream, const std::string& address,
                                                                     vantrel::SteadyTime deadline,
                                                                     const vantrel::Logger& logger);

}  // namespace components
