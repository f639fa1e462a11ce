/*
 * Every call shares one mt19937_64 behind one mutex, seeded with 1 until SeedRandom reseeds it, so
 * runs repeat unless seeded.
 */
#include "vantrel/random.h"

#include <mutex>
#include <random>

namespace vantrel {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{1};
};

Generator& Shared() {
  static Generator* generator = new Generator();  // never destroyed: workers may outlive main
  return *generator;
}

}  // namespace

void SeedRandom(int64_t seed) {
  Generator& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.engine.seed(static_cast<uint64_t>(seed));
}

int64_t RandomInt63n(int64_t n) {
  if (n <= 0) return 0;
  Generator& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(g.engine);
}

double RandomFloat64() {
  Generator& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(g.engine);
}

// Works on the nanosecond count, so a zero or negative max gives zero.
Duration RandomDuration(Duration max) { return Duration(RandomInt63n(max.count())); }

}  // namespace vantrel
