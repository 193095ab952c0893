#include "app/net/http/admission.h"

#include <algorithm>
#include <string_view>

namespace kavri::app_net {

namespace {
// A connection that holds its place without a head weighs one more opening
// for each this many milliseconds it holds it: an address that keeps one
// connection open for a second stands like one that opened forty.
constexpr std::int64_t kHeldPerOpening = 25;
constexpr std::size_t kHeldMost = 1000;
// Connections an address holds in their heads that weigh nothing more
// than what they hold: as many as a browser opens to one host at once.
constexpr std::size_t kOpenAtOnce = 6;
// Newcomers from addresses with nothing to their name that may displace a
// connection in its head within a period, from all such addresses together.
constexpr std::size_t kStrangersPerPeriod = 4;
constexpr std::int64_t kStrangerPeriod = 1000;

std::size_t held_weight(std::int64_t opened_at, std::int64_t now) {
  const std::int64_t held = std::max<std::int64_t>(now - opened_at, 0);
  return std::min(static_cast<std::size_t>(held / kHeldPerOpening), kHeldMost);
}
}  // namespace

RecentTally::RecentTally(std::int64_t period_ms)
    : period_(period_ms), slice_(std::max<std::int64_t>(period_ms / static_cast<std::int64_t>(kSlices), 1)) {}

void RecentTally::advance(Counts& c, std::int64_t now) const {
  const std::int64_t slice = slice_of(now);
  if (slice <= c.newest) return;
  const std::int64_t emptied = std::min<std::int64_t>(slice - c.newest, kSlices);
  for (std::int64_t k = 1; k <= emptied; ++k) {
    std::size_t& n = c.slices[static_cast<std::size_t>((c.newest + k) % static_cast<std::int64_t>(kSlices))];
    c.sum -= n;
    n = 0;
  }
  c.newest = slice;
}

void RecentTally::add(const std::string& key, std::int64_t now, std::size_t weight) {
  expire(now);
  Counts& c = counts_[key];
  advance(c, now);
  // A clock that stepped back files the mark under the newest slice.
  c.slices[static_cast<std::size_t>(c.newest % static_cast<std::int64_t>(kSlices))] += weight;
  c.sum += weight;
  c.last_added = std::max(c.last_added, now);
}

std::size_t RecentTally::of(const std::string& key, std::int64_t now) {
  const auto it = counts_.find(key);
  if (it == counts_.end()) return 0;
  advance(it->second, now);
  return it->second.sum;
}

bool RecentTally::seen(const std::string& key, std::int64_t now) const {
  const auto it = counts_.find(key);
  return it != counts_.end() && it->second.last_added > now - period_;
}

void RecentTally::expire(std::int64_t now) {
  if (now - expired_at_ < 1000 && now >= expired_at_) return;
  expired_at_ = now;
  for (auto it = counts_.begin(); it != counts_.end();) {
    advance(it->second, now);
    if (it->second.sum == 0 && it->second.last_added <= now - period_) it = counts_.erase(it);
    else ++it;
  }
}

ConnectionAdmission::Verdict ConnectionAdmission::arrive(Id id, const std::string& address, std::int64_t now) {
  Verdict verdict;
  const bool stranger = open_from(address) == 0 && !record_.seen(address, now);
  if (open_from(address) >= max_per_address_) {
    record_.add(address, now);
    return verdict;
  }
  if (entries_.size() >= max_total_) {
    bool past_budget = false;
    if (stranger) {
      while (!strangers_.empty() && strangers_.front() <= now - kStrangerPeriod) strangers_.pop_front();
      past_budget = strangers_.size() >= kStrangersPerPeriod;
    }
    const auto evicted = choose_evicted(now, past_budget);
    if (evicted == entries_.end()) {
      // Its opening counts now: it holds no place whose end would count it.
      record_.add(address, now);
      return verdict;
    }
    if (stranger && evicted->second.state == State::Head) strangers_.push_back(now);
    verdict.evicted = evicted->first;
    forget(evicted, now, true);
  }
  entries_.emplace(id, Entry{address, now, State::Head, false});
  ++per_address_[address];
  verdict.admitted = true;
  return verdict;
}

std::map<ConnectionAdmission::Id, ConnectionAdmission::Entry>::iterator ConnectionAdmission::choose_evicted(
    std::int64_t now, bool stranger_past_budget) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.state == State::Answered) return it;
  // What each address's connections in their heads hold now, on top of its
  // record. The listener holds few connections (tens): counting them afresh
  // is cheaper than keeping a second index right.
  struct Holding {
    std::size_t rank = 0;
    std::size_t in_head = 0;
  };
  std::unordered_map<std::string_view, Holding> holding;
  for (const auto& [id, entry] : entries_) {
    if (entry.state != State::Head) continue;
    Holding& h = holding[entry.address];
    h.rank += held_weight(entry.opened_at, now);
    ++h.in_head;
  }
  for (auto& [address, h] : holding)
    h.rank += record_.of(std::string(address), now) + (h.in_head > kOpenAtOnce ? h.in_head - kOpenAtOnce : 0);
  auto best = entries_.end();
  std::size_t best_rank = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.state != State::Head) continue;
    const Holding& h = holding[it->second.address];
    // Past the budget only from a host that holds more than a browser would.
    if (stranger_past_budget && h.in_head <= kOpenAtOnce) continue;
    const std::size_t rank = h.rank;
    // Strictly more: among equals the oldest, which comes first.
    if (best == entries_.end() || rank > best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

void ConnectionAdmission::head_read(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end() && it->second.state == State::Head) it->second.state = State::Request;
}

