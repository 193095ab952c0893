#include "app/net/http/admission.h"

namespace kavri::app_net {

ConnectionAdmission::Verdict ConnectionAdmission::arrive(Id id, const std::string& address) {
  Verdict verdict;
  if (open_from(address) >= max_per_address_) return verdict;
  if (entries_.size() >= max_total_) {
    auto oldest = entries_.begin();
    while (oldest != entries_.end() && !oldest->second.reading_head) ++oldest;
    if (oldest == entries_.end()) return verdict;
    verdict.evicted = oldest->first;
    forget(oldest);
  }
  entries_.emplace(id, Entry{address, true});
  ++per_address_[address];
  verdict.admitted = true;
  return verdict;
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

bool AttemptLimiter::locked(const std::string& address, std::int64_t now) {
  if (all_.locked_until > now) return true;
  const auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.locked_until > now;
}

void AttemptLimiter::failed(const std::string& address, std::int64_t now) {
  expire(now);
  auto count = [&](Record& r, int limit) {
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) >= limit) {
      r.locked_until = now + window_;
      r.failures.clear();
    }
  };
  count(addresses_[address], max_per_address_);
  count(all_, max_total_);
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

}  // namespace kavri::app_net
