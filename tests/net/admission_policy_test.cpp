// The endpoint's admission choices alone: which new incoming handshake gets
// state, a Retry or nothing, and whom it replaces; and which connection lets
// go of request bytes when the endpoint holds too many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/admission.h"

namespace kavri::net::admission {
namespace {

using Stage = Place::Stage;
using Action = Verdict::Action;
using Cause = Verdict::Cause;

// Three distinct remote addresses, written as plain numbers.
constexpr std::uint32_t A = 1, B = 2, C = 3;

// Places default to proved, so only handshakes need the flag spelled out; seq orders places by
// age, lower meaning older, which the eviction cases rely on when they name the oldest victim.
Place at(std::uint64_t seq, std::uint32_t ip, Stage stage, bool proved = true) {
  return Place{seq, ip, stage, proved};
}
// Unlike at(), a handshake defaults to unproved, so a proved handshake must say so, as in
// handshake(3, C, true).
Place handshake(std::uint64_t seq, std::uint32_t ip, bool proved = false) {
  return at(seq, ip, Stage::handshaking, proved);
}

// Small limits: a table of 4, 3 places per address, a Retry beyond 2
// unproved handshakes of one address or 3 handshakes in all.
constexpr Limits kSmall{4, 3, 3, 2};

// Defaults to no victim with Cause::table; the cause is only compared when a victim is named (see
// the loop in NewIncomingHandshakes), so a bare admitted() checks just the action and the absent
// eviction.
Verdict admitted(std::optional<std::uint64_t> evict = std::nullopt, Cause cause = Cause::table) {
  return Verdict{Action::admit, evict, cause};
}
// Neither Retry nor refusal names a victim, so their cause is never compared.
const Verdict kRetry{Action::retry, std::nullopt, Cause::table};
const Verdict kRefused{Action::refuse, std::nullopt, Cause::table};

// One row of the table-driven test: the current places, the newcomer's address and whether it
// proved it, and the verdict expected under kSmall.
struct Case {
  std::string name;
  std::vector<Place> table;
  Arrival arrival;
  Verdict expected;
};

// Worked case, the last row: A holds places 2, 3 and 4, its limit of 3, so a proved newcomer
// evicts A's oldest unproved handshake (seq 2); that one eviction also frees the full table of 4,
// hence Cause::address and no second victim.
TEST(AdmissionPolicy, NewIncomingHandshakes) {
  const std::vector<Case> cases = {
      {"an empty table admits", {}, {A, false}, admitted()},
      {"an unproved handshake of the address is below the limit", {handshake(1, A)}, {A, false}, admitted()},
      {"two unproved handshakes of the address: prove it first",
       {handshake(1, A), handshake(2, A)}, {A, false}, kRetry},
      {"two unproved handshakes of the address: a proved newcomer is admitted",
       {handshake(1, A), handshake(2, A)}, {A, true}, admitted()},
      {"another address's handshakes do not count", {handshake(1, B), handshake(2, B)}, {A, false}, admitted()},
      {"three handshakes in all: prove it first",
       {handshake(1, B), handshake(2, C), handshake(3, C, true)}, {A, false}, kRetry},
      {"the address's places all proved: refused",
       {at(1, A, Stage::logged_in), at(2, A, Stage::waiting), handshake(3, A, true)}, {A, true}, kRefused},
      {"the address's places taken, one unproved: an unproved newcomer must prove it",
       {at(1, A, Stage::logged_in), at(2, A, Stage::waiting), handshake(3, A)}, {A, false}, kRetry},
      {"the address's places taken: a proved newcomer replaces its oldest unproved handshake",
       {handshake(1, A), at(2, A, Stage::waiting), handshake(3, A)}, {A, true}, admitted(1, Cause::address)},
      {"a lingering connection holds no place of its address",
       {at(1, A, Stage::lingering), at(2, A, Stage::waiting), at(3, A, Stage::logged_in)}, {A, true}, admitted()},
      {"outgoing connections hold no place of their address",
       {at(1, A, Stage::dialled), at(2, A, Stage::dialled), at(3, A, Stage::dialled)}, {A, false}, admitted()},
      {"a full table: a lingering connection goes first",
       {handshake(1, B), at(2, C, Stage::lingering), at(3, C, Stage::lingering), at(4, B, Stage::waiting)},
       {A, true}, admitted(2)},
      {"a full table: an unproved newcomer replaces the oldest handshake",
       {at(1, B, Stage::waiting), handshake(2, C, true), handshake(3, B), at(4, C, Stage::logged_in)},
       {A, false}, admitted(2)},
      {"a full table: a proved newcomer replaces the oldest that has not logged in",
       {at(1, B, Stage::logged_in), at(2, B, Stage::waiting), handshake(3, C), at(4, C, Stage::waiting)},
       {A, true}, admitted(2)},
      {"a full table without handshakes: an unproved newcomer must prove its address",
       {at(1, B, Stage::waiting), at(2, B, Stage::logged_in), at(3, C, Stage::waiting), at(4, C, Stage::dialled)},
       {A, false}, kRetry},
      {"a full table without handshakes: a proved newcomer replaces the oldest waiting for its login",
       {at(1, B, Stage::logged_in), at(2, C, Stage::waiting), at(3, B, Stage::waiting), at(4, C, Stage::dialled)},
       {A, true}, admitted(2)},
      {"a table full of logged-in and outgoing connections refuses",
       {at(1, B, Stage::logged_in), at(2, B, Stage::dialled), at(3, C, Stage::logged_in), at(4, C, Stage::logged_in)},
       {A, true}, kRefused},
      {"a table full of logged-in and outgoing connections refuses unproved newcomers too",
       {at(1, B, Stage::logged_in), at(2, B, Stage::dialled), at(3, C, Stage::logged_in), at(4, C, Stage::logged_in)},
       {A, false}, kRefused},
      {"the address's victim also frees the table",
       {handshake(1, B), handshake(2, A), at(3, A, Stage::waiting), at(4, A, Stage::logged_in)},
       {A, true}, admitted(2, Cause::address)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = admit(c.table, c.arrival, kSmall);
    // Enums are compared as ints so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(v.action), static_cast<int>(c.expected.action));
    EXPECT_EQ(v.evict, c.expected.evict);
    // A cause is only meaningful when someone is evicted, so it is checked only then.
    if (v.evict) {
      EXPECT_EQ(static_cast<int>(v.cause), static_cast<int>(c.expected.cause));
    }
  }
}

// With the default limits a table of 1024 waiting places, proved but never logged in, still lets a
// proved newcomer in by evicting the oldest, while an unproved one gets a Retry.
TEST(AdmissionPolicy, TheDefaultsLetAProvedNewcomerIntoATableFullOfPeersThatNeverLoggedIn) {
  // 16 addresses with 64 completed handshakes each, none logged in.
  std::vector<Place> table;
  for (std::uint32_t ip = 10; ip < 26; ++ip) {
    // Sequence numbers run 1 to 1024 in push order, so seq 1 is the first place of address 10, the
    // oldest in the table.
    for (int k = 0; k < 64; ++k) table.push_back(at(table.size() + 1, ip, Stage::waiting));
  }
  const Limits defaults;
  // The table must be exactly full under the defaults, or the eviction below would not be needed.
  ASSERT_EQ(table.size(), defaults.max_connections);
  // A lies outside addresses 10 to 25, so no place in the table counts against its per-address
  // share.
  EXPECT_EQ(admit(table, {A, false}, defaults), kRetry);
  EXPECT_EQ(admit(table, {A, true}, defaults), admitted(1));
}

// held_victim returns an index into the connections: a peer that has not logged in is preferred
// over one that has, then the most bytes held, then the first of equals; nullopt when nobody holds
// any bytes.
TEST(AdmissionPolicy, HeldBytesVictim) {
  struct HeldCase {
    std::string name;
    // Each Holding reads as {bytes held, peer logged in}, as the cases use it.
    std::vector<Holding> conns;
    std::optional<std::size_t> expected;
  };
  const std::vector<HeldCase> cases = {
      {"nobody", {}, std::nullopt},
      {"nobody holds anything", {{0, false}, {0, true}}, std::nullopt},
      {"the one that holds most", {{10, false}, {30, false}, {20, false}}, 1},
      {"a peer that has not logged in before one that has", {{100, true}, {1, false}, {50, true}}, 1},
      {"the most among those that have not logged in", {{100, true}, {5, false}, {7, false}}, 2},
      {"among logged-in peers only, the most", {{0, false}, {3, true}, {9, true}}, 2},
      {"the first of equals", {{8, false}, {8, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held_victim(c.conns), c.expected);
  }
}

}  // namespace
}  // namespace kavri::net::admission
