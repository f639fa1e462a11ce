/*
 * Holds Metric, a duration statistic whose five figures change together under one shared mutex,
 * and program-wide allocation counting that backs NewMemoryStats. Inc writes under the exclusive
 * lock; every reader copies all figures through Read, so derived values match one state. The
 * replaced global new and delete go through Allocate and Release, which count each block's usable
 * size into per-thread shards that NewMemoryStats sums.
 */
#include "monitoring-agent/components/process/metric.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

namespace components {

void Metric::Inc(vantrel::Duration d) {
  const int64_t sample = d.count();
  // Negative durations are dropped uncounted, so every stored figure is zero or more.
  if (sample < 0) return;
  std::unique_lock<std::shared_mutex> lock(m);
  // The first sample sets min whatever it held; samples 5, 3, 9 leave min 3, max 9, nanos 17,
  // samples 3 and last 9.
  if (samples == 0 || sample < min) min = sample;
  if (sample > max) max = sample;
  nanos += sample;
  samples += 1;
  last = sample;
}

Metric::Reading Metric::Read() const {
  std::shared_lock<std::shared_mutex> lock(m);
  return Reading{nanos, samples, min, max, last};
}

vantrel::Duration Metric::Average(const Reading& reading) {
  if (reading.samples == 0) return vantrel::Duration(0);
  // Truncated toward zero: 10 ns over 3 samples gives 3 ns.
  const double quotient = static_cast<double>(reading.nanos) / static_cast<double>(reading.samples);
  return vantrel::Duration(static_cast<int64_t>(quotient));
}

std::pair<vantrel::Duration, bool> Metric::Elapsed() const {
  const Reading r = Read();
  return {vantrel::Duration(r.nanos), r.samples > 0};
}

uint64_t Metric::Samples() const { return Read().samples; }

std::pair<vantrel::Duration, bool> Metric::Last() const {
  const Reading r = Read();
  return {vantrel::Duration(r.last), r.samples > 0};
}

std::pair<vantrel::Duration, bool> Metric::Avg() const {
  const Reading r = Read();
  return {Average(r), r.samples > 0};
}

std::pair<vantrel::Duration, bool> Metric::Min() const {
  const Reading r = Read();
  return {vantrel::Duration(r.min), r.samples > 0};
}

std::pair<vantrel::Duration, bool> Metric::Max() const {
  const Reading r = Read();
  return {vantrel::Duration(r.max), r.samples > 0};
}

std::string Metric::String() const {
  const Reading r = Read();
  return vantrel::Sprintf("{Metric:%v avg=%v(%v) nanos=%v samples=%v min=%v max=%v last=%v}", Name, Average(r),
                          r.samples > 0, vantrel::Duration(r.nanos), r.samples, vantrel::Duration(r.min),
                          vantrel::Duration(r.max), vantrel::Duration(r.last));
}

vexo::bson::Document Metric::Bson() const {
  const Reading r = Read();
  if (r.samples == 0) return {};
  // BSON has no unsigned 64-bit integer, so the unsigned sample count goes out as int64.
  return {{Name, vexo::bson::Document{{"nanos", r.nanos},
                                      {"samples", static_cast<int64_t>(r.samples)},
                                      {"min", r.min},
                                      {"max", r.max},
                                      {"last", r.last}}}};
}

vexo::bson::Document Metric::SimpleBson() const {
  const Reading r = Read();
  if (r.samples == 0) return {};
  return {{Name, vexo::bson::Document{{"nanos", r.nanos}, {"samples", static_cast<int64_t>(r.samples)}}}};
}

std::string ToFixedDurationStr(vantrel::Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const double f = static_cast<double>(ns);
  const double a = std::fabs(f);
  if (a < 1e3) return vantrel::Sprintf("%dns", ns);
  // "%.0f" rounds to whole units, so 999600 ns prints "1000us" rather than switching to ms.
  if (a < 1e6) return vantrel::Sprintf("%.0fus", f / 1e3);
  if (a < 1e9) return vantrel::Sprintf("%.0fms", f / 1e6);
  // Seconds run below 180 s and minutes below 7200 s: 90 s prints "90s", 300 s "5 minute(s)", 3 h
  // "3 hour(s)".
  if (a < 180e9) return vantrel::Sprintf("%.0fs", f / 1e9);
  if (a < 7200e9) return vantrel::Sprintf("%.0f minute(s)", f / 1e9 / 60);
  return vantrel::Sprintf("%.0f hour(s)", f / 1e9 / 60 / 60);
}

// Allocation counting. The C++ allocation operators of the whole program are replaced below; being in the
// same object file as NewMemoryStats, they are linked into every program that reads the figures. Each thread
// counts into one of a few shards of its own cache line, so allocating threads do not contend on one counter.
namespace {

struct alignas(64) AllocationShard {
  std::atomic<int64_t> allocatedBytes{0};
  std::atomic<int64_t> freedBytes{0};
  std::atomic<int64_t> allocations{0};
  std::atomic<int64_t> frees{0};
};

constexpr size_t kShards = 32;
// constinit zeroes the counters before any dynamic initialisation, so allocations in other files'
// static constructors are counted too.
constinit std::array<AllocationShard, kShards> shards{};
constinit std::atomic<size_t> nextShard{0};
// kShards marks a thread without a shard; its first count takes the next shard round-robin, so the
// 33rd thread shares shard 0 with the first.
constinit thread_local size_t threadShard = kShards;

AllocationShard& ShardOfThread() {
  if (threadShard == kShards) threadShard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards[threadShard];
}

void CountAllocation(void* block) {
  AllocationShard& shard = ShardOfThread();
  // Counts the usable size, which may exceed the request; CountFree measures the same block the
  // same way, so a freed block's bytes cancel out exactly.
  shard.allocatedBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  shard.allocations.fetch_add(1, std::memory_order_relaxed);
}

void CountFree(void* block) {
  if (block == nullptr) return;
  AllocationShard& shard = ShardOfThread();
  shard.freedBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  shard.frees.fetch_add(1, std::memory_order_relaxed);
}

void* TryAllocate(size_t size, size_t alignment) {
  // A zero-byte request still gets a distinct non-null block, as operator new must return.
  if (size == 0) size = 1;
  void* block = nullptr;
  // Alignment 0, from the plain operators, or anything up to max_align_t is met by malloc; larger
  // powers of two go through posix_memalign, whose blocks std::free also releases.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block != nullptr) CountAllocation(block);
  return block;
}

void* Allocate(size_t size, size_t alignment) {
  // On failure call the installed new handler and retry; with none installed, throw
  // std::bad_alloc.
  for (;;) {
    if (void* block = TryAllocate(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateNoThrow(size_t size, size_t alignment) noexcept {
  // Any exception, including one thrown by a new handler, becomes nullptr, as the nothrow forms
  // must return.
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void Release(void* block) noexcept {
  CountFree(block);
  std::free(block);
}

}  // namespace

// Bytes the C allocator holds for the program. Under the sanitizers their own allocator serves every call, and
// the C library's figures would read an arena that was never set up.
static int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 heap = mallinfo2();
  // Arena bytes in use plus separately mapped blocks, covering every malloc caller, not only
  // operator new.
  return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
#endif
}

MemoryStats NewMemoryStats() {
  int64_t allocatedBytes = 0;
  int64_t freedBytes = 0;
  int64_t allocations = 0;
  int64_t frees = 0;
  // Relaxed loads of shards other threads keep changing: the sums are no single snapshot.
  for (const AllocationShard& shard : shards) {
    allocatedBytes += shard.allocatedBytes.load(std::memory_order_relaxed);
    freedBytes += shard.freedBytes.load(std::memory_order_relaxed);
    allocations += shard.allocations.load(std::memory_order_relaxed);
    frees += shard.frees.load(std::memory_order_relaxed);
  }
  MemoryStats stats;
  // After three allocations of 32 usable bytes and one free: alloc 64, totalalloc 96, mallocs 3,
  // frees 1, heapobjects 2.
  stats.alloc = allocatedBytes - freedBytes;
  stats.totalalloc = allocatedBytes;
  stats.mallocs = allocations;
  stats.frees = frees;
  stats.heapalloc = stats.alloc;
  stats.heapinuse = HeapInUse();
  stats.heapobjects = allocations - frees;
  return stats;
}

}  // namespace components

void* operator new(size_t size) { return components::Allocate(size, 0); }
void* operator new[](size_t size) { return components::Allocate(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return components::AllocateNoThrow(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return components::AllocateNoThrow(size, 0); }
void* operator new(size_t size, std::align_val_t alignment) {
  return components::Allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return components::Allocate(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return components::AllocateNoThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return components::AllocateNoThrow(size, static_cast<size_t>(alignment));
}

// Every delete form ignores any passed size, since CountFree reads the block's own usable size.
void operator delete(void* block) noexcept { components::Release(block); }
void operator delete[](void* block) noexcept { components::Release(block); }
void operator delete(void* block, size_t) noexcept { components::Release(block); }
void operator delete[](void* block, size_t) noexcept { components::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { components::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { components::Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { components::Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { components::Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { components::Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { components::Release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { components::Release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { components::Release(block); }
