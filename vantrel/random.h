// The process-wide pseudo-random generator, shared by every thread behind one mutex.
#pragma once

#include <cstdint>

#include "vantrel/format.h"

namespace vantrel {

void SeedRandom(int64_t seed);
// Uniform in [0, n); 0 when n <= 0.
int64_t RandomInt63n(int64_t n);
// Uniform in [0, 1).
double RandomFloat64();
// Uniform in [0, max); zero when max <= 0.
Duration RandomDuration(Duration max);

}  // namespace vantrel
