#include "app/services/engine_worker.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace kavri::app {

struct EngineWorker::Queue {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool running = false;
};

EngineWorker& EngineWorker::instance() {
  // Never destroyed, like the engine it calls: at exit the thread may still
  // be inside an engine call.
  static EngineWorker* worker = new EngineWorker();
  return *worker;
}

EngineWorker::EngineWorker() : queue_(new Queue) {
  Queue* q = queue_;
  std::thread([q] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(q->mutex);
        q->wake.wait(lock, [q] { return !q->jobs.empty(); });
        job = std::move(q->jobs.front());
        q->jobs.pop_front();
        q->running = true;
      }
      try {
        job();
      } catch (...) {
        // A job reports its own failures; nothing may end this thread.
      }
      std::lock_guard lock(q->mutex);
      q->running = false;
    }
  }).detach();
}

void EngineWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

bool EngineWorker::busy() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->running || !queue_->jobs.empty();
}

}  // namespace kavri::app
