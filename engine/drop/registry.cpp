/*
 * Records why drops ended, forgetting the oldest record once more than kEndedKept are kept.
 */
#include "engine/drop/registry.h"

namespace kavri {

void DropRegistry::note_ended(const std::string& drop_id, DropEnd why) {
  const bool added = ended.insert_or_assign(drop_id, why).second;
  // A repeated id only updates its reason and keeps its place in ended_order.
  if (!added) return;
  ended_order.push_back(drop_id);
  while (ended_order.size() > kEndedKept) {
    ended.erase(ended_order.front());
    ended_order.pop_front();
  }
}

}  // namespace kavri
