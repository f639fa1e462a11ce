// What the two ways of running workers share: vantrel/worker_threads.cpp (an OS thread each) and
// vantrel/worker_fibers.cpp (fibers on carrier threads); the build compiles one of them.
#pragma once

#include <poll.h>

#include <functional>
#include <string>

#include "vantrel/format.h"

namespace vantrel::detail {

// Starts body on a detached OS thread named name (cut to 15 bytes) with the worker stack size. A counted thread
// shows in LiveWorkers until body returns. When no thread can be had after a few retries, the process ends.
void StartOsThread(std::string name, std::function<void()> body, bool counted);

// The same, tried once: 0, or the error number of the failure (body then destroyed without running).
int TryStartOsThread(std::string name, std::function<void()> body, bool counted);

// Whether one more worker stack (two memory maps: the stack and its guard page) leaves the process the maps its
// allocator and libraries need below the system's vm.max_map_count; past that limit an allocation fails wherever
// it happens, which no component can survive, while a worker that is refused can be tried again later.
bool RoomForAnotherStack();

// Replaces the map limit read from /proc/sys/vm/max_map_count (0 goes back to it), for tests.
void SetMapCountLimit(int64_t limit);

// The error a worker that could not be started gives back.
Error WorkerStartError(const std::string& name, int cause);

// The LiveWorkers count, for workers that are not threads.
void CountWorkerStarted();
void CountWorkerEnded();

// Writes the text to standard error and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& text);

// Hands a stall to the report in force (SetStallReport).
void ReportStall(const std::string& worker, Duration held);

// poll(2) for up to `longest` of real time.
int PollFor(pollfd* fds, size_t count, Duration longest);

}  // namespace vantrel::detail
