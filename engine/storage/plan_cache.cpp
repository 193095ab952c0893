/*
 * Keeps chunk plans per file version in a least-recently-used list bounded by bytes, guarded by
 * one mutex. lookup_or_read takes the file's identity, tries find, and otherwise builds the
 * manifest between two fstat calls; for regular files it passes both identities and the read's
 * start time to keep_read. keep_read stores only when the identities agree, and marks the entry
 * settled by the settling rule. lru_ and index_ always change together through store and
 * erase_locked, which also keep bytes_ equal to the sum of the entries' costs.
 */
#include "engine/storage/plan_cache.h"

#include <time.h>

#include <cerrno>

#include "engine/storage/chunker.h"
#include "engine/util/error.h"

namespace kavri::storage {
namespace {

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a kept plan costs: its chunk list dominates.
std::size_t plan_bytes(const records::FileManifest& m) {
  // Capacities rather than sizes are counted, so reserved but unused slots count against the cache
  // too.
  return sizeof(records::FileManifest) + m.chunks.capacity() * sizeof(records::ChunkInfo) +
         m.relative_path.capacity() + 128;
}

// The caller's stat is filled as well, so lookup_or_read can test st_mode without another call.
FileIdentity identity_of(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return file_identity(st);
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = ns_of(st.st_mtim);
  id.ctime_ns = ns_of(st.st_ctim);
  return id;
}

std::size_t ChunkPlanCache::KeyHash::operator()(const Key& k) const noexcept {
  // Size and times are left out of the key, so a new version of a file lands on its old entry,
  // which find then drops.
  std::uint64_t h = k.inode * 0x9E3779B97F4A7C15ull;
  h ^= (k.device + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
  h ^= (k.chunk_size + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2));
  return static_cast<std::size_t>(h);
}

ChunkPlanCache::ChunkPlanCache(std::size_t capacity_bytes, std::chrono::nanoseconds settle)
    : capacity_(capacity_bytes), settle_(settle) {}

ChunkPlanCache::Plan ChunkPlanCache::plan_for(int fd, std::string_view relative_path,
                                              std::uint32_t chunk_size) {
  return lookup_or_read(fd, relative_path, chunk_size, true);
}

ChunkPlanCache::Plan ChunkPlanCache::plan_for_chunks(int fd, std::string_view relative_path,
                                                     std::uint32_t chunk_size) {
  return lookup_or_read(fd, relative_path, chunk_size, false);
}

ChunkPlanCache::Plan ChunkPlanCache::lookup_or_read(int fd, std::string_view relative_path,
                                                    std::uint32_t chunk_size, bool settled_only) {
  struct stat st;
  const FileIdentity id = identity_of(fd, st);
  if (Plan kept = find(id, chunk_size, settled_only)) return kept;

  // Taken before the read, so settled() compares file times with a moment before any byte was
  // read.
  const std::int64_t started = now_ns();
  Plan built = std::make_shared<const records::FileManifest>(build_manifest(fd, relative_path, chunk_size));
  struct stat after;
  const FileIdentity after_id = identity_of(fd, after);
  // Other kinds of file are returned but never kept.
  if (S_ISREG(st.st_mode)) keep_read(id, after_id, started, chunk_size, built);
  return built;
}

std::int64_t ChunkPlanCache::now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// Settled when the file had been still long enough before the read that a
// change during the read would show in its change time.
bool ChunkPlanCache::settled(const FileIdentity& id, std::int64_t started_ns) const {
  const std::int64_t settle = static_cast<std::int64_t>(settle_.count());
  // With a settle time of 2 s and a read starting at 10 s, a ctime of 7.5 s passes (7.5 < 8),
  // while a ctime of 8.5 s does not.
  return id.ctime_ns < started_ns - settle && id.mtime_ns < started_ns - settle;
}

void ChunkPlanCache::keep_read(const FileIdentity& before, const FileIdentity& after, std::int64_t started_ns,
                               std::uint32_t chunk_size, Plan plan) {
  // The plan is still returned to the caller; it is only not kept.
  if (!(before == after)) return;  // changed while it was read
  store(before, chunk_size, std::move(plan), settled(before, started_ns));
}

std::vector<std::uint8_t> ChunkPlanCache::read_chunk(int fd, const Plan& plan, std::uint32_t index) {
  if (index >= plan->chunks.size()) throw Error("Requested chunk index out of bounds");
  try {
    return storage::read_chunk(fd, plan->chunks[index]);
  } catch (const Error&) {
    // The file no longer holds what the plan describes (changed bytes, or
    // cut short): the next request reads it afresh.
    struct stat st;
    // The plan's own chunk size picks the entry; if fstat fails, nothing is dropped, but the error
    // is still rethrown.
    if (::fstat(fd, &st) == 0)
      forget(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), plan->chunk_size);
    throw;
  }
}

ChunkPlanCache::Plan ChunkPlanCache::find(const FileIdentity& id, std::uint32_t chunk_size, bool settled) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(Key{id.device, id.inode, chunk_size});
  if (it == index_.end()) return nullptr;
  if (!(it->second->id == id)) {
    // Another version of the file: what is kept is of no further use.
    erase_locked(it->second);
    return nullptr;
  }
  // An unsettled entry is neither dropped nor moved to the front here, so it stays for chunk
  // requests.
  if (settled && !it->second->settled) return nullptr;
  // splice moves the node without invalidating the iterator that index_ holds.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->plan;
}

void ChunkPlanCache::store(const FileIdentity& id, std::uint32_t chunk_size, Plan plan, bool settled) {
  const std::size_t bytes = plan_bytes(*plan);
  const Key key{id.device, id.inode, chunk_size};
  std::lock_guard lock(mutex_);
  // The old entry goes first, even when the new plan turns out too large to keep.
  if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
  if (bytes > capacity_) return;
  while (bytes_ + bytes > capacity_ && !lru_.empty()) erase_locked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, id, std::move(plan), bytes, settled});
  index_.emplace(key, lru_.begin());
  bytes_ += bytes;
}

void ChunkPlanCache::forget(std::uint64_t device, std::uint64_t inode, std::uint32_t chunk_size) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(Key{device, inode, chunk_size}); it != index_.end()) erase_locked(it->second);
}

void ChunkPlanCache::erase_locked(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  // The index entry goes before the node, because its key lives in that node.
  index_.erase(it->key);
  lru_.erase(it);
}

std::size_t ChunkPlanCache::size_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ChunkPlanCache::entries() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

}  // namespace kavri::storage
