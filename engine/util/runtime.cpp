#include "engine/util/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

#include <asio/error.hpp>

#include "engine/util/log.h"

namespace kavri {

namespace detail {

void log_task_failure(std::string_view name, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    log::warn(log::kCore, "Task {} failed: {}", name, err.debug());
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    log::warn(log::kCore, "Task {} failed: {}", name, err.what());
  } catch (const std::exception& err) {
    log::warn(log::kCore, "Task {} failed: {}", name, err.what());
  } catch (...) {
    log::warn(log::kCore, "Task {} failed with an unknown exception", name);
  }
}

namespace {
// Enough for a few requests that read or hash files at once; more would
// only compete for the same disk.
unsigned blocking_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }
}  // namespace

namespace {
// A thread pool whose threads carry `name` (new threads take their
// creator's name, so the creator wears it while the pool starts).
std::unique_ptr<asio::thread_pool> named_pool(unsigned threads, const char* name) {
  char own[16] = {};
  const bool named = ::pthread_getname_np(::pthread_self(), own, sizeof own) == 0;
  if (named) ::pthread_setname_np(::pthread_self(), name);
  auto pool = std::make_unique<asio::thread_pool>(threads);
  if (named) ::pthread_setname_np(::pthread_self(), own);
  return pool;
}
}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), pool_(named_pool(blocking_threads(), "kavri-blocking")) {}

BlockingPool::~BlockingPool() { shutdown(); }

asio::thread_pool::executor_type BlockingPool::executor() {
  if (!pool_) throw Error("runtime is shutting down");
  return pool_->get_executor();
}

void BlockingPool::shutdown() {
  if (!pool_) return;
  // Work already running finishes; what is still queued is destroyed here,
  // while the context's other services can still take what its
  // destruction releases.
  pool_->stop();
  pool_->join();
  pool_.reset();
}

}  // namespace detail

unsigned default_runtime_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) <= 2) return 1;
  return 2;
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  ctx_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
  work_.emplace(ctx_->get_executor());
  threads_.reserve(threads);
  ids_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([ctx = ctx_.get()] {
        // Named so that a profile or `top -H` tells them from the pool's.
        ::pthread_setname_np(::pthread_self(), "kavri-runtime");
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            // A handler threw past its task; keep the worker alive.
            log::warn(log::kCore, "Runtime worker caught an exception: {}", e.what());
          }
        }
      });
      ids_.push_back(threads_.back().get_id());
    }
  } catch (...) {
    // A thread that cannot be started: join those that were, or their
    // std::thread objects would end the process when destroyed.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return *ctx_; }

asio::any_io_executor Runtime::executor() { return ctx_->get_executor(); }

bool Runtime::in_worker() const {
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void Runtime::check_not_worker() const {
  if (in_worker()) throw Error("block_on called from a runtime worker thread");
}

void Runtime::check_running() const {
  // A task spawned on a stopped context would never run, and its caller
  // would wait forever.
  if (!ctx_ || ctx_->stopped()) throw Error("runtime is not running");
}

void Runtime::stop() {
  if (!ctx_) return;
  work_.reset();
  ctx_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  ids_.clear();
}

void Runtime::shutdown() {
  if (!ctx_) return;
  stop();
  // Destroying the context destroys every pending handler and suspended
  // coroutine, releasing what they hold.
  ctx_.reset();
}

}  // namespace kavri
