/*
 * Runs two engines, a and b, in one process on one runtime with four threads, each with its own
 * data directory under a temporary directory and port 0, and sends log events at info and below
 * into a capture sink for assertions. Tests share folders on a with share() and join them from b
 * with join() or join_error(), and each of these blocks on the runtime until its coroutine ends.
 * Teardown releases both nodes before the runtime shuts down, then detaches the sink.
 */
#pragma once
// Two engines in one process on one runtime, with helpers to share, join
// and compare folder trees.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/sync/sync_client.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"
#include "tests/support/temp_dir.h"

namespace kavri::testing {

// Captures log events for assertions.
class CaptureSink : public log::Sink {
 public:
  // Only levels that compare at or below info are recorded, whatever the target.
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::info; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    events_.push_back({level, std::string(target), std::string(message)});
  }
  struct Event {
    log::Level level;
    std::string target, message;
  };
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
    // the engine goes on logging.
    return events_;
  }
  // Messages that start with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) {
    std::vector<std::string> out;
    // rfind with position 0 only looks for a match at the start, which makes it a prefix test.
    for (auto& e : events())
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    log::set_sink(sink);
    rt = std::make_unique<Runtime>(4);
    a = rt->block_on(start_node((dir / "a_data").string(), 0));
    b = rt->block_on(start_node((dir / "b_data").string(), 0));
  }
  void TearDown() override {
    // Endpoints belong to the runtime: release the nodes while it still runs.
    a = Node{};
    b = Node{};
    rt->shutdown();
    log::set_sink(nullptr);
  }

  std::string share(const std::filesystem::path& path, const std::string& folder_id,
                    records::SyncMode mode = records::SyncMode::TwoWay, std::string token = "tok_secret") {
    // Always shares from node a with read-write access, and returns the ticket as text.
    return rt->block_on(share_folder(a, path.string(), folder_id, records::AccessMode::ReadWrite, mode, token));
  }
  sync::SyncSummary join(const std::string& ticket_text, const std::filesystem::path& dest) {
    return rt->block_on(sync::sync_from_ticket(b, records::decode_pairing_ticket(ticket_text), dest));
  }
  std::string join_error(const records::PairingTicket& ticket, const std::filesystem::path& dest) {
    try {
      rt->block_on(sync::sync_from_ticket(b, ticket, dest));
      // An empty string means the join succeeded, which is why tests compare against "".
      return "";
    } catch (const Error& e) {
      // With KAVRI_TEST_FULL_ERRORS set, the debug form is returned, so tests that compare exact
      // messages will fail under it.
      if (std::getenv("KAVRI_TEST_FULL_ERRORS")) return e.debug();
      return e.message();
    }
  }

  TempDir dir;
  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<Runtime> rt;
  Node a, b;
};

}  // namespace kavri::testing
