#pragma once
// The open Quick Drops of a node, as the drop side keeps them: created by
// create_drop, looked up and ended by the drop service.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavri {

namespace drop {
struct DropSession;
}

// Why a Quick Drop left the registry.
enum class DropEnd { completed, too_many_attempts, expired };

// The open Quick Drops of a node by drop id, behind a mutex held only for
// lookups, insertions and removals. `ended` keeps, for the drops removed
// most recently, why each was removed (the console's drop command reports
// it); older notes are forgotten, so a long-running engine does not grow.
struct DropRegistry {
  static constexpr std::size_t kEndedKept = 256;

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<drop::DropSession>> sessions;
  std::unordered_map<std::string, DropEnd> ended;
  std::deque<std::string> ended_order;  // oldest first

  // Notes why `drop_id` ended, forgetting the oldest note beyond kEndedKept.
  // The caller holds `mutex`.
  void note_ended(const std::string& drop_id, DropEnd why);
};

}  // namespace kavri
