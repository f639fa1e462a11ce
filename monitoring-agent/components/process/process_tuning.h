// Settings of the process that the kernel takes per process, made once at start-up.
#pragma once

#include <sys/resource.h>

namespace components {

// Since Linux 6.17 a process's private futexes (every mutex and condition variable of its threads) wait in a hash
// table of the process's own, sized by the processors rather than by the threads. With a thread per worker and
// thousands of workers blocked at once, each wake-up then walks chains hundreds long under a spin lock: at 1000
// monitored hosts that doubled the agent's processor time and held the main loop seconds past its cycle
// (scripts/bench-scale). This asks for the system's shared table instead, as every process had before 6.17.
// False when the kernel does not know the request (older kernels), which leaves everything as it was.
bool UseSystemFutexHash();

// Each monitored host holds a few descriptors, so the usual soft limit of 1024 stops the agent at a few hundred
// hosts while the hard limit allows far more. This raises the soft limit to the hard one; where the hard limit lies
// above the kernel's cap (fs.nr_open lowered since it was set), which the kernel refuses, both go to the cap, the
// most it gives anyway. A limit that cannot be raised stays as it was. Safe because nothing in the process waits
// on descriptors with select, which cannot take one above 1023. Answers the soft limit in force afterwards.
rlim_t RaiseDescriptorLimit();

}  // namespace components
