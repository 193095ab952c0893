#include "app/net/http/admission.h"

#include <algorithm>
#include <string_view>

namespace kavri::app_net {

ConnectionAdmission::Verdict ConnectionAdmission::arrive(Id id, const std::string& address) {
  Verdict verdict;
  if (open_from(address) >= max_per_address_) return verdict;
  if (entries_.size() >= max_total_) {
    const auto evicted = choose_evicted();
    if (evicted == entries_.end()) return verdict;
    verdict.evicted = evicted->first;
    forget(evicted);
  }
  entries_.emplace(id, Entry{address, true});
  ++per_address_[address];
  verdict.admitted = true;
  return verdict;
}

std::map<ConnectionAdmission::Id, ConnectionAdmission::Entry>::iterator ConnectionAdmission::choose_evicted() {
  // The listener holds few connections (tens): counting them afresh is
  // cheaper than keeping a second index right.
  std::unordered_map<std::string_view, std::size_t> in_head_from;
  std::size_t most = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.reading_head) most = std::max(most, ++in_head_from[entry.address]);
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.reading_head && in_head_from[it->second.address] == most) return it;
  }
  return entries_.end();
}

void ConnectionAdmission::head_read(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.reading_head = false;
}

void ConnectionAdmission::left(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) forget(it);
}

std::size_t ConnectionAdmission::open_from(const std::string& address) const {
  const auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

std::size_t ConnectionAdmission::in_head() const {
  std::size_t n = 0;
  for (const auto& [id, entry] : entries_) n += entry.reading_head ? 1 : 0;
  return n;
}

void ConnectionAdmission::forget(std::map<Id, Entry>::iterator it) {
  const auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  entries_.erase(it);
}

bool AttemptLimiter::locked(const std::string& address, std::int64_t now, bool right_token) {
  if (right_token) return false;
  if (all_.locked_until > now) return true;
  const auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.locked_until > now;
}

void AttemptLimiter::failed(const std::string& address, std::int64_t now, Credential which) {
  expire(now);
  auto count = [&](Record& r, int limit) {
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) >= limit) {
      r.locked_until = now + window_;
      r.failures.clear();
    }
  };
  count(addresses_[address], max_per_address_);
  if (which == Credential::Pin) count(all_, max_total_);
}

void AttemptLimiter::expire(std::int64_t now) {
  auto drop_old = [&](Record& r) {
    while (!r.failures.empty() && r.failures.front() <= now - window_) r.failures.pop_front();
  };
  drop_old(all_);
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    drop_old(it->second);
    if (it->second.failures.empty() && it->second.locked_until <= now) it = addresses_.erase(it);
    else ++it;
  }
}

bool WaitingLimit::take(const std::string& address) {
  std::size_t& mine = per_address_[address];
  if (mine >= max_per_address_ || total_ >= max_total_) {
    if (mine == 0) per_address_.erase(address);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void WaitingLimit::give_back(const std::string& address) {
  const auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
  --total_;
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
