#pragma once
// Chunk plans kept per version of a file, so that a file fetched chunk by
// chunk is read and hashed once for its plan instead of once per request.
//
// A version is the file's identity as its metadata gives it: device, inode,
// size, and modification and change time in nanoseconds. A plan is reused
// only while all five are unchanged, and a chunk served from a kept plan is
// still read from the file and checked against the plan's digest, so bytes
// that changed without the metadata showing it are refused, never sent.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/records/records.h"

namespace kavri::storage {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity(const struct stat& st);

class ChunkPlanCache {
 public:
  using Plan = std::shared_ptr<const records::FileManifest>;

  static constexpr std::size_t kDefaultCapacityBytes = std::size_t{64} << 20;
  // A file changed this recently may change again within the same tick of
  // its file system's clock (a jiffy, or whole seconds on some), leaving its
  // metadata as it was. A plan read that soon after a change is kept for
  // chunk requests only (which check every chunk against the plan anyway);
  // a plan to be handed out is read afresh until the file has been still
  // this long when it is read.
  static constexpr std::chrono::nanoseconds kDefaultSettle = std::chrono::seconds(2);

  explicit ChunkPlanCache(std::size_t capacity_bytes = kDefaultCapacityBytes,
                          std::chrono::nanoseconds settle = kDefaultSettle);
  ChunkPlanCache(const ChunkPlanCache&) = delete;
  ChunkPlanCache& operator=(const ChunkPlanCache&) = delete;

  // The plan of the regular file open as `fd`, cut with `chunk_size`, to be
  // handed out: the kept one while the file's identity is the one it was
  // read for and it was read after the file had settled; else read from the
  // file (from its start; the descriptor's position moves) and kept unless
  // the file changed while it was read. A plan read here holds
  // `relative_path`; a kept one holds the path it was read with (callers
  // that send a plan set their own).
  Plan plan_for(int fd, std::string_view relative_path, std::uint32_t chunk_size);

  // The same for serving chunks: any kept plan of this version of the file
  // will do, since read_chunk checks every chunk against it.
  Plan plan_for_chunks(int fd, std::string_view relative_path, std::uint32_t chunk_size);

  // Chunk `index` of `plan`, read from the file open as `fd` and checked
  // against the plan's digest. An index beyond the plan fails with
  // "Requested chunk index out of bounds"; bytes that no longer match fail
  // with "Chunk {} data corruption: hash mismatch", and the file's kept plan
  // is dropped, so that the next request reads the file afresh.
  std::vector<std::uint8_t> read_chunk(int fd, const Plan& plan, std::uint32_t index);

  // Now, as the settling rule counts the start of a read (CLOCK_REALTIME,
  // the clock of file times).
  static std::int64_t now_ns();
  // Whether a plan of the file of identity `id` whose read starts at
  // `started_ns` may be handed out: the file had been still for the
  // settling time when the read started.
  bool settled(const FileIdentity& id, std::int64_t started_ns) const;
  // Keeps `plan`, just read from a regular file: `before` is the file's
  // identity when the read started at `started_ns`, `after` its identity
  // once the read ended. Kept only when the two agree (the file did not
  // change while it was read), to be handed out only when settled(before,
  // started_ns). For readers of whole files that get the plan in the same
  // pass (the folder scan), by the rules plan_for keeps its own.
  void keep_read(const FileIdentity& before, const FileIdentity& after, std::int64_t started_ns,
                 std::uint32_t chunk_size, Plan plan);

  // The kept plan for exactly this identity and chunk size (with `settled`,
  // only one read after the file had settled), or null.
  Plan find(const FileIdentity& id, std::uint32_t chunk_size, bool settled = false);
  // Keeps `plan` for `id` (replacing what was kept for the same file),
  // dropping the least recently used plans beyond the capacity. A plan
  // larger than the whole capacity is not kept.
  void store(const FileIdentity& id, std::uint32_t chunk_size, Plan plan, bool settled = true);
  // Drops whatever is kept for the file (any version) at this chunk size.
  void forget(std::uint64_t device, std::uint64_t inode, std::uint32_t chunk_size);

  std::size_t size_bytes() const;
  std::size_t entries() const;

 private:
  struct Key {
    std::uint64_t device, inode;
    std::uint32_t chunk_size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    FileIdentity id;
    Plan plan;
    std::size_t bytes;
    bool settled;
  };
  Plan lookup_or_read(int fd, std::string_view relative_path, std::uint32_t chunk_size, bool settled);
  void erase_locked(std::list<Entry>::iterator it);

  const std::size_t capacity_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace kavri::storage
