#include "app/net/http/admission.h"

#include <algorithm>
#include <string_view>

namespace kavri::app_net {

namespace {
// More waiting requests that ended without a whole body than this within
// the recent period tell nothing more about an address.
constexpr std::size_t kUnfinishedKept = 256;
// More marks than this to an address's name within the recent period tell
// nothing more about it.
constexpr std::size_t kRecordKept = 256;
// A connection that held its place without a head weighs one more opening
// for each this many milliseconds it held it: an address that keeps one
// connection open for a second stands like one that opened forty.
constexpr std::int64_t kHeldPerOpening = 25;
constexpr std::size_t kHeldMost = 1000;
}  // namespace

ConnectionAdmission::Verdict ConnectionAdmission::arrive(Id id, const std::string& address, std::int64_t now) {
  Verdict verdict;
  expire(now);
  // Every opening counts, admitted or not, until its request shows a
  // credential.
  add_to_record(address, now, 1);
  if (open_from(address) >= max_per_address_) return verdict;
  if (entries_.size() >= max_total_) {
    const auto evicted = choose_evicted(now);
    if (evicted == entries_.end()) return verdict;
    verdict.evicted = evicted->first;
    forget(evicted, now, true);
  }
  entries_.emplace(id, Entry{address, now, State::Head, false});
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
                                                   record_of(it->second.address, now)};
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
  if (it == entries_.end() || it->second.credentialed) return;
  it->second.credentialed = true;
  const auto record = record_.find(it->second.address);
  if (record == record_.end()) return;
  // Its opening, unless it has left the record already.
  std::deque<Mark>& marks = record->second.marks;
  const auto at = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) {
    return m.at == it->second.opened_at && m.weight == 1;
  });
  if (at == marks.end()) return;
  record->second.sum -= at->weight;
  marks.erase(at);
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

std::size_t ConnectionAdmission::record_of(const std::string& address, std::int64_t now) {
  const auto it = record_.find(address);
  if (it == record_.end()) return 0;
  Record& r = it->second;
  while (!r.marks.empty() && r.marks.front().at <= now - recent_) {
    r.sum -= r.marks.front().weight;
    r.marks.pop_front();
  }
  return r.sum;
}

void ConnectionAdmission::add_to_record(const std::string& address, std::int64_t now, std::size_t weight) {
  Record& r = record_[address];
  r.marks.push_back({now, weight});
  r.sum += weight;
  if (r.marks.size() > kRecordKept) {
    r.sum -= r.marks.front().weight;
    r.marks.pop_front();
  }
}

void ConnectionAdmission::expire(std::int64_t now) {
  // Addresses whose record has run out are forgotten, at most once a second
  // of the clock so that a storm of arrivals does not walk the map each time.
  if (now - expired_at_ < 1000 && now >= expired_at_) return;
  expired_at_ = now;
  for (auto it = record_.begin(); it != record_.end();) {
    if (it->second.marks.empty() || it->second.marks.back().at <= now - recent_) it = record_.erase(it);
    else ++it;
  }
}

void ConnectionAdmission::forget(std::map<Id, Entry>::iterator it, std::int64_t now, bool displaced) {
  if (it->second.state == State::Head) {
    // The time it held its place without a head is what its address did
    // (the listener, which cannot tell a client that has gone quiet from
    // one that closed it a moment ago, often displaces the latter); its
    // end counts only when that was the address's doing.
    const std::int64_t held = std::max<std::int64_t>(now - it->second.opened_at, 0);
    const std::size_t weight =
        std::min(static_cast<std::size_t>(held / kHeldPerOpening), kHeldMost) + (displaced ? 0 : 1);
    if (weight > 0) add_to_record(it->second.address, now, weight);
  }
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
