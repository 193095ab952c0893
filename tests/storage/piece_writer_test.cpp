// A large file's pieces written on the blocking pool while the transfer
// goes on: in order, never on the runtime's threads, and the first failure
// ends the writing and is reported.
#include "engine/storage/piece_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/error.h"
#include "engine/util/runtime.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::read_file;
using kavri::testing::TempDir;

// Copies each char of text into a byte vector, so "abc" becomes the three bytes 'a', 'b', 'c'.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Each test gets a fresh temporary tree: "dst" is where partial files are created, and "data"
// holds the partial records shared by every PartialFile the test makes.
class PieceWriterTest : public ::testing::Test {
 protected:
  // "dst" must exist before it can be opened as a directory descriptor, and the ASSERT stops the
  // test if that open failed; the records are opened only after their directory is created.
  void SetUp() override {
    fs::create_directories(root_);
    dir_ = detail::Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
    fs::create_directories(tmp_ / "data");
    records_ = PartialRecords::open(tmp_ / "data");
  }
  // A new PartialFile named name, created relative to the dst descriptor with mode 0644 and
  // sharing the fixture's records.
  std::unique_ptr<PartialFile> part(const std::string& name) {
    return std::make_unique<PartialFile>(dir_.get(), name, 0644, records_);
  }
  // Lists dst's entries by file name; an empty result is how the tests check that no temporary
  // file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    return out;
  }

  // Members are initialised in declaration order, so tmp_ must come before root_, which is built
  // from it.
  TempDir tmp_;
  fs::path root_ = tmp_ / "dst";
  detail::Fd dir_;
  std::shared_ptr<const PartialRecords> records_;
  // Declared last, so it is destroyed first, before the records, the directory descriptor and the
  // temporary tree.
  Runtime rt_{1};
};

// Forty pieces are added at increasing offsets; each Work records its bytes and whether it ran on
// a runtime worker, and afterwards the order, that flag and the file's contents are checked.
TEST_F(PieceWriterTest, WritesEveryPieceInOrderOnThePoolWhileTheRuntimeGoesOn) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> order;
    bool on_runtime = false;
  };
  auto seen = std::make_shared<Seen>();
  Runtime& rt = rt_;
  auto run = [&]() -> asio::awaitable<std::unique_ptr<PartialFile>> {
    PieceWriter writer(co_await asio::this_coro::executor, part("f.bin"), 2);
    std::uint64_t offset = 0;
    for (int i = 0; i < 40; ++i) {
      std::string text = "piece " + std::to_string(i) + ";";
      // Work may run on another thread, hence the mutex; seen is held by shared_ptr, while rt is
      // captured by reference.
      PieceWriter::Work work = [seen, &rt](std::span<const std::uint8_t> b) {
        std::lock_guard lock(seen->mutex);
        seen->order.emplace_back(b.begin(), b.end());
        // The flag is sticky: a single call on a worker makes it true for good.
        seen->on_runtime = seen->on_runtime || rt.in_worker();
      };
      auto adding = writer.add(offset, bytes_of(text), std::move(work));
      co_await std::move(adding);
      // The offset advances by the text's length: "piece 0;" is 8 bytes, so piece 1 starts at 8.
      offset += text.size();
    }
    auto finishing = writer.finish();
    co_return co_await std::move(finishing);
  };
  std::unique_ptr<PartialFile> written = rt_.block_on(run());
  ASSERT_TRUE(written);
  std::string expected;
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) {
    order.push_back("piece " + std::to_string(i) + ";");
    expected += order.back();
  }
  EXPECT_EQ(seen->order, order);
  EXPECT_FALSE(seen->on_runtime);
  // The file under its temporary name must hold every piece concatenated in order.
  EXPECT_EQ(read_file(root_ / written->temp_name()), expected);
}

