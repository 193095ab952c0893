#include "engine/storage/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/storage/catalog.h"
#include "engine/storage/paths.h"
#include "engine/storage/root_claim.h"
#include "engine/storage/scan.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"

namespace kavri::storage {

// --- Event channel -------------------------------------------------------------

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
  bool connected = true;
};
}  // namespace detail

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    disconnect();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { disconnect(); }

void EventSender::disconnect() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->connected = false;
  }
  state_->cv.notify_all();
  state_.reset();
}

void EventSender::send() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
  }
  state_->cv.notify_one();
}

EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
EventReceiver::~EventReceiver() = default;

bool EventReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->pending > 0 || !state_->connected; });
  if (state_->pending == 0) return false;
  --state_->pending;
  return true;
}

std::size_t EventReceiver::drain() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, 0);
}

// --- inotify notifier ------------------------------------------------------------

namespace detail {

// Owns the inotify descriptor, the watches of every directory in the tree and
// the thread that turns inotify events into channel messages. Destroying it
// wakes that thread through an eventfd, joins it and then drops the sending
// side of the channel.
class Notifier {
 public:
  // Changes that send a message: creation, content, metadata, renames and
  // removal. Opening, reading and closing are not subscribed to at all.
  static constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

  Notifier(EventSender sender, std::filesystem::path data_dir)
      : sender_(std::move(sender)), data_dir_(std::move(data_dir)) {
    inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throw errno_error("Failed to create the change notifier");
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw errno_error("Failed to create the change notifier");
  }

