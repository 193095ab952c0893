// Runtime: block_on, stop (threads joined, context kept) and shutdown.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/util/error.h"
#include "engine/util/runtime.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed: tells whether pending work is still alive.
struct Witness {
  explicit Witness(std::shared_ptr<std::atomic<bool>> flag) : destroyed(std::move(flag)) {}
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  std::shared_ptr<std::atomic<bool>> destroyed;
  ~Witness() {
    if (destroyed) destroyed->store(true);
  }
};

// Waits on a timer that never fires in a test's lifetime, holding `w` and
// the timer in its frame.
asio::awaitable<void> park(std::shared_ptr<Witness> w) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  (void)w;
}

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  auto fails = []() -> asio::awaitable<void> {
    throw Error("boom");
    co_return;
  };
  try {
    rt.block_on(fails());
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "boom");
  }
}

TEST(Runtime, StopJoinsWorkersButKeepsPendingWork) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Runtime rt(3);
  auto witness = std::make_shared<Witness>(destroyed);
  rt.spawn(park(witness), "park");
  witness.reset();
  EXPECT_EQ(rt.block_on(answer()), 42);  // the pool is running

  rt.stop();
  EXPECT_FALSE(rt.in_worker());
  // The suspended task and its timer still exist: the context is kept.
  EXPECT_FALSE(destroyed->load());
  // Nothing runs any more: a handler posted now is never executed.
  asio::post(rt.context(), [ran] { ran->store(true); });
  try {
    rt.block_on(answer());
    FAIL() << "block_on on a stopped runtime returned";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "runtime is not running");
  }
  rt.stop();  // idempotent
  EXPECT_FALSE(destroyed->load());

  rt.shutdown();
  EXPECT_TRUE(destroyed->load());
  EXPECT_FALSE(ran->load());
  rt.shutdown();  // idempotent
}

TEST(Runtime, ShutdownWithoutStopDestroysPendingWork) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    rt.spawn(park(std::make_shared<Witness>(destroyed)), "park");
    EXPECT_EQ(rt.block_on(answer()), 42);
    EXPECT_FALSE(destroyed->load());
  }  // the destructor shuts down
  EXPECT_TRUE(destroyed->load());
}

TEST(Runtime, BlockOnFromWorkerIsRefused) {
  Runtime rt(2);
  auto inner = [&rt]() -> asio::awaitable<std::string> {
    try {
      rt.block_on(answer());
      co_return std::string("no error");
    } catch (const Error& e) {
      co_return e.message();
    }
  };
  EXPECT_EQ(rt.block_on(inner()), "block_on called from a runtime worker thread");
}


TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(2);
  auto task = [&rt]() -> asio::awaitable<std::string> {
    int local = 20;  // the work may use the caller's locals
    auto work = [&] {
      if (rt.in_worker()) throw Error("blocking work ran on a runtime worker");
      return local + 22;
    };
    int v = co_await run_blocking(std::move(work));
    co_return std::to_string(v) + (rt.in_worker() ? " on a worker" : " elsewhere");
  };
  EXPECT_EQ(rt.block_on(task()), "42 on a worker");
}

TEST(Runtime, BlockingWorkRethrowsItsError) {
  Runtime rt(2);
  auto task = []() -> asio::awaitable<std::string> {
    auto work = []() -> int { throw Error("disk on fire"); };
    try {
      co_await run_blocking(std::move(work));
      co_return std::string("no error");
    } catch (const Error& e) {
      co_return e.message();
    }
  };
  EXPECT_EQ(rt.block_on(task()), "disk on fire");
}

TEST(Runtime, BlockedWorkersDoNotStallTheRuntime) {
  // Every blocking thread is held up; the runtime's own threads still run
  // other tasks, and shutdown ends the waiting callers.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    for (int i = 0; i < 8; ++i) {
      rt.spawn([](std::shared_ptr<Witness> w, std::shared_ptr<std::atomic<bool>> release) -> asio::awaitable<void> {
        auto work = [release] {
          while (!release->load()) std::this_thread::sleep_for(1ms);
          return true;
        };
        co_await run_blocking(std::move(work));
        (void)w;
      }(std::make_shared<Witness>(destroyed), release), "blocked");
    }
    EXPECT_EQ(rt.block_on(answer()), 42);
    release->store(true);
  }
  EXPECT_TRUE(destroyed->load());
}

}  // namespace
}  // namespace kavri
