#include "engine/net/admission.h"

namespace kavri::net::admission {

namespace {

using Stage = Place::Stage;

bool incoming_alive(Stage s) {
  return s == Stage::handshaking || s == Stage::waiting || s == Stage::logged_in;
}

// Keeps the older of `best` and `p`.
void keep_oldest(const Place*& best, const Place& p) {
  if (!best || p.seq < best->seq) best = &p;
}

}  // namespace

Verdict admit(std::span<const Place> table, const Arrival& arrival, const Limits& limits) {
  // What the arrival's address holds, and who could give way in a full
  // table.
  std::size_t proved = 0, proving = 0, handshakes = 0;
  const Place* oldest_proving = nullptr;  // of the arrival's address
  const Place* lingering = nullptr;
  const Place* oldest_handshake = nullptr;
  const Place* oldest_waiting = nullptr;
  const Place* oldest_not_logged_in = nullptr;
  for (const Place& p : table) {
    if (p.stage == Stage::lingering) keep_oldest(lingering, p);
    if (p.stage == Stage::handshaking) {
      ++handshakes;
      keep_oldest(oldest_handshake, p);
      keep_oldest(oldest_not_logged_in, p);
    }
    if (p.stage == Stage::waiting) {
      keep_oldest(oldest_waiting, p);
      keep_oldest(oldest_not_logged_in, p);
    }
    if (p.ip != arrival.ip || !incoming_alive(p.stage)) continue;
    if (p.address_proved) {
      ++proved;
    } else {
      ++proving;
      keep_oldest(oldest_proving, p);
    }
  }

  Verdict v;
  if (proved >= limits.max_per_address) return v;  // refused
  const bool address_full = proved + proving >= limits.max_per_address;
  if (!arrival.address_proved && (address_full || proving >= limits.max_unproved_per_address ||
                                  handshakes >= limits.retry_from)) {
    v.action = Verdict::Action::retry;
    return v;
  }
  if (address_full) {
    // One that proved the address takes the place of one still proving it
    // (which also frees a place in the table).
    v.action = Verdict::Action::admit;
    v.evict = oldest_proving->seq;
    v.cause = Verdict::Cause::address;
    return v;
  }
  v.action = Verdict::Action::admit;
  if (table.size() < limits.max_connections) return v;
  if (lingering) {
    v.evict = lingering->seq;
  } else if (arrival.address_proved && oldest_not_logged_in) {
    v.evict = oldest_not_logged_in->seq;
  } else if (oldest_handshake) {
    v.evict = oldest_handshake->seq;
  } else if (oldest_waiting) {
    // Only a newcomer that proved its address takes the place of a peer
    // that completed its handshake: this one is asked to prove it first.
    v.action = Verdict::Action::retry;
  } else {
    v.action = Verdict::Action::refuse;  // full of logged-in and outgoing connections
  }
  return v;
}

std::optional<std::size_t> held_victim(std::span<const Holding> conns) {
  std::optional<std::size_t> most;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const Holding& o = conns[i];
    if (o.held == 0) continue;
    if (!most) {
      most = i;
      continue;
    }
    const Holding& m = conns[*most];
    if ((m.logged_in && !o.logged_in) || (m.logged_in == o.logged_in && o.held > m.held)) most = i;
  }
  return most;
}

}  // namespace kavri::net::admission
