#include "monitoring-agent/components/monitoring/collection_budget.h"

namespace components {

bool ReplyBudget::Keep(size_t bytes) {
  // A reply is bounded by the driver's message limit, so the sum cannot overflow before it is refused.
  held += static_cast<int64_t>(bytes);
  return held <= kCollectionBudgetBytes;
}

vantrel::Error ReplyBudget::Exceeded(const std::string& failure, const std::string& database) const {
  return vantrel::NewStackError("%v: the replies held reach %d bytes at DB `%v`, past the budget of %d bytes per "
                                "collection",
                                failure, held, database, kCollectionBudgetBytes);
}

}  // namespace components
