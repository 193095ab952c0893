#pragma once
// The pieces of one large file being received, written at their offsets on
// the runtime's blocking pool (run_blocking) while the transfer goes on, as
// BatchStore stores whole files there: the runtime's threads only hand
// pieces over and go back to the network, so network and disk work at the
// same time. Each piece may carry work that runs on the pool just before it
// is written (checking its digest, feeding the file's digest); pieces are
// worked on and written one after another, in the order handed over.
//
// At most `max_waiting` pieces wait for the pool, beside the ones it is
// writing; a hand-over waits while that many do, so memory stays flat
// however fast the pieces come.
//
// The first failure (of a piece's work or of a write) ends the writing: the
// pieces after it are dropped unwritten, and the failure is thrown by the
// next add or by finish. Destroying the writer stops it after the pieces
// being written; its temporary file goes when they are done.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "engine/storage/partial_file.h"

namespace kavri::storage {

class PieceWriter {
 public:
  // Runs on the pool with the piece's bytes before they are written; what
  // it throws is the writer's failure.
  using Work = std::function<void(std::span<const std::uint8_t>)>;

  PieceWriter(const asio::any_io_executor& ex, std::unique_ptr<PartialFile> part, std::size_t max_waiting);
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Hands over `bytes`, to be written at `offset` after `work` (when given)
  // has run on them. Throws the failure of a piece handed over before.
  asio::awaitable<void> add(std::uint64_t offset, std::vector<std::uint8_t> bytes, Work work = nullptr);

  // Waits until every piece handed over is written and gives the file back;
  // throws the writer's failure instead when there was one. A caller whose
  // transfer of the file failed passes that failure: the pieces handed over
  // are then done with or dropped, and what is thrown is the failure that
  // came first (a piece handed over earlier may have failed before it).
  asio::awaitable<std::unique_ptr<PartialFile>> finish(std::exception_ptr transfer_failed = nullptr);

  // Waits until the pieces handed over so far are done with or dropped, and
  // returns the writer's failure, if any: for a caller whose transfer
  // failed, since a piece it handed over earlier may have failed first.
  asio::awaitable<std::exception_ptr> settle();

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    Work work;
    bool last = false;  // no piece follows: the writer is done
  };
  // The file, held by the writer and by the task that writes it.
  struct File {
    std::unique_ptr<PartialFile> part;
    std::atomic<bool> failed{false};  // set by the task on its failure
  };
  using Queue = asio::experimental::concurrent_channel<void(asio::error_code, Piece)>;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr)>;

  static asio::awaitable<void> write(std::shared_ptr<Queue> queue, std::shared_ptr<File> file,
                                     std::shared_ptr<Done> done);
  // Ends the writing task (after the pieces handed over) and waits for it.
  asio::awaitable<void> end();

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<File> file_;
  std::shared_ptr<Done> done_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace kavri::storage