  ~Notifier() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // The eventfd counter cannot overflow from one write; nothing to handle.
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // Watches the root (followed when it is a link) and every directory below
  // it but the node's data directory. Every watch must succeed: changes below
  // a directory without one would go unseen.
  void watch_root(const std::filesystem::path& root) {
    int wd = ::inotify_add_watch(inotify_.get(), root.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0)
      throw os_error(errno).context(
          fmt::format("Failed to watch {}", debug_str(root.native())));
    dirs_[wd] = root.native();
    root_ = root.native();
    watch_children(root.native());
  }

  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      throw os_error(e.code()).context("Failed to start the change notifier thread");
    }
  }

 private:
  // Adds watches for every directory below `dir`, not following links.
  void watch_children(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      cannot_watch(dir, errno);
      return;
    }
    std::vector<std::string> subdirs;
    while (dirent* ent = ::readdir(d)) {
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(dir + "/" + std::string(n));
    }
    ::closedir(d);
    for (const auto& sub : subdirs) watch_dir(sub);
  }

  void watch_dir(const std::string& dir) {
    if (is_data_dir(dir)) return;  // the node's own writes are no change
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      cannot_watch(dir, errno);
      return;
    }
    dirs_[wd] = dir;
    watch_children(dir);
  }

  bool is_data_dir(const std::string& dir) {
    if (!data_dir_id_) data_dir_id_ = file_id_of(data_dir_);  // it may appear later
    if (!data_dir_id_) return false;
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           FileId{st.st_dev, st.st_ino} == *data_dir_id_;
  }

  // A directory that is gone again, or is no directory (any more), needs no
  // watch. Any other failure at the start fails the start; later, the folder
  // is rescanned every few seconds from then on instead.
  void cannot_watch(const std::string& dir, int error) {
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
    if (!started_)
      throw os_error(error).context(fmt::format("Failed to watch {}", debug_str(dir)));
    log::warn(log::kWatcher, "Cannot watch {} for changes: {}; rescanning {} every {} seconds",
              debug_str(dir), os_error(error).message(), debug_str(root_),
              kFallbackRescan.count());
    if (!next_rescan_) next_rescan_ = Clock::now() + kFallbackRescan;
  }

  // Drops the watches of `dir` and everything below it (moved out of the
  // tree, or moved within it and watched again under its new name).
  void forget_tree(const std::string& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const std::string& p = it->second;
      if (p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (true) {
      int timeout = -1;
      if (next_rescan_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_rescan_ - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;  // nothing sensible left to do; the watch goes quiet
      if (next_rescan_ && Clock::now() >= *next_rescan_) {
        sender_.send();
        next_rescan_ = Clock::now() + kFallbackRescan;
      }
      if (r <= 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: a rescan is the only way to catch up, and
      // directories made meanwhile may still lack their watches (adding a
      // watch again to a watched directory keeps its watch).
      sender_.send();
      watch_children(root_);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    if ((ev.mask & kMask) == 0) return;
    sender_.send();
    if (!(ev.mask & IN_ISDIR) || ev.len == 0) return;
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    std::string path = it->second + "/" + ev.name;
    if (ev.mask & IN_MOVED_FROM) forget_tree(path);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_dir(path);
  }

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFallbackRescan{3};

  EventSender sender_;
  std::filesystem::path data_dir_;
  std::optional<FileId> data_dir_id_;
  Fd inotify_;
  Fd wake_;
  std::string root_;
  std::unordered_map<int, std::string> dirs_;
  bool started_ = false;                        // failures are no longer fatal
  std::optional<Clock::time_point> next_rescan_;  // set once a watch is missing
  std::thread thread_;
};

}  // namespace detail

// --- FolderWatcher -----------------------------------------------------------------

FolderWatcher::FolderWatcher(std::unique_ptr<detail::Notifier> watcher, std::filesystem::path root)
    : watcher_(std::move(watcher)), root_(std::move(root)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

FolderWatcher start_folder_watcher(const std::filesystem::path& root, WatchContext context,
                                   WatchObserver observer) {
  // The catalog is held for this root as long as the watcher's thread runs,
  // from before anything is watched. A folder id that names no catalog
  // holds nothing: its rescans fail quietly, as a catalog that cannot be
  // opened does.
  std::shared_ptr<RootClaim> claim;
  bool names_a_catalog = true;
  try {
    (void)catalog_path(context.data_dir, context.folder_id);
  } catch (const Error&) {
    names_a_catalog = false;
  }
  if (names_a_catalog)
    claim = std::make_shared<RootClaim>(claim_catalog_root(context.data_dir, context.folder_id, context.root));

  auto [sender, receiver] = make_event_channel();
  auto notifier = std::make_unique<detail::Notifier>(std::move(sender), context.data_dir);
  try {
    notifier->watch_root(root);
    notifier->start();
  } catch (...) {
    if (claim) claim->undo();
    throw;
  }
  try {
    std::thread([events = std::move(receiver), context = std::move(context),
                 observer = std::move(observer), claim = std::move(claim)]() mutable {
      run_watch_loop(std::move(events), context, observer, claim.get());
    }).detach();
  } catch (const std::system_error& e) {
    throw os_error(e.code()).context("Failed to start the folder watcher thread");
  }
  log::info(log::kWatcher, "FolderWatcher started on {}", debug_str(root.native()));
  return FolderWatcher(std::move(notifier), root);
}

void run_watch_loop(EventReceiver events, const WatchContext& context,
                    const WatchObserver& observer, RootClaim* claim) {
  auto notify = [](const std::function<void()>& f) {
    if (f) f();
  };
  // Whether the last rescan was passed over for a root that is not the
  // folder: said once, not at every rescan while it lasts.
  bool passed_over = false;
  while (events.recv()) {
    notify(observer.woke);
    // Let the burst of changes arrive, then fold it into this one rescan.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    events.drain();
    notify(observer.rescan_started);
    try {
      Catalog catalog = open_catalog(catalog_path(context.data_dir, context.folder_id));
      if (claim) {
        // A root that is no longer the folder (its volume taken out, or
        // another one in its place) is not rescanned: that would record
        // every file of the folder as deleted.
        try {
          claim->check_folder(catalog);
        } catch (const Error& e) {
          if (!passed_over)
            log::warn(log::kWatcher, "{}",
                      e.context(fmt::format("Not rescanning folder {} until it is back",
                                            debug_str(context.folder_id)))
                          .debug());
          passed_over = true;
          throw;
        }
        if (passed_over) log::info(log::kWatcher, "Folder {} is back: rescanning it", debug_str(context.folder_id));
        passed_over = false;
      }
      scan_folder(catalog, context.folder_id, context.root, context.data_dir);
    } catch (...) {
      // The next change tries again.
    }
    notify(observer.rescan_finished);
  }
  notify(observer.stopped);
}

}  // namespace kavri::storage
