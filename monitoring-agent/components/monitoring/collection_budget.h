// The bytes of replies one collection may hold before it is posted, shared by the kinds that gather a reply per
// database (database statistics, the profiler). A real host's replies are small: a dbstats reply is under 1 KB
// and a profile status about 100 bytes, so a host of 1,000 databases holds about 1 MB, and 20 profile entries of a
// few KB each add well under 100 KB per profiled database. The budget is far above that, yet keeps a host that
// answers megabytes per database from making one collection hold hundreds of them.
//
//   ReplyBudget budget;
//   stats->Replies.emplace(name, std::move(reply));
//   if (!budget.Keep(size)) return {nullptr, budget.Exceeded("Failure on DB stats", name)};
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vantrel/errors.h"

namespace components {

// 16 MiB.
inline constexpr int64_t kCollectionBudgetBytes = int64_t{16} * 1024 * 1024;

class ReplyBudget {
 public:
  // Counts bytes a collection now holds; false once the total is past the budget.
  bool Keep(size_t bytes);
  int64_t Held() const { return held; }
  // The stack error of a collection that went past the budget with the database's reply: "<failure>: the
  // replies held reach <n> bytes at DB `<name>`, past the budget of 16777216 bytes per collection".
  vantrel::Error Exceeded(const std::string& failure, const std::string& database) const;

 private:
  int64_t held = 0;
};

}  // namespace components
