// The browser drop server's admission rules alone: connections per address
// and in all with eviction, failed credential checks per address and from
// all addresses, places for waiting requests and the pause an address waits
// after its pairing question ended without a yes.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/net/http/admission.h"

namespace kavri::app_net {
namespace {

TEST(Admission, ConnectionsPerAddressAndInAll) {
  ConnectionAdmission a(4, 2);
  EXPECT_TRUE(a.arrive(1, "A", 0).admitted);
  EXPECT_TRUE(a.arrive(2, "A", 0).admitted);
  // The address's share is taken; nothing gives way for it.
  const auto third = a.arrive(3, "A", 0);
  EXPECT_FALSE(third.admitted);
  EXPECT_FALSE(third.evicted);
  EXPECT_EQ(a.open_from("A"), 2u);
  EXPECT_TRUE(a.arrive(4, "B", 0).admitted);
  EXPECT_TRUE(a.arrive(5, "C", 0).admitted);
  EXPECT_EQ(a.open(), 4u);
  a.left(1, 0);
  a.left(1, 0);  // twice changes nothing
  a.left(99, 0);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.open_from("A"), 1u);
  EXPECT_TRUE(a.arrive(6, "A", 0).admitted);
}

TEST(Admission, FullListenerEvictsTheOldestConnectionStillReadingItsHead) {
  ConnectionAdmission a(3, 3);
  ASSERT_TRUE(a.arrive(1, "A", 0).admitted);
  ASSERT_TRUE(a.arrive(2, "B", 0).admitted);
  ASSERT_TRUE(a.arrive(3, "A", 0).admitted);
  // Asked for something with the token: stays, and A has opened no more
  // than B that counts.
  a.head_read(1);
  a.credentialed(1);
  const auto v = a.arrive(4, "C", 0);
  EXPECT_TRUE(v.admitted);
  EXPECT_EQ(v.evicted, 2u);
  EXPECT_EQ(a.open(), 3u);
  EXPECT_EQ(a.open_from("B"), 0u);
  a.left(2, 0);  // the evicted one closing later is no second departure
  EXPECT_EQ(a.open(), 3u);

  a.head_read(3);
  a.head_read(4);
  // Nobody is still reading a head: the newcomer is refused.
  const auto refused = a.arrive(5, "D", 0);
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
  auto take = [&](WaitingLimit::Id id, const std::string& address) {
    const WaitingLimit::Verdict v = w.take(id, address, 0);
    EXPECT_FALSE(v.displaced) << id;
    if (v.taken) w.whole(id);
    return v.taken;
  };
  EXPECT_TRUE(take(1, "A"));
  EXPECT_FALSE(take(2, "A"));
  EXPECT_TRUE(take(3, "B"));
  EXPECT_FALSE(take(4, "C"));
  EXPECT_EQ(w.taken(), 2u);
  w.give_back(1, 0);
  w.give_back(99, 0);  // holds nothing: no change
  EXPECT_EQ(w.taken(), 1u);
  EXPECT_TRUE(take(5, "C"));
  EXPECT_FALSE(take(6, "A"));
  w.give_back(3, 0);
  EXPECT_TRUE(take(7, "A"));
}

// When every place is taken, a newcomer takes the place of a request whose
// body is not whole yet: of the address whose requests ended without a
// whole body most often in the last minute, among equals the one that took
// its place first. One whose body is whole (its question asked) never gives
// way, nor does an address that holds its share make room for itself.
TEST(Admission, FullWaitingPlacesGiveWayFromRequestsStillArriving) {
  struct Held {
    WaitingLimit::Id id;
    std::string address;
    bool whole;
  };
  struct Case {
    const char* what;
    std::vector<std::string> unfinished;  // earlier requests, one each, at 0
    std::vector<Held> held;               // in the order they took their places
    std::string newcomer;
    std::optional<WaitingLimit::Id> displaced;  // none: refused
    std::int64_t now = 1000;
  };
  using H = std::vector<Held>;
  using U = std::vector<std::string>;
  const std::optional<WaitingLimit::Id> refused;
  const std::vector<Case> cases = {
      {"all arriving: the first taken goes", U{}, H{{5, "A", false}, {2, "B", false}, {9, "C", false}}, "D",
       WaitingLimit::Id{5}},
      {"the first arriving, past whole ones", U{}, H{{1, "A", true}, {2, "B", false}, {3, "C", false}}, "D",
       WaitingLimit::Id{2}},
      {"all whole: refused", U{}, H{{1, "A", true}, {2, "B", true}, {3, "C", true}}, "D", refused},
      {"the newcomer's address holds its share", U{}, H{{1, "A", false}, {2, "B", false}, {3, "C", false}}, "B",
       refused},
      {"the address that left the most bodies unfinished, not the oldest", U{"A", "B", "B"},
       H{{1, "honest", false}, {2, "A", false}, {3, "B", false}}, "D", WaitingLimit::Id{3}},
      {"among addresses that left as many, the oldest", U{"A", "B"},
       H{{1, "honest", false}, {2, "A", false}, {3, "B", false}}, "D", WaitingLimit::Id{2}},
      {"a whole request whatever its address did", U{"A", "A", "B"},
       H{{1, "A", true}, {2, "honest", false}, {3, "B", true}}, "D", WaitingLimit::Id{2}},
      {"what an address did a minute ago is forgotten", U{"A", "A"},
       H{{1, "honest", false}, {2, "A", false}, {3, "B", false}}, "D", WaitingLimit::Id{1}, 60000},
  };
  for (const Case& c : cases) {
    WaitingLimit w(1, 3);
    WaitingLimit::Id earlier = 1000;
    for (const std::string& address : c.unfinished) {
      ASSERT_TRUE(w.take(earlier, address, 0).taken) << c.what;
      w.give_back(earlier++, 0);  // left by its client before its body was whole
    }
    for (const Held& h : c.held) {
      ASSERT_TRUE(w.take(h.id, h.address, c.now).taken) << c.what;
      if (h.whole) w.whole(h.id);
    }
    const WaitingLimit::Verdict v = w.take(100, c.newcomer, c.now);
    EXPECT_EQ(v.taken, c.displaced.has_value()) << c.what;
    EXPECT_EQ(v.displaced, c.displaced) << c.what;
    EXPECT_EQ(w.taken(), 3u) << c.what;
  }
  // A place given back is taken without displacing anyone; a displaced
  // request counts against its address.
  WaitingLimit w(1, 2);
  EXPECT_TRUE(w.take(1, "A", 0).taken);
  EXPECT_TRUE(w.take(2, "B", 0).taken);
  w.give_back(1, 0);
  const WaitingLimit::Verdict v = w.take(3, "C", 0);
  EXPECT_TRUE(v.taken);
  EXPECT_FALSE(v.displaced);
  EXPECT_EQ(w.unfinished_from("A", 0), 1u);
  EXPECT_FALSE(w.take(4, "B", 0).taken);  // B still holds its own
  EXPECT_EQ(w.take(5, "A", 0).displaced, std::optional<WaitingLimit::Id>(2));
  EXPECT_EQ(w.unfinished_from("B", 0), 1u);
  w.whole(5);
  w.give_back(5, 0);  // answered: counts for nothing
  EXPECT_EQ(w.unfinished_from("A", 0), 1u);
}

TEST(Admission, FullListenerEvictsTheOldestHeadAmongEqualsAndAHostHoldingMoreThanABrowserFirst) {
  struct Open {
    ConnectionAdmission::Id id;
    std::string address;
    bool past_head;
  };
  struct Case {
    const char* what;
    std::vector<Open> open;  // in arrival order
    std::string newcomer;
    std::optional<ConnectionAdmission::Id> evicted;  // none: refused
  };
  auto many = [](const std::string& address, ConnectionAdmission::Id from, int n) {
    std::vector<Open> out;
    for (int i = 0; i < n; ++i) out.push_back({from + static_cast<ConnectionAdmission::Id>(i), address, false});
    return out;
  };
  auto join = [](std::vector<Open> a, const std::vector<Open>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing to anyone's name: the oldest in its head, however many its address holds",
       {{1, "honest", false}, {2, "A", false}, {3, "A", false}, {4, "B", false}}, "C", 1},
      {"connections past their heads do not give way",
       {{1, "A", true}, {2, "A", true}, {3, "A", false}, {4, "B", false}, {5, "B", false}}, "C", 3},
      {"past their heads, nobody gives way",
       {{1, "A", true}, {2, "B", true}, {3, "A", true}, {4, "B", true}, {5, "C", true}}, "D", std::nullopt},
      {"six in their heads from one address weigh nothing more",
       join({{1, "honest", false}}, many("browser", 2, 6)), "C", 1},
      {"a seventh does: that address's oldest goes",
       join({{1, "honest", false}}, many("host", 2, 7)), "C", 2},
  };
  for (const Case& c : cases) {
    ConnectionAdmission a(c.open.size(), 8);
    for (const Open& o : c.open) {
      ASSERT_TRUE(a.arrive(o.id, o.address, 0).admitted) << c.what;
      if (o.past_head) a.head_read(o.id);
    }
    const auto v = a.arrive(100, c.newcomer, 0);
    EXPECT_EQ(v.admitted, c.evicted.has_value()) << c.what;
    EXPECT_EQ(v.evicted, c.evicted) << c.what;
    EXPECT_EQ(a.open(), c.open.size()) << c.what;
  }
}

