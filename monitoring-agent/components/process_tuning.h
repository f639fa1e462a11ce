// Settings of the process that the kernel takes per process, made once at start-up.
#pragma once

namespace components {

// Since Linux 6.17 a process's private futexes (every mutex and condition variable of its threads) wait in a hash
// table of the process's own, sized by the processors rather than by the threads. With a thread per worker and
// thousands of workers blocked at once, each wake-up then walks chains hundreds long under a spin lock: at 1000
// monitored hosts that doubled the agent's processor time and held the main loop seconds past its cycle
// (scripts/bench-scale). This asks for the system's shared table instead, as every process had before 6.17.
// False when the kernel does not know the request (older kernels), which leaves everything as it was.
bool UseSystemFutexHash();

}  // namespace components
