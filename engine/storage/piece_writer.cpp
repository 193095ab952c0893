#include "engine/storage/piece_writer.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/storage/chunker.h"
#include "engine/util/error.h"
#include "engine/util/runtime.h"

namespace kavri::storage {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

PieceWriter::PieceWriter(const asio::any_io_executor& ex, std::unique_ptr<PartialFile> part,
                         std::size_t max_waiting)
    : queue_(std::make_shared<Queue>(ex, std::max<std::size_t>(max_waiting, 1))),
      file_(std::make_shared<File>()),
      done_(std::make_shared<Done>(ex, 1)) {
  file_->part = std::move(part);
  asio::co_spawn(ex, write(queue_, file_, done_), asio::detached);
}

// The writing task sees the queue closed and ends after what it is writing;
// the file goes with the last of the two references.
PieceWriter::~PieceWriter() {
  if (!ended_) queue_->close();
}

asio::awaitable<void> PieceWriter::write(std::shared_ptr<Queue> queue, std::shared_ptr<File> file,
                                         std::shared_ptr<Done> done) {
  std::exception_ptr failure;
  for (bool last = false; !last;) {
    auto receiving = queue->async_receive(kAsTuple);
    std::tuple<asio::error_code, Piece> received = co_await std::move(receiving);
    if (std::get<0>(received)) co_return;  // closed: the writer is gone
    // The pieces waiting now go to the pool together.
    std::vector<Piece> batch;
    batch.push_back(std::move(std::get<1>(received)));
    while (!batch.back().last && queue->try_receive([&](asio::error_code ec, Piece p) {
      if (!ec) batch.push_back(std::move(p));
    })) {
    }
    last = batch.back().last;
    // After a failure, what comes is taken and dropped until the last
    // piece, so that no hand-over waits for room that never comes.
    if (failure) continue;
    try {
      const int fd = file->part->fd();
      auto writing = run_blocking([&batch, fd] {
        for (Piece& p : batch) {
          if (p.work) p.work(p.bytes);
          write_all_at(fd, p.offset, p.bytes);
        }
        return true;
      });
      co_await std::move(writing);
    } catch (...) {
      failure = std::current_exception();
      file->failed.store(true);
    }
  }
  // The file is the writer's alone before the writer hears that the task
  // is done: a writer destroyed right after (a failed transfer) then removes
  // the temporary file there and then, not when this frame goes later on
  // another thread.
  file.reset();
  done->try_send(asio::error_code{}, failure);
}

asio::awaitable<void> PieceWriter::add(std::uint64_t offset, std::vector<std::uint8_t> bytes, Work work) {
  if (ended_ || file_->failed.load()) {
    // The failure, once the writing task has ended.
    auto ending = end();
    co_await std::move(ending);
    throw Error("A piece came after the last one");
  }
  Piece piece{offset, std::move(bytes), std::move(work), false};
  auto sending = queue_->async_send(asio::error_code{}, std::move(piece), kAsTuple);
  std::tuple<asio::error_code> sent = co_await std::move(sending);
  (void)sent;  // the queue is closed only by the writer's destruction
}

asio::awaitable<void> PieceWriter::end() {
  if (!ended_) {
    ended_ = true;
    Piece last;
    last.last = true;
    auto sending = queue_->async_send(asio::error_code{}, std::move(last), kAsTuple);
    std::tuple<asio::error_code> sent = co_await std::move(sending);
    (void)sent;  // the queue is closed only by the writer's destruction
    auto receiving = done_->async_receive(kAsTuple);
    std::tuple<asio::error_code, std::exception_ptr> done = co_await std::move(receiving);
    failure_ = std::get<1>(done);
  }
  if (failure_) std::rethrow_exception(failure_);
}

asio::awaitable<std::unique_ptr<PartialFile>> PieceWriter::finish(std::exception_ptr transfer_failed) {
  if (transfer_failed) {
    auto settling = settle();
    std::exception_ptr earlier = co_await std::move(settling);
    std::rethrow_exception(earlier ? earlier : transfer_failed);
  }
  auto ending = end();
  co_await std::move(ending);
  co_return std::move(file_->part);
}

asio::awaitable<std::exception_ptr> PieceWriter::settle() {
  std::exception_ptr failure;
  try {
    auto ending = end();
    co_await std::move(ending);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

}  // namespace kavri::storage