// Pieces 0 to 2 succeed and every later Work throws; both the loop or finish and settle must
// report piece 3, never a later piece.
TEST_F(PieceWriterTest, TheFirstFailureEndsTheWritingAndIsWhatTheWriterReports) {
  auto run = [&]() -> asio::awaitable<std::string> {
    PieceWriter writer(co_await asio::this_coro::executor, part("f.bin"), 1);
    std::string failure;
    try {
      for (int i = 0; i < 20; ++i) {
        PieceWriter::Work work = [i](std::span<const std::uint8_t>) {
          if (i >= 3) throw Error("piece " + std::to_string(i) + " is bad");
        };
        // One byte at offset i, so the pieces land at offsets 0, 1, 2 and so on.
        auto adding = writer.add(static_cast<std::uint64_t>(i), bytes_of("x"), std::move(work));
        co_await std::move(adding);
      }
      auto finishing = writer.finish();
      co_await std::move(finishing);
    } catch (const Error& e) {
      failure = e.message();
    }
    // settle gives the same failure.
    auto settling = writer.settle();
    // settle returns the failure as an exception_ptr rather than throwing it; null means there was
    // none.
    std::exception_ptr settled = co_await std::move(settling);
    try {
      if (settled) std::rethrow_exception(settled);
      // Appending this text on success makes the expected string fail to match.
      failure += " | settled without a failure";
    } catch (const Error& e) {
      failure += " | " + e.message();
    }
    co_return failure;
  };
  EXPECT_EQ(rt_.block_on(run()), "piece 3 is bad | piece 3 is bad");
  // Nothing of the file stays once the writer is gone.
  EXPECT_TRUE(names().empty());
}

// With one piece added and no failure, settle yields null and leaves nothing in dst.
TEST_F(PieceWriterTest, SettlingWithoutAFailureWritesWhatWasHandedOver) {
  auto run = [&]() -> asio::awaitable<bool> {
    PieceWriter writer(co_await asio::this_coro::executor, part("f.bin"), 4);
    auto adding = writer.add(0, bytes_of("abc"));
    co_await std::move(adding);
    auto settling = writer.settle();
    std::exception_ptr settled = co_await std::move(settling);
    co_return settled == nullptr;
  };
  EXPECT_TRUE(rt_.block_on(run()));
  EXPECT_TRUE(names().empty());
}

// A caller whose transfer failed hands that failure to finish: what is
// thrown is the failure that came first, a piece's handed over before it
// when there was one, else the transfer's; nothing of the file stays.
TEST_F(PieceWriterTest, FinishingAfterAFailedTransferThrowsTheFailureThatCameFirst) {
  // Runs twice: with no piece failure, the transfer's error passed to finish is thrown; with piece
  // 0 failing, the piece's error wins.
  for (bool piece_failed : {false, true}) {
    SCOPED_TRACE(piece_failed ? "a piece failed first" : "no piece failed");
    auto run = [&]() -> asio::awaitable<std::string> {
      PieceWriter writer(co_await asio::this_coro::executor, part("f.bin"), 4);
      PieceWriter::Work work = [piece_failed](std::span<const std::uint8_t>) {
        if (piece_failed) throw Error("piece 0 is bad");
      };
      auto adding = writer.add(0, bytes_of("x"), std::move(work));
      co_await std::move(adding);
      try {
        auto finishing = writer.finish(std::make_exception_ptr(Error("the transfer broke")));
        co_await std::move(finishing);
      } catch (const Error& e) {
        co_return e.message();
      }
      // Reaching this line means finish threw nothing, which the expectation rejects in both
      // cases.
      co_return "finished";
    };
    EXPECT_EQ(rt_.block_on(run()), piece_failed ? "piece 0 is bad" : "the transfer broke");
    EXPECT_TRUE(names().empty());
  }
}

// The first piece's Work blocks until released, so the writer is destroyed while that piece is
// still running; the temporary file must stay while it is in use and vanish once the piece is
// released.
TEST_F(PieceWriterTest, AWriterDroppedPartWayRemovesItsTemporaryFile) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto run = [&]() -> asio::awaitable<void> {
    PieceWriter writer(co_await asio::this_coro::executor, part("f.bin"), 4);
    PieceWriter::Work slow = [started, release](std::span<const std::uint8_t>) {
      started->store(true);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Sleeps in 1 ms steps, bounded at 30 s so the test cannot hang.
      while (!release->load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto adding = writer.add(0, bytes_of("first"), std::move(slow));
    co_await std::move(adding);
    for (int i = 1; i < 4; ++i) {
      // The later pieces go to offsets 10, 20 and 30, with no Work.
      auto more = writer.add(static_cast<std::uint64_t>(i) * 10, bytes_of("later"));
      co_await std::move(more);
    }
  };
  rt_.block_on(run());  // the writer is gone, its first piece still being written
  // One 30 s deadline covers both waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(started->load());
  EXPECT_EQ(names().size(), 1u);  // the temporary file, in use
  release->store(true);
  // Polls every 5 ms until the file is removed, which happens only after the release.
  while (!names().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace kavri::storage
