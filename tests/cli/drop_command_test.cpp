// The drop command on an engine of its own, with the engine's clock moved by
// the test: a drop nobody claims ends with its lifetime.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "engine/net/beacon.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"
#include "tests/support/temp_dir.h"

namespace kavri::cli {
namespace {

using namespace std::chrono_literals;
using kavri::testing::TempDir;
using kavri::testing::write_file;

// The drop id of the first "Created Quick Drop" event.
class DropIdSink : public log::Sink {
 public:
  // Only info events on the drop target reach write, so the prefix check below sees just drop
  // creation messages.
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::info && target == log::kDrop;
  }
  void write(log::Level, std::string_view, std::string_view message) override {
    constexpr std::string_view kPrefix = "Created Quick Drop: ID=";
    // rfind with position 0 is a starts-with test; any other message returns without touching the
    // stored id.
    if (message.rfind(kPrefix, 0) != 0) return;
    {
      std::lock_guard lock(mutex_);
      // Everything after the prefix is kept as the id; the lock pairs with wait so the reader sees
      // a complete string.
      id_ = std::string(message.substr(kPrefix.size()));
    }
    // Notifying after the lock scope closes lets the woken waiter take the mutex at once.
    cv_.notify_all();
  }
  std::optional<std::string> wait(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // The predicate ignores spurious wakeups; if no id arrives within the limit the empty optional
    // is returned.
    cv_.wait_for(lock, within, [&] { return id_.has_value(); });
    return id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> id_;
};

// The LAN beacon port, to hear the drop's announcements.
class BeaconPort {
 public:
  BeaconPort() {
    // Binds to any local address on the beacon port, so broadcast announcements from the engine
    // reach this socket; either a failed socket or a failed bind throws.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(net::kBeaconPort);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw errno_error("binding the beacon port");
  }
  ~BeaconPort() { ::close(fd_); }
  // Whether a datagram holding `text` arrives within `wait`.
  bool hears(const std::string& text, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The remaining time is recomputed on every pass, so unrelated datagrams do not extend the
      // wait: with 10s allowed and a non-matching datagram at 3s, the next poll gets about 7s.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll error and a timeout both count as not heard.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[2048];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(text) != std::string_view::npos)
        return true;
    }
  }
  // Discards queued datagrams until 200ms pass with none, so a later hears only matches
  // announcements sent after this call.
  void drain() {
    pollfd p{fd_, POLLIN, 0};
    char buf[2048];
    while (::poll(&p, 1, 200) > 0) (void)::recv(fd_, buf, sizeof buf, 0);
  }

 private:
  int fd_ = -1;
};

TEST(DropCommand, EndsWhenTheDropExpiresAndItsBeaconStops) {
  constexpr std::int64_t kStart = 1'700'000'000;
  TempDir dir;
  write_file(dir / "f.txt", "content");
  auto sink = std::make_shared<DropIdSink>();
  // The sink is installed before the command starts, so the creation event cannot be missed.
  log::set_sink(sink);
  clock::set_for_testing(kStart);
  BeaconPort beacons;
  Runtime rt(2);

  Drop d;
  d.files = {dir / "f.txt"};
  d.db_dir = dir / "data";
  // The command runs on its own thread and reports how it ended as a string, either "completed" or
  // the error's message, for the main thread to compare.
  auto ended = std::async(std::launch::async, [&]() -> std::string {
    try {
      rt.block_on(run_command(d));
      return "completed";
    } catch (const Error& e) {
      return e.message();
    }
  });

  auto drop_id = sink->wait(20s);
  ASSERT_TRUE(drop_id);
  // The announcement must carry the drop id seen in the log.
  ASSERT_TRUE(beacons.hears(*drop_id, 10s));
  // At the expiry second a claim is still in time: the drop goes on.
  clock::set_for_testing(kStart + 600);
  // Announcements queued before the clock moved are dropped, so the next check needs a fresh one.
  beacons.drain();
  EXPECT_TRUE(beacons.hears(*drop_id, 10s));
  // A zero wait only polls the future; timeout means the command is still running.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

  // One second past the expiry second the drop must end.
  clock::set_for_testing(kStart + 601);
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "Quick Drop ended without delivery: expired");
  beacons.drain();
  // 2.5s without any datagram holding the id shows the beacon has stopped.
  EXPECT_FALSE(beacons.hears(*drop_id, 2500ms));

  // The clock, runtime and log sink are reset so later tests start from the defaults.
  clock::set_for_testing(std::nullopt);
  rt.shutdown();
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace kavri::cli
