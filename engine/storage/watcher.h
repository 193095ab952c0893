#pragma once
// The folder watcher: an inotify watch on a folder tree that, after each
// burst of changes, rescans the folder into its catalog on a thread of its
// own. Dropping the FolderWatcher stops it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavri::storage {

// What a watcher's thread keeps for its rescans.
struct WatchContext {
  std::filesystem::path data_dir;
  std::string folder_id;
  std::filesystem::path root;
};

class RootClaim;

namespace detail {
struct ChannelState;
class Notifier;
}  // namespace detail

// The sending side of the watcher's event channel: unbounded, messages carry
// nothing. Destroying it disconnects the channel.
class EventSender {
 public:
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept;
  ~EventSender();
  // Queues one message; does nothing when the receiving side is gone.
  void send();

 private:
  friend std::pair<EventSender, class EventReceiver> make_event_channel();
  explicit EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void disconnect();
  std::shared_ptr<detail::ChannelState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();
  // Blocks until a message arrives (true) or the channel is disconnected with
  // nothing left in it (false).
  bool recv();
  // Discards every message already waiting; returns how many there were.
  std::size_t drain();

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel();
  explicit EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<EventSender, EventReceiver> make_event_channel();

// Hooks into the watcher's thread, for tests and diagnostics. Each is called
// on the watcher's thread and may be empty. They must not throw.
struct WatchObserver {
  std::function<void()> woke;             // a message arrived; the pause starts
  std::function<void()> rescan_started;   // after the pause and the drain
  std::function<void()> rescan_finished;  // the rescan is over (even when it failed)
  std::function<void()> stopped;          // the thread is about to end
};

// The running watch. Dropping it stops the notifier and disconnects the event
// channel; the watcher's thread ends at its next wait.
class FolderWatcher {
 public:
  FolderWatcher(FolderWatcher&&) noexcept;
  FolderWatcher& operator=(FolderWatcher&&) noexcept;
  ~FolderWatcher();

  const std::filesystem::path& root() const { return root_; }

 private:
  friend FolderWatcher start_folder_watcher(const std::filesystem::path&, WatchContext,
                                            WatchObserver);
  FolderWatcher(std::unique_ptr<detail::Notifier> watcher, std::filesystem::path root);

  std::unique_ptr<detail::Notifier> watcher_;
  std::filesystem::path root_;
};

// Watches `root` and every directory below it (directories created later
// included; the node's data directory never, so that the rescans' own
// catalog writes are no change), and starts the detached thread that runs
// run_watch_loop. A directory moved out of the tree loses its watches.
//
// Fails with the system's error when any directory's watch cannot be set up
// (a missing root, no permission, the system's limit of watches) or a thread
// cannot be started, and when the folder id's catalog is in use for another
// folder (claim_catalog_root; the watcher's thread holds the catalog for
// `context.root` while it runs); nothing keeps running then. A directory
// created later that cannot be watched is logged once as a warning, and from
// then on the folder is also rescanned every few seconds.
FolderWatcher start_folder_watcher(const std::filesystem::path& root, WatchContext context,
                                   WatchObserver observer = {});

// The body of the watcher's thread: wait for a message; pause 500 ms; drop
// what else arrived; rescan the folder into a freshly opened catalog
// (failures are dropped); repeat. Returns when the channel is disconnected.
// With `claim` (the watcher's hold on the catalog for the root), a rescan
// is passed over while the root is not the folder claimed
// (RootClaim::check_folder), logged as a warning when that starts.
void run_watch_loop(EventReceiver events, const WatchContext& context,
                    const WatchObserver& observer = {}, RootClaim* claim = nullptr);

}  // namespace kavri::storage
