#pragma once
// Received files stored in batches (see CommitBatch) on the runtime's
// blocking pool while the transfer goes on: one batch being stored, the next
// filling. The runtime's thread only hands files over; the syncs, renames
// and (for small files) the writes run on the pool, one sync per batch.
//
// A small file may be handed over with its content in memory, once verified;
// its temporary file is made and written on the pool with the rest of its
// batch (best made PartialFile::Form::unnamed_when_free: it is stored soon
// after). Such files are at most kWholeBytes each, and a batch holds at most
// kMemoryBytes of them.
//
// Errors of a batch (a sync, a rename, a small file that cannot be written)
// are thrown by the next add or by finish: the files of the batch before the
// failing one are stored, the rest are removed. A batch being stored when
// the store is abandoned (its owner destroyed) is stored to its end: its
// files are complete and verified. The batch still filling is removed with
// the store.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "engine/storage/partial_file.h"

namespace kavri::storage {

class BatchStore {
 public:
  static constexpr std::size_t kFiles = 256;
  static constexpr std::uint64_t kBytes = 32u << 20;
  static constexpr std::uint64_t kWholeBytes = 32u << 10;
  static constexpr std::uint64_t kMemoryBytes = 4u << 20;

  // A file that took its final name.
  struct Stored {
    std::size_t index;  // its place among the files handed over, from 0
    std::string name;   // the name it took
    bool has_stat;      // whether `st` could be read
    struct stat st;     // right after the rename
  };

  // Makes and writes the temporary file of a small file kept in memory; runs
  // on the pool.
  using WriteWhole = std::function<std::unique_ptr<PartialFile>()>;

  BatchStore(const asio::any_io_executor& ex, CommitBatch::Naming naming);
  ~BatchStore();
  BatchStore(const BatchStore&) = delete;
  BatchStore& operator=(const BatchStore&) = delete;

  // A verified file of `size` bytes, written to its temporary file. A full
  // batch is handed over once the one before it is stored.
  asio::awaitable<void> add(std::unique_ptr<PartialFile> part, std::uint64_t size);

  // A verified file of `size` bytes (at most kWholeBytes) that `write`
  // writes when its batch is stored.
  asio::awaitable<void> add_whole(std::uint64_t size, WriteWhole write);

  // Stores what is left and waits for it; every rename is durable after.
  asio::awaitable<void> finish();

  // The files stored since the last call, in the order handed over.
  std::vector<Stored> take_stored();

 private:
  struct Pending {
    std::unique_ptr<PartialFile> part;  // null: made by `write` when stored
    WriteWhole write;
  };
  using StoredList = std::vector<Stored>;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr,
                                                           std::shared_ptr<StoredList>)>;

  asio::awaitable<void> added(std::uint64_t size, std::uint64_t in_memory);
  asio::awaitable<void> wait();
  asio::awaitable<void> hand_over();
  static asio::awaitable<void> store(std::shared_ptr<CommitBatch> batch, std::size_t first,
                                     std::shared_ptr<std::vector<Pending>> files, std::shared_ptr<Done> done);

  asio::any_io_executor ex_;
  std::shared_ptr<CommitBatch> batch_;  // touched by one store at a time
  std::vector<Pending> filling_;
  std::size_t handed_over_ = 0;  // files handed over before the filling batch
  std::uint64_t bytes_ = 0;
  std::uint64_t memory_ = 0;  // bytes of the filling batch's files kept in memory
  std::shared_ptr<Done> done_;  // the store under way, if any
  StoredList stored_;
};

}  // namespace kavri::storage
