/*
 * Implements BatchStore by queueing files in filling_ through add and add_whole, while added hands
 * the batch over once the CommitBatch reports it full or its in-memory bytes reach kMemoryBytes.
 * hand_over first waits for the previous store, then moves the queue into a detached store
 * coroutine that writes small files, commits the batch on the blocking pool and reports through a
 * one-slot channel. wait collects that report into stored_ and rethrows its error, so a batch's
 * failure surfaces in the next add or in finish.
 */
#include "engine/storage/batch_store.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/util/runtime.h"

namespace kavri::storage {

BatchStore::BatchStore(const asio::any_io_executor& ex, CommitBatch::Naming naming)
    : ex_(ex), batch_(std::make_shared<CommitBatch>(kFiles, kBytes, naming)) {}

BatchStore::~BatchStore() = default;

asio::awaitable<void> BatchStore::add(std::unique_ptr<PartialFile> part, std::uint64_t size) {
  filling_.push_back(Pending{std::move(part), nullptr});
  // Its content is already on disk, so it counts toward the batch's bytes but not toward its
  // in-memory bytes.
  auto op = added(size, 0);
  co_await std::move(op);
}

asio::awaitable<void> BatchStore::add_whole(std::uint64_t size, WriteWhole write) {
  filling_.push_back(Pending{nullptr, std::move(write)});
  auto op = added(size, size);
  co_await std::move(op);
}

asio::awaitable<void> BatchStore::added(std::uint64_t size, std::uint64_t in_memory) {
  bytes_ += size;
  memory_ += in_memory;
  // Example: with kMemoryBytes at 4 MiB, 128 small files of 32 KiB hand the batch over even when
  // the file and byte limits would allow more.
  if (batch_->full(filling_.size(), bytes_) || memory_ >= kMemoryBytes) {
    auto op = hand_over();
    co_await std::move(op);
  }
}

asio::awaitable<void> BatchStore::finish() {
  auto op = hand_over();
  co_await std::move(op);
  auto waiting = wait();
  co_await std::move(waiting);
  auto batch = batch_;
  // Runs only after the last store has been received, so no store touches the batch at the same
  // time.
  auto durable = run_blocking([batch] {
    batch->finish();
    return true;
  });
  co_await std::move(durable);
}

std::vector<BatchStore::Stored> BatchStore::take_stored() {
  std::vector<Stored> out = std::move(stored_);
  stored_.clear();
  return out;
}

asio::awaitable<void> BatchStore::wait() {
  if (!done_) co_return;
  // Clearing done_ first means each store's result is received exactly once.
  auto done = std::move(done_);
  done_.reset();
  auto receiving = done->async_receive(asio::use_awaitable);
  auto [error, stored] = co_await std::move(receiving);
  // Files stored before a failure are still recorded before its error is rethrown.
  if (stored)
    for (Stored& s : *stored) stored_.push_back(std::move(s));
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> BatchStore::hand_over() {
  auto waiting = wait();
  co_await std::move(waiting);
  if (filling_.empty()) co_return;
  auto files = std::make_shared<std::vector<Pending>>(std::move(filling_));
  filling_.clear();
  // The index of this batch's first file among all files handed over; each Stored gets first + i.
  const std::size_t first = handed_over_;
  handed_over_ += files->size();
  bytes_ = 0;
  memory_ = 0;
  // Capacity 1 lets store's single try_send succeed without a receiver already waiting.
  done_ = std::make_shared<Done>(ex_, 1);
  // store holds its own shared_ptrs to the batch, files and channel, so it runs to its end even if
  // this BatchStore is destroyed.
  asio::co_spawn(ex_, store(batch_, first, std::move(files), done_), asio::detached);
}

asio::awaitable<void> BatchStore::store(std::shared_ptr<CommitBatch> batch, std::size_t first,
                                        std::shared_ptr<std::vector<Pending>> files, std::shared_ptr<Done> done) {
  auto stored = std::make_shared<StoredList>();
  std::exception_ptr error;
  try {
    auto committing = run_blocking([&] {
      std::vector<std::unique_ptr<PartialFile>> parts;
      // A small file that cannot be written ends the batch there: the
      // files before it are stored, as they would have been had it been
      // written at its turn, and its error is the store's.
      std::exception_ptr failed;
      for (Pending& p : *files) {
        if (!p.part) {
          try {
            p.part = p.write();
          } catch (...) {
            failed = std::current_exception();
            break;
          }
          p.write = nullptr;  // its content is on the disk now
        }
        parts.push_back(std::move(p.part));
      }
      // on_stored runs during commit on the pool thread and captures `stored` by reference, so it
      // must be cleared before this lambda returns.
      batch->on_stored = [&](const PartialFile& part, std::size_t i) {
        Stored s{first + i, part.stored_name(), false, {}};
        s.has_stat = ::fstat(part.fd(), &s.st) == 0;
        stored->push_back(std::move(s));
      };
      batch->commit(std::move(parts));
      batch->on_stored = nullptr;
      // Rethrown only after commit, so the files before the failing one are stored first.
      if (failed) std::rethrow_exception(failed);
      return true;
    });
    co_await std::move(committing);
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared again in case commit threw before the reset inside the lambda.
  batch->on_stored = nullptr;
  done->try_send(asio::error_code{}, error, std::move(stored));
}

}  // namespace kavri::storage