void ConnectionAdmission::credentialed(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.credentialed = true;
}

void ConnectionAdmission::answered(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.state = State::Answered;
}

void ConnectionAdmission::left(Id id, std::int64_t now) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) forget(it, now);
}

std::size_t ConnectionAdmission::open_from(const std::string& address) const {
  const auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

std::size_t ConnectionAdmission::in_head() const {
  std::size_t n = 0;
  for (const auto& [id, entry] : entries_) n += entry.state == State::Head ? 1 : 0;
  return n;
}

void ConnectionAdmission::forget(std::map<Id, Entry>::iterator it, std::int64_t now, bool displaced) {
  const Entry& e = it->second;
  // Its opening, unless it showed a right credential.
  std::size_t weight = e.credentialed ? 0 : 1;
  if (e.state == State::Head) {
    // The time it held its place without a head is what its address did
    // (the listener, which cannot tell a client that has gone quiet from
    // one that closed it a moment ago, often displaces the latter); its
    // end counts only when that was the address's doing.
    weight += held_weight(e.opened_at, now) + (displaced ? 0 : 1);
  }
  // Even with nothing to count, the address has been seen.
  record_.add(e.address, now, weight);
  const auto count = per_address_.find(e.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  entries_.erase(it);
}

void FailureWindow::failed(std::int64_t now) {
  idle(now);
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) >= limit_) {
    closed_until_ = now + window_;
    failures_.clear();
  }
}

bool FailureWindow::idle(std::int64_t now) {
  while (!failures_.empty() && failures_.front() <= now - window_) failures_.pop_front();
  return failures_.empty() && closed_until_ <= now;
}

bool AttemptLimiter::locked(const std::string& address, std::int64_t now, bool right_token) {
  if (right_token) return false;
  if (all_.closed(now)) return true;
  const auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.closed(now);
}

void AttemptLimiter::failed(const std::string& address, std::int64_t now, Credential which) {
  expire(now);
  addresses_.try_emplace(address, max_per_address_, window_).first->second.failed(now);
  if (which == Credential::Pin) all_.failed(now);
}

void AttemptLimiter::expire(std::int64_t now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    if (it->second.idle(now)) it = addresses_.erase(it);
    else ++it;
  }
}

WaitingLimit::Verdict WaitingLimit::take(Id id, const std::string& address, std::int64_t now) {
  Verdict verdict;
  const auto mine = per_address_.find(address);
  if (mine != per_address_.end() && mine->second >= max_per_address_) return verdict;
  if (places_.size() >= max_total_) {
    // A handful of places: looking through them is cheaper than an index.
    auto chosen = places_.end();
    std::size_t chosen_unfinished = 0;
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      if (it->second.whole) continue;
      const std::size_t unfinished = unfinished_.of(it->second.address, now);
      if (chosen == places_.end() || unfinished > chosen_unfinished ||
          (unfinished == chosen_unfinished && it->second.order < chosen->second.order)) {
        chosen = it;
        chosen_unfinished = unfinished;
      }
    }
    if (chosen == places_.end()) return verdict;
    verdict.displaced = chosen->first;
    forget(chosen, now);
  }
  places_.emplace(id, Place{address, next_order_++, false});
  ++per_address_[address];
  verdict.taken = true;
  return verdict;
}

void WaitingLimit::whole(Id id) {
  const auto it = places_.find(id);
  if (it != places_.end()) it->second.whole = true;
}

void WaitingLimit::give_back(Id id, std::int64_t now) {
  const auto it = places_.find(id);
  if (it != places_.end()) forget(it, now);
}

void WaitingLimit::forget(std::map<Id, Place>::iterator it, std::int64_t now) {
  if (!it->second.whole) unfinished_.add(it->second.address, now);
  const auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  places_.erase(it);
}

void AddressCooldown::hold(const std::string& address, std::int64_t now) {
  expire(now);
  until_[address] = now + period_;
}

bool AddressCooldown::held(const std::string& address, std::int64_t now) {
  expire(now);
  return until_.count(address) != 0;
}

void AddressCooldown::expire(std::int64_t now) {
  for (auto it = until_.begin(); it != until_.end();) {
    if (it->second <= now) it = until_.erase(it);
    else ++it;
  }
}

}  // namespace kavri::app_net
