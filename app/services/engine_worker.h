#pragma once
// Engine calls off the UI thread. The engine's calls block for as long as
// its work runs (a whole join, a 1 GiB receive); made on the UI thread they
// would freeze the window and every timer and socket of the app. They run
// instead on one worker thread, one at a time in the order they were made,
// and each result comes back to its receiver's thread as a queued call.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QObject>

namespace kavri::app {

// The process's engine thread: jobs run one at a time in the order given.
// It lives until the process ends (a job may still be inside the engine at
// exit; nothing waits for it).
class EngineWorker {
 public:
  static EngineWorker& instance();
  void post(std::function<void()> job);

  // True while a job runs or waits.
  bool busy() const;

 private:
  EngineWorker();
  struct Queue;
  Queue* queue_;
};

// Engine calls made on behalf of one object. A result whose receiver is gone
// is dropped; destroying this object (a member of the receiver) marks it
// gone, under the same lock that delivers results.
class EngineCalls {
 public:
  explicit EngineCalls(QObject* receiver) : target_(std::make_shared<Target>(receiver)) {}
  ~EngineCalls() {
    std::lock_guard lock(target_->mutex);
    target_->receiver = nullptr;
  }
  EngineCalls(const EngineCalls&) = delete;
  EngineCalls& operator=(const EngineCalls&) = delete;

  // Runs `job` on the engine thread, then `done(result)` on the receiver's
  // thread. `job` must not throw.
  template <class R>
  void run(std::function<R()> job, std::function<void(R)> done) {
    auto target = target_;
    EngineWorker::instance().post([target, job = std::move(job), done = std::move(done)] {
      auto result = std::make_shared<R>(job());
      std::lock_guard lock(target->mutex);
      if (!target->receiver) return;
      QMetaObject::invokeMethod(
          target->receiver, [done, result] { done(std::move(*result)); }, Qt::QueuedConnection);
    });
  }

 private:
  struct Target {
    explicit Target(QObject* r) : receiver(r) {}
    std::mutex mutex;
    QObject* receiver;
  };
  std::shared_ptr<Target> target_;
};

}  // namespace kavri::app
