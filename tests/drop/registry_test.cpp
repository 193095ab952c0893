// The registry's notes on ended drops stay bounded however long the engine
// runs.
#include <gtest/gtest.h>

#include "engine/node.h"

namespace kavri {
namespace {

TEST(DropRegistry, RemembersOnlyTheMostRecentEnds) {
  DropRegistry reg;
  const std::size_t n = DropRegistry::kEndedKept + 50;
  for (std::size_t i = 0; i < n; ++i)
    reg.note_ended("drop_" + std::to_string(i), i % 2 ? DropEnd::completed : DropEnd::expired);
  EXPECT_EQ(reg.ended.size(), DropRegistry::kEndedKept);
  EXPECT_EQ(reg.ended_order.size(), DropRegistry::kEndedKept);
  EXPECT_EQ(reg.ended.count("drop_0"), 0u);
  EXPECT_EQ(reg.ended.count("drop_49"), 0u);
  EXPECT_EQ(reg.ended.at("drop_50"), DropEnd::expired);
  EXPECT_EQ(reg.ended.at("drop_" + std::to_string(n - 1)), DropEnd::completed);
  // A second note for a drop replaces its reason and takes no more room.
  reg.note_ended("drop_50", DropEnd::too_many_attempts);
  EXPECT_EQ(reg.ended.at("drop_50"), DropEnd::too_many_attempts);
  EXPECT_EQ(reg.ended.size(), DropRegistry::kEndedKept);
}

}  // namespace
}  // namespace kavri