TEST(Admission, HostOpeningConnectionsItNeverFinishesLosesItsOwn) {
  // Eight places; an honest client sends its head slowly while another host
  // keeps opening connections: each newcomer of that host takes the place
  // of one of its own.
  ConnectionAdmission a(8, 8);
  ASSERT_TRUE(a.arrive(1, "honest", 0).admitted);
  ConnectionAdmission::Id next = 2;
  for (; next <= 8; ++next) ASSERT_TRUE(a.arrive(next, "storm", 0).admitted);
  for (int i = 0; i < 100; ++i, ++next) {
    const auto v = a.arrive(next, "storm", 0);
    ASSERT_TRUE(v.admitted);
    ASSERT_TRUE(v.evicted);
    EXPECT_NE(*v.evicted, 1u);
  }
  EXPECT_EQ(a.open_from("honest"), 1u);
  a.head_read(1);
  EXPECT_EQ(a.in_head(), 7u);
}

// What an address did before, one connection at a time.
enum class Past {
  Headless,      // closed by its client before any head
  Answered,      // sent a head without a credential, answered, gone
  Credentialed,  // sent a head with a right credential
  Displaced,     // still in its head when the full listener admitted another
  HeldASecond,   // held its place a second without a head, then closed by its client
};

// Plays `times` past connections of `address` of one kind on `a` (empty,
// at least two places) at time 0; the ids from `next` on.
void play(ConnectionAdmission& a, std::size_t places, const std::string& address, Past kind, int times,
          ConnectionAdmission::Id& next) {
  for (int i = 0; i < times; ++i) {
    if (kind == Past::Displaced) {
      // The other places taken by requests under way, so that the
      // address's connection, alone in its head, gives way to a newcomer.
      std::vector<ConnectionAdmission::Id> others;
      for (std::size_t k = 0; k + 1 < places; ++k) {
        ASSERT_TRUE(a.arrive(next, "busy" + std::to_string(k), 0).admitted);
        a.head_read(next);
        others.push_back(next++);
      }
      const ConnectionAdmission::Id mine = next++;
      ASSERT_TRUE(a.arrive(mine, address, 0).admitted);
      const auto v = a.arrive(next, "busy-newcomer", 0);
      ASSERT_EQ(v.evicted, mine);
      a.head_read(next);
      others.push_back(next++);
      a.left(mine, 0);  // its close, seen later, is no second end
      for (const auto id : others) a.left(id, 0);
      continue;
    }
    const ConnectionAdmission::Id id = next++;
    ASSERT_TRUE(a.arrive(id, address, 0).admitted);
    if (kind == Past::HeldASecond) {
      a.left(id, 1000);
      continue;
    }
    if (kind != Past::Headless) a.head_read(id);
    if (kind == Past::Credentialed) {
      a.credentialed(id);
      a.credentialed(id);  // twice changes nothing
    }
    a.left(id, 0);
  }
}

