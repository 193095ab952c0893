// The browser drop server's admission rules alone: connections per address
// and in all with eviction, failed credential checks per address and from
// all addresses, and places for waiting requests.
#include <gtest/gtest.h>

#include "app/net/http/admission.h"

namespace kavri::app_net {
namespace {

TEST(Admission, ConnectionsPerAddressAndInAll) {
  ConnectionAdmission a(4, 2);
  EXPECT_TRUE(a.arrive(1, "A").admitted);
  EXPECT_TRUE(a.arrive(2, "A").admitted);
  // The address's share is taken; nothing gives way for it.
  const auto third = a.arrive(3, "A");
  EXPECT_FALSE(third.admitted);
  EXPECT_FALSE(third.evicted);
  EXPECT_EQ(a.open_from("A"), 2u);
  EXPECT_TRUE(a.arrive(4, "B").admitted);
  EXPECT_TRUE(a.arrive(5, "C").admitted);
  EXPECT_EQ(a.open(), 4u);
  a.left(1);
  a.left(1);  // twice changes nothing
  a.left(99);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.open_from("A"), 1u);
  EXPECT_TRUE(a.arrive(6, "A").admitted);
}

TEST(Admission, FullListenerEvictsTheOldestConnectionStillReadingItsHead) {
  ConnectionAdmission a(3, 3);
  ASSERT_TRUE(a.arrive(1, "A").admitted);
  ASSERT_TRUE(a.arrive(2, "B").admitted);
  ASSERT_TRUE(a.arrive(3, "A").admitted);
  a.head_read(1);  // asked for something: stays
  const auto v = a.arrive(4, "C");
  EXPECT_TRUE(v.admitted);
  EXPECT_EQ(v.evicted, 2u);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.open_from("B"), 0u);
  a.left(2);  // the evicted one closing later is no second departure
  EXPECT_EQ(a.open(), 3u);

  a.head_read(3);
  a.head_read(4);
  // Nobody is still reading a head: the newcomer is refused.
  const auto refused = a.arrive(5, "D");
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.evicted);
  EXPECT_EQ(a.open(), 3u);
}

TEST(Admission, FailedChecksPerAddressAndFromAllAddresses) {
  AttemptLimiter l(3, 5, 1000);
  // Two failures from A, one from B: neither address is locked.
  for (const char* address : {"A", "A", "B"}) l.failed(address, 0);
  EXPECT_FALSE(l.locked("A", 0));
  EXPECT_FALSE(l.locked("B", 0));
  // A's third failure locks A alone.
  l.failed("A", 10);
  EXPECT_TRUE(l.locked("A", 10));
  EXPECT_FALSE(l.locked("C", 10));
  // One more failure anywhere: five within the window lock every address.
  l.failed("C", 20);
  EXPECT_TRUE(l.locked("C", 20));
  EXPECT_TRUE(l.locked("D", 1019));
  EXPECT_FALSE(l.locked("D", 1020));
  EXPECT_FALSE(l.locked("A", 1020));

  // Failures that fall out of the window do not add up.
  AttemptLimiter m(3, 5, 1000);
  for (int i = 0; i < 4; ++i) m.failed(std::string(1, static_cast<char>('a' + i)), i);
  m.failed("e", 1000);  // the first has left the window
  EXPECT_FALSE(m.locked("f", 1000));
  m.failed("f", 1000);
  EXPECT_TRUE(m.locked("g", 1000));
}

TEST(Admission, WaitingPlacesPerAddressAndInAll) {
  WaitingLimit w(1, 2);
  EXPECT_TRUE(w.take("A"));
  EXPECT_FALSE(w.take("A"));
  EXPECT_TRUE(w.take("B"));
  EXPECT_FALSE(w.take("C"));
  EXPECT_EQ(w.taken(), 2u);
  w.give_back("A");
  w.give_back("Z");  // holds nothing: no change
  EXPECT_EQ(w.taken(), 1u);
  EXPECT_TRUE(w.take("C"));
  EXPECT_FALSE(w.take("A"));
  w.give_back("B");
  EXPECT_TRUE(w.take("A"));
}

}  // namespace
}  // namespace kavri::app_net
