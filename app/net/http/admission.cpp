#include "app/net/http/admission.h"

#include <algorithm>
#include <string_view>

namespace kavri::app_net {

namespace {
// More ends without a head than this within the recent period tell nothing
// more about an address.
constexpr std::size_t kHeadlessKept = 256;
// So too for waiting requests that ended without a whole body.
constexpr std::size_t kUnfinishedKept = 256;
}  // namespace

ConnectionAdmission::Verdict ConnectionAdmission::arrive(Id id, const std::string& address, std::int64_t now) {
  Verdict verdict;
  expire(now);
  if (open_from(address) >= max_per_address_) {
    ended_headless(address, now);
    return verdict;
  }
  if (entries_.size() >= max_total_) {
    const auto evicted = choose_evicted(now);
    if (evicted == entries_.end()) {
      ended_headless(address, now);
      return verdict;
    }
    verdict.evicted = evicted->first;
    forget(evicted, now);
  }
  entries_.emplace(id, Entry{address, State::Head});
  ++per_address_[address];
  verdict.admitted = true;
  return verdict;
}

std::map<ConnectionAdmission::Id, ConnectionAdmission::Entry>::iterator ConnectionAdmission::choose_evicted(
    std::int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.state == State::Answered) return it;
  // The listener holds few connections (tens): counting them afresh is
  // cheaper than keeping a second index right.
  std::unordered_map<std::string_view, std::size_t> in_head_from;
  for (const auto& [id, entry] : entries_)
    if (entry.state == State::Head) ++in_head_from[entry.address];
  auto best = entries_.end();
  std::pair<std::size_t, std::size_t> best_rank{0, 0};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.state != State::Head) continue;
    const std::pair<std::size_t, std::size_t> rank{in_head_from[it->second.address],
                                                   headless_from(it->second.address, now)};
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

std::size_t ConnectionAdmission::headless_from(const std::string& address, std::int64_t now) {
  const auto it = headless_.find(address);
  if (it == headless_.end()) return 0;
  std::deque<std::int64_t>& ends = it->second;
  while (!ends.empty() && ends.front() <= now - recent_) ends.pop_front();
  return ends.size();
}

void ConnectionAdmission::ended_headless(const std::string& address, std::int64_t now) {
  std::deque<std::int64_t>& ends = headless_[address];
  ends.push_back(now);
  if (ends.size() > kHeadlessKept) ends.pop_front();
}

void ConnectionAdmission::expire(std::int64_t now) {
  // Addresses whose record has run out are forgotten, at most once a second
  // of the clock so that a storm of arrivals does not walk the map each time.
  if (now - expired_at_ < 1000 && now >= expired_at_) return;
  expired_at_ = now;
  for (auto it = headless_.begin(); it != headless_.end();) {
    if (it->second.empty() || it->second.back() <= now - recent_) it = headless_.erase(it);
    else ++it;
  }
}

void ConnectionAdmission::forget(std::map<Id, Entry>::iterator it, std::int64_t now) {
  if (it->second.state == State::Head) ended_headless(it->second.address, now);
  const auto count = per_address_.find(it->second.address);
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
  expire(now);
  const auto mine = per_address_.find(address);
  if (mine != per_address_.end() && mine->second >= max_per_address_) return verdict;
  if (places_.size() >= max_total_) {
    // A handful of places: looking through them is cheaper than an index.
    auto chosen = places_.end();
    std::size_t chosen_unfinished = 0;
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      if (it->second.whole) continue;
      const std::size_t unfinished = unfinished_from(it->second.address, now);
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

std::size_t WaitingLimit::unfinished_from(const std::string& address, std::int64_t now) {
  const auto it = unfinished_.find(address);
  if (it == unfinished_.end()) return 0;
  std::deque<std::int64_t>& ends = it->second;
  while (!ends.empty() && ends.front() <= now - recent_) ends.pop_front();
  return ends.size();
}

void WaitingLimit::forget(std::map<Id, Place>::iterator it, std::int64_t now) {
  if (!it->second.whole) {
    std::deque<std::int64_t>& ends = unfinished_[it->second.address];
    ends.push_back(now);
    if (ends.size() > kUnfinishedKept) ends.pop_front();
  }
  const auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  places_.erase(it);
}

void WaitingLimit::expire(std::int64_t now) {
  // As for the connections: at most once a second of the clock.
  if (now - expired_at_ < 1000 && now >= expired_at_) return;
  expired_at_ = now;
  for (auto it = unfinished_.begin(); it != unfinished_.end();) {
    if (it->second.empty() || it->second.back() <= now - recent_) it = unfinished_.erase(it);
    else ++it;
  }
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