TEST(Admission, FullListenerEvictsByWhatTheAddressDid) {
  struct Open {
    ConnectionAdmission::Id id;
    std::string address;
    enum { Head, Request, Answered } state = Head;
    std::int64_t at = -1;  // when it connected; none: at the case's time
  };
  struct Before {
    std::string address;
    Past kind;
    int times;
  };
  struct Case {
    const char* what;
    std::vector<Before> before;  // at time 0
    std::int64_t now;
    std::vector<Open> open;  // in arrival order
    std::string newcomer;
    std::optional<ConnectionAdmission::Id> evicted;  // none: refused
  };
  const auto headless = Past::Headless, answered = Past::Answered, credentialed = Past::Credentialed,
             displaced = Past::Displaced, held = Past::HeldASecond;
  const std::vector<Case> cases = {
      {"a tie at one connection: the address whose connections ended without a head",
       {{"B", headless, 1}, {"C", headless, 3}}, 1, {{1, "honest"}, {2, "B"}, {3, "C"}, {4, "D"}}, "E", 3},
      {"...the oldest among those that did as much",
       {{"B", headless, 2}, {"C", headless, 2}}, 1, {{1, "honest"}, {2, "C"}, {3, "B"}, {4, "D"}}, "E", 2},
      {"...and only within the recent period",
       {{"B", headless, 5}}, 60000, {{1, "A"}, {2, "B"}, {3, "C"}}, "D", 1},
      {"a connection in its head weighs what it holds while it holds it",
       {{"C", answered, 30}}, 1000, {{1, "A"}, {2, "B", Open::Head, 0}, {3, "C"}}, "D", 2},
      {"...so connections held in their heads from one address come first as they hold them",
       {{"C", answered, 30}}, 1000, {{1, "A"}, {2, "B", Open::Head, 600}, {3, "B", Open::Head, 600}, {4, "C"}}, "D", 2},
      {"a browser's connections opened at once weigh what they hold, not how many they are",
       {{"C", answered, 20}}, 200, {{1, "browser", Open::Head, 0}, {2, "browser", Open::Head, 0}, {3, "C"}}, "D", 3},
      {"an answered connection gives way before any head",
       {{"B", headless, 9}}, 1, {{1, "A"}, {2, "B"}, {3, "C", Open::Answered}}, "D", 3},
      {"a connection past its head never gives way",
       {{"A", headless, 9}}, 1, {{1, "A", Open::Request}, {2, "B", Open::Request}}, "C", std::nullopt},
      {"connections that finish their heads without a credential count too",
       {{"B", answered, 3}}, 1, {{1, "honest"}, {2, "B"}, {3, "C"}}, "D", 2},
      {"...more than the ones the listener displaced",
       {{"honest", displaced, 3}, {"B", answered, 4}}, 1, {{1, "honest"}, {2, "B"}, {3, "C"}}, "D", 2},
      {"...and each ended without a head by its client counts once more",
       {{"B", headless, 2}, {"C", answered, 3}}, 1, {{1, "C"}, {2, "B"}, {3, "A"}}, "D", 2},
      {"a connection held a second without a head weighs like forty openings",
       {{"B", held, 1}, {"C", answered, 40}}, 1000, {{1, "C"}, {2, "B"}, {3, "A"}}, "D", 2},
      {"a browser's page and uploads with the token weigh nothing",
       {{"browser", credentialed, 12}, {"B", answered, 1}}, 1, {{1, "browser"}, {2, "B"}, {3, "C"}}, "D", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionAdmission a(c.open.size(), 8);
    ConnectionAdmission::Id past = 1000;
    for (const Before& b : c.before) {
      const std::size_t had = a.record_of(b.address, 1000);
      play(a, c.open.size(), b.address, b.kind, b.times, past);
      // An opening counts once, an end without a head by the client's doing
      // once more, a credential takes its opening back.
      // A second held without a head weighs forty more.
      const int weight = b.kind == Past::Headless      ? 2
                         : b.kind == Past::HeldASecond ? 42
                         : b.kind == Past::Credentialed ? 0
                                                        : 1;
      EXPECT_EQ(a.record_of(b.address, 1000), had + static_cast<std::size_t>(weight * b.times));
    }
    ASSERT_EQ(a.open(), 0u);
    for (const Open& o : c.open) {
      ASSERT_TRUE(a.arrive(o.id, o.address, o.at < 0 ? c.now : o.at).admitted);
      if (o.state != Open::Head) a.head_read(o.id);
      if (o.state == Open::Answered) a.answered(o.id);
    }
    const auto v = a.arrive(100, c.newcomer, c.now);
    EXPECT_EQ(v.admitted, c.evicted.has_value());
    EXPECT_EQ(v.evicted, c.evicted);
  }
}

TEST(Admission, StreamsThatFinishTheirHeadsAtOnceOnFreshAddressesDoNotDisplaceALateHead) {
  // 64 places and 64 streams, each connecting, sending its head 15 to 30 ms
  // later, answered and gone at once, connecting again; a stream displaced
  // retires its address for a minute and goes on from a fresh one of 190.
  // Beside them a client tries ten times, a tenth of a second after its
  // last try ended, each head late by its pace. Each stream the listener
  // displaces starts a chain (its fresh address comes back and displaces
  // another) that sweeps out every address with a longer record than the
  // fresh ones, until the spare addresses run out: a client may lose one
  // try to that, not more.
  for (const std::int64_t pace : {50, 200, 1000}) {
    SCOPED_TRACE("head after " + std::to_string(pace) + " ms");
    ConnectionAdmission a(64, 8);
    struct Stream {
      std::string address;  // empty: waiting for a fresh one
      ConnectionAdmission::Id id = 0;
      std::int64_t head_at = 0;
    };
    std::vector<Stream> streams(64);
    std::deque<std::pair<std::string, std::int64_t>> fresh;  // usable from
    for (int i = 0; i < 190; ++i) fresh.push_back({"10.0.0." + std::to_string(i), 0});
    std::map<ConnectionAdmission::Id, std::size_t> stream_of;
    ConnectionAdmission::Id next = 1;
    ConnectionAdmission::Id honest = 0;
    std::int64_t honest_head_at = 0;
    std::int64_t next_try = 2000;  // the streams at full strength first
    int tries = 0, served = 0;
    auto arrive = [&](const std::string& address, std::int64_t now) {
      const ConnectionAdmission::Id id = next++;
      const auto v = a.arrive(id, address, now);
      if (v.evicted && *v.evicted == honest) {
        next_try = now + 100;
        honest = 0;
      } else if (v.evicted) {
        Stream& s = streams[stream_of.at(*v.evicted)];
        fresh.push_back({s.address, now + 60000});
        s.address.clear();
        s.id = 0;
      }
      return v.admitted ? id : 0;
    };
    for (std::int64_t now = 0; tries < 10 || honest != 0; ++now) {
      for (std::size_t i = 0; i < streams.size(); ++i) {
        Stream& s = streams[i];
        if (s.id != 0 && now >= s.head_at) {
          a.head_read(s.id);
          a.left(s.id, now);  // answered and gone
          s.id = 0;
        }
        if (s.address.empty() && !fresh.empty() && fresh.front().second <= now) {
          s.address = fresh.front().first;
          fresh.pop_front();
        }
        if (s.id == 0 && !s.address.empty()) {
          s.id = arrive(s.address, now);
          stream_of[s.id] = i;
          s.head_at = now + 15 + static_cast<std::int64_t>((next * 7) % 16);
        }
      }
      if (honest != 0 && now >= honest_head_at) {
        a.head_read(honest);
        a.left(honest, now);
        honest = 0;
        ++served;
        next_try = now + 100;
      } else if (honest == 0 && now >= next_try && tries < 10) {
        honest = arrive("honest", now);
        honest_head_at = now + pace;
        ++tries;
      }
    }
    EXPECT_GE(served, 9);
  }
}

// `count` addresses ("known0", ...), each answered once at time 0 and then
// holding a connection in its head from `at`; the ids from `next` on.
void hold_heads_of_answered_addresses(ConnectionAdmission& a, int count, ConnectionAdmission::Id& next,
                                      std::int64_t at) {
  for (int i = 0; i < count; ++i) {
    const std::string known = "known" + std::to_string(i);
    ASSERT_TRUE(a.arrive(next, known, 0).admitted);
    a.head_read(next);
    a.left(next++, 0);
    ASSERT_TRUE(a.arrive(next++, known, at).admitted);
  }
}

TEST(Admission, NewcomersWithNothingToTheirNameDisplaceAtMostFourASecondInAll) {
  // Eight places held by connections in their heads from addresses whose
  // earlier requests were answered.
  ConnectionAdmission a(8, 8);
  ConnectionAdmission::Id next = 1;
  ASSERT_NO_FATAL_FAILURE(hold_heads_of_answered_addresses(a, 8, next, 100));
  // Ten newcomers from fresh addresses at once: four displace one each, the
  // others find the listener full.
  std::vector<ConnectionAdmission::Id> admitted;
  for (int i = 0; i < 10; ++i) {
    const auto v = a.arrive(next, "fresh" + std::to_string(i), 200);
    EXPECT_EQ(v.admitted, v.evicted.has_value());
    if (v.admitted) admitted.push_back(next);
    ++next;
  }
  EXPECT_EQ(admitted.size(), 4u);
  // A connection already answered still gives way to one of them.
  a.head_read(admitted[0]);
  a.answered(admitted[0]);
  const auto answered_place = a.arrive(next++, "fresh10", 300);
  EXPECT_TRUE(answered_place.admitted);
  EXPECT_EQ(answered_place.evicted, admitted[0]);
  // An address whose opening was counted is no newcomer any more, nor is
  // one that holds a connection: each displaces as any other.
  const auto again = a.arrive(next++, "fresh6", 400);
  EXPECT_TRUE(again.admitted && again.evicted);
  const auto second = a.arrive(next++, "fresh1", 400);
  EXPECT_TRUE(second.admitted && second.evicted);
  // A second later the budget is there again.
  const auto later = a.arrive(next++, "fresh20", 1200);
  EXPECT_TRUE(later.admitted && later.evicted);
  EXPECT_EQ(a.open(), 8u);
}

TEST(Admission, PastTheStrangersBudgetAHostHoldingMoreThanABrowserStillGivesWay) {
  // Sixteen places: nine addresses with a record, each in its head, and a
  // host holding seven.
  ConnectionAdmission a(16, 8);
  ConnectionAdmission::Id next = 1;
  ASSERT_NO_FATAL_FAILURE(hold_heads_of_answered_addresses(a, 9, next, 0));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(a.arrive(next++, "hoarder", 0).admitted);
  // Four newcomers spend the budget; the fifth takes the host's place, the
  // sixth finds none it may take.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.arrive(next++, "fresh" + std::to_string(i), 0).admitted);
  EXPECT_EQ(a.open_from("hoarder"), 7u);
  const auto fifth = a.arrive(next++, "fresh4", 0);
  EXPECT_TRUE(fifth.admitted && fifth.evicted);
  EXPECT_EQ(a.open_from("hoarder"), 6u);
  EXPECT_FALSE(a.arrive(next++, "fresh5", 0).admitted);
}

TEST(Admission, ManyAddressesOfOneConnectionEachThatKeepReconnectingLoseTheirOwn) {
  // 64 places, 120 addresses with one connection each that never send a
  // head and connect again whenever they are displaced; an honest client
  // comes among them again and again, over 50 s, and sends its head a
  // second late.
  ConnectionAdmission a(64, 8);
  std::int64_t now = 0;
  ConnectionAdmission::Id next = 1;
  std::vector<std::string> storm;
  for (int i = 0; i < 120; ++i) storm.push_back("10.0.0." + std::to_string(i));
  std::vector<std::string> waiting = storm;  // addresses to connect next, in order
  std::map<ConnectionAdmission::Id, std::string> owner;
  auto churn = [&](int arrivals) {
    for (int i = 0; i < arrivals; ++i, now += 10) {
      const std::string address = waiting.front();
      waiting.erase(waiting.begin());
      const auto v = a.arrive(next, address, now);
      owner[next++] = address;
      if (!v.admitted) waiting.push_back(address);
      if (v.evicted) waiting.push_back(owner.at(*v.evicted));
    }
  };
  churn(500);
  for (int i = 0; i < 25; ++i) {
    const ConnectionAdmission::Id honest = next++;
    owner[honest] = "honest";
    ASSERT_TRUE(a.arrive(honest, "honest", now).admitted) << "try " << i;
    churn(100);  // a second, more than the places
    ASSERT_EQ(a.open_from("honest"), 1u) << "try " << i;
    a.head_read(honest);
    EXPECT_EQ(a.in_head(), 63u);
    a.left(honest, now);
    churn(100);
  }
}

TEST(Admission, TheRightTokenIsNeverLockedOutAndWrongTokensCountForTheirAddressOnly) {
  struct Failure {
    std::string address;
    Credential which;
  };
  struct Case {
    const char* what;
    std::vector<Failure> failures;  // all at time 0
    std::string address;            // asks at time 1
    bool right_token;
    bool locked;
  };
  auto times = [](int n, const std::string& address, Credential which) {
    return std::vector<Failure>(static_cast<std::size_t>(n), Failure{address, which});
  };
  auto join = [](std::vector<std::vector<Failure>> parts) {
    std::vector<Failure> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto p = Credential::Pin;
  const auto t = Credential::Token;
  const auto six_by_six = join({times(6, "A", p), times(6, "B", p), times(6, "C", p),
                                times(6, "D", p), times(6, "E", p), times(6, "F", p)});
  const auto tokens_everywhere = join({times(4, "A", t), times(4, "B", t), times(4, "C", t),
                                       times(4, "D", t), times(4, "E", t), times(4, "F", t)});
  const std::vector<Case> cases = {
      {"PINs lock their address", times(5, "A", p), "A", false, true},
      {"...but not the token holder there", times(5, "A", p), "A", true, false},
      {"PINs from many addresses lock every address", six_by_six, "G", false, true},
      {"...but not the token holder anywhere", six_by_six, "G", true, false},
      {"...nor at a locked address", six_by_six, "A", true, false},
      {"wrong tokens lock their address", times(5, "A", t), "A", false, true},
      {"...and only it", times(5, "A", t), "B", false, false},
      {"wrong tokens from many addresses lock no other", tokens_everywhere, "G", false, false},
      {"...and none of them on their own", tokens_everywhere, "A", false, false},
      {"both kinds add up for their address", join({times(3, "A", t), times(2, "A", p)}), "A", false, true},
  };
  for (const Case& c : cases) {
    AttemptLimiter l(5, 20, 1000);
    for (const Failure& f : c.failures) l.failed(f.address, 0, f.which);
    EXPECT_EQ(l.locked(c.address, 1, c.right_token), c.locked) << c.what;
  }
}

TEST(Admission, AddressCooldownHoldsForItsPeriod) {
  AddressCooldown c(60000);
  EXPECT_FALSE(c.held("A", 0));
  c.hold("A", 1000);
  EXPECT_TRUE(c.held("A", 1000));
  EXPECT_FALSE(c.held("B", 1000));
  EXPECT_TRUE(c.held("A", 60999));
  EXPECT_FALSE(c.held("A", 61000));
  EXPECT_EQ(c.size(), 0u);  // forgotten once over
  // Held again: the period starts again.
  c.hold("A", 70000);
  c.hold("B", 100000);
  c.hold("A", 110000);
  EXPECT_FALSE(c.held("B", 160000));
  EXPECT_TRUE(c.held("A", 169999));
  EXPECT_FALSE(c.held("A", 170000));
}

}  // namespace
}  // namespace kavri::app_net
