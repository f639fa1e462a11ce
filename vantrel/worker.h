// Workers are detached threads with small stacks. Nobody joins them: a component's Close or Kill closes the
// worker's input queue and the worker ends on its own; the process ends with _exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// Starts body on a new detached thread named name (cut to 15 bytes). Thread creation that keeps failing after
// a few retries is beyond recovery: the process writes why to standard error and exits with status 1.
void StartWorker(std::string name, std::function<void()> body);

// Threads started by StartWorker that are still running.
int64_t LiveWorkers();

// The stack size of every worker.
size_t WorkerStackBytes();

}  // namespace vantrel
