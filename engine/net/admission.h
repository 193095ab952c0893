#pragma once
// The endpoint's choices about its connections, kept apart from packets and
// ngtcp2 so that tests drive them alone: whether a new incoming handshake
// gets state, a Retry or nothing, and which connection gives way to it;
// and which connection lets go of request bytes when the endpoint holds too
// many. Each sees only what the endpoint knows (address, stage, order,
// bytes) and answers; the endpoint acts on the answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavri::net::admission {

// One connection of the endpoint.
struct Place {
  enum class Stage {
    dialled,      // outgoing: counts in the table only, never gives way
    lingering,    // closed, waiting out its closing period: holds no place
    handshaking,  // incoming, handshake running
    waiting,      // incoming, handshake done, the peer has not logged in
    logged_in,    // incoming, the peer logged in: never gives way
  };
  std::uint64_t seq = 0;  // order of arrival: smaller is older
  std::uint32_t ip = 0;   // remote IPv4 address (only compared)
  Stage stage = Stage::handshaking;
  // The peer proved it receives packets at `ip`: its handshake completed,
  // or its first Initial carried a valid Retry token.
  bool address_proved = false;
};

struct Limits {
  std::size_t max_connections = 1024;
  // New Initials without a token get a Retry while at least this many
  // incoming handshakes run.
  std::size_t retry_from = 256;
  std::size_t max_per_address = 64;
  // New Initials without a token get a Retry while their address has this
  // many handshakes in progress that have not proved it.
  std::size_t max_unproved_per_address = 8;
};

// The first Initial of a connection the endpoint does not know.
struct Arrival {
  std::uint32_t ip = 0;
  bool address_proved = false;  // it carries a valid Retry token of ours
};

struct Verdict {
  enum class Action { admit, retry, refuse };
  Action action = Action::refuse;
  // Admitted in place of the connection with this `seq`. The endpoint lets
  // it go only once the newcomer's state exists: a newcomer that is
  // dropped after all costs nobody a place.
  std::optional<std::uint64_t> evict;
  // Why it goes: it was still proving the address that the newcomer
  // proved, or the table is full.
  enum class Cause { address, table };
  Cause cause = Cause::table;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Decides about `arrival` given every connection of the endpoint:
//   - an address holds at most max_per_address places; only connections
//     that proved it hold one for good: one still proving it gives its place
//     to a newcomer that proved it;
//   - a newcomer that has not proved its address gets a Retry (which costs
//     no state) whenever it would take a place from someone, while its
//     address already has max_unproved_per_address unproved handshakes, or
//     while retry_from handshakes run;
//   - with the table full, the newcomer takes the place of a lingering
//     connection; else one that proved its address takes the place of the
//     oldest connection whose peer has not logged in (handshake running or
//     done), one that has not that of the oldest incoming handshake, or it
//     gets a Retry when only completed handshakes could give way. Logged-in
//     and outgoing connections never give way.
Verdict admit(std::span<const Place> table, const Arrival& arrival, const Limits& limits);

// What one connection holds of its peer's request bytes.
struct Holding {
  std::size_t held = 0;
  bool logged_in = false;
};

// Which connection stops some of its streams when the endpoint holds more
// than it may: among those that hold anything, peers that have not logged
// in before those that have, then the one that holds most (the first of
// equals). Nothing when nobody holds anything.
std::optional<std::size_t> held_victim(std::span<const Holding> conns);

}  // namespace kavri::net::admission
