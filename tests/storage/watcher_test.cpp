#include "engine/storage/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/catalog.h"
#include "engine/storage/root_claim.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "tests/storage/storage_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/volumes.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kavri::testing::TempDir;
using kavri::testing::write_file;

// Generous: the tests run on a loaded machine.
constexpr auto kDeadline = 20s;
// How long a quiet period must last before "no further rescan" is believed.
constexpr auto kQuiet = 1500ms;

// What the watcher's thread reported, shared with it (the thread is detached
// and may outlive a test that fails early).
struct Record {
  std::mutex mutex;
  std::condition_variable cv;
  int woke = 0;
  int started = 0;
  int finished = 0;
  bool stopped = false;
  std::vector<Clock::time_point> started_at;
  // While set, a rescan holds before it starts, until released.
  bool hold = false;
  bool holding = false;
};

// Keeps the warnings of the watcher.
class WarningSink : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::warn && target == log::kWatcher;
  }
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    warnings_.emplace_back(message);
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

WatchObserver observer_for(const std::shared_ptr<Record>& r) {
  WatchObserver o;
  auto bump = [r](auto&& change) {
    {
      std::lock_guard lock(r->mutex);
      change(*r);
    }
    r->cv.notify_all();
  };
  o.woke = [bump] { bump([](Record& x) { ++x.woke; }); };
  o.rescan_started = [r, bump] {
    bump([](Record& x) {
      ++x.started;
      x.started_at.push_back(Clock::now());
    });
    std::unique_lock lock(r->mutex);
    if (r->hold) {
      r->holding = true;
      r->cv.notify_all();
      r->cv.wait(lock, [&] { return !r->hold; });
      r->holding = false;
    }
  };
  o.rescan_finished = [bump] { bump([](Record& x) { ++x.finished; }); };
  o.stopped = [bump] { bump([](Record& x) { x.stopped = true; }); };
  return o;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(data_);
  }

  // A started watcher's thread must have ended before the folders go away.
  void TearDown() override {
    if (thread_started_) {
      EXPECT_TRUE(wait_for([](Record& r) { return r.stopped; }));
    }
  }

  FolderWatcher start() {
    auto w = start_folder_watcher(root_, WatchContext{data_, "F", root_}, observer_for(rec_));
    thread_started_ = true;
    return w;
  }

  // Waits until `pred` holds; false at the deadline.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds within = kDeadline) {
    std::unique_lock lock(rec_->mutex);
    return rec_->cv.wait_for(lock, within, [&] { return pred(*rec_); });
  }
  int finished() {
    std::lock_guard lock(rec_->mutex);
    return rec_->finished;
  }
  int started() {
    std::lock_guard lock(rec_->mutex);
    return rec_->started;
  }
  // Waits for `n` finished rescans, then makes sure no more follow.
  void expect_rescans_settle_at(int n) {
    ASSERT_TRUE(wait_for([n](Record& r) { return r.finished >= n; })) << "rescan " << n;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(finished(), n);
  }
  std::vector<std::string> catalog_paths() {
    Catalog c = open_catalog(catalog_path(data_, "F"));
    std::vector<std::string> out;
    for (const auto& f : list_tracked_files(c, "F")) out.push_back(f.relative_path);
    return out;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path data_ = dir_ / "data";
  std::shared_ptr<Record> rec_ = std::make_shared<Record>();
  bool thread_started_ = false;
};

TEST_F(WatcherTest, BurstOfWritesGivesOneRescanAfterThePause) {
  auto w = start();
  auto first = Clock::now();
  for (int i = 0; i < 10; ++i) write_file(root_ / ("f" + std::to_string(i)), "x");
  expect_rescans_settle_at(1);
  {
    std::lock_guard lock(rec_->mutex);
    ASSERT_EQ(rec_->started_at.size(), 1u);
    EXPECT_GE(rec_->started_at[0] - first, 500ms);
  }
  EXPECT_EQ(catalog_paths().size(), 10u);
}

TEST_F(WatcherTest, ReadingFilesStartsNoRescan) {
  write_file(root_ / "a", "content");
  write_file(root_ / "sub" / "b", "content");
  auto w = start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kavri::testing::read_file(root_ / "a"), "content");
    EXPECT_EQ(kavri::testing::read_file(root_ / "sub" / "b"), "content");
    (void)fs::directory_iterator(root_ / "sub");
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(started(), 0);
  // The watch is alive: a real change is seen.
  write_file(root_ / "c", "new");
  expect_rescans_settle_at(1);
}

TEST_F(WatcherTest, ChangeDuringRescanGivesExactlyOneMore) {
  {
    std::lock_guard lock(rec_->mutex);
    rec_->hold = true;
  }
  auto w = start();
  write_file(root_ / "first", "1");
  ASSERT_TRUE(wait_for([](Record& r) { return r.holding; }));
  // Several changes while the rescan is under way.
  write_file(root_ / "second", "2");
  write_file(root_ / "third", "3");
  fs::remove(root_ / "first");
  {
    std::lock_guard lock(rec_->mutex);
    rec_->hold = false;
  }
  rec_->cv.notify_all();
  expect_rescans_settle_at(2);
  EXPECT_EQ(catalog_paths(), (std::vector<std::string>{"second", "third"}));
}

TEST_F(WatcherTest, DirectoriesCreatedLaterAreWatched) {
  auto w = start();
  fs::create_directories(root_ / "new" / "deeper");
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished >= 1; }));
  std::this_thread::sleep_for(kQuiet);
  int before = finished();
  write_file(root_ / "new" / "deeper" / "file", "x");
  ASSERT_TRUE(wait_for([before](Record& r) { return r.finished > before; }));
  auto paths = catalog_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "new/deeper/file"), paths.end());
}

// Each kind of change starts a rescan, which records it. A second file
// stays: a rescan that would find none of the files the catalog tracks is
// not made (AnotherDirectoryAtThePathIsNotRescanned).
TEST_F(WatcherTest, MetadataRenameAndRemoveEachCount) {
  write_file(root_ / "a", "a");
  write_file(root_ / "kept", "k");
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"chmod", [&] { fs::permissions(root_ / "a", fs::perms::owner_read); }},
      {"rename", [&] { fs::rename(root_ / "a", root_ / "b"); }},
      {"append", [&] { std::ofstream(root_ / "b", std::ios::app) << "more"; }},
      {"remove", [&] { fs::remove(root_ / "b"); }},
  };
  auto w = start();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    int before = started();
    change();
    ASSERT_TRUE(wait_for([before](Record& r) { return r.started > before; }));
    ASSERT_TRUE(wait_for([](Record& r) { return r.finished == r.started; }));
  }
  std::this_thread::sleep_for(kQuiet);
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished == r.started; }));
  EXPECT_EQ(catalog_paths(), std::vector<std::string>{"kept"});
}

TEST_F(WatcherTest, DroppingWhileWaitingEndsTheThreadWithoutRescan) {
  { auto w = start(); }
  ASSERT_TRUE(wait_for([](Record& r) { return r.stopped; }));
  EXPECT_EQ(started(), 0);
  EXPECT_FALSE(fs::exists(catalog_path(data_, "F")));
}

TEST_F(WatcherTest, DroppingDuringThePauseLetsThatRescanRun) {
  std::optional<FolderWatcher> w(start());
  write_file(root_ / "x", "x");
  ASSERT_TRUE(wait_for([](Record& r) { return r.woke >= 1; }));
  w.reset();
  ASSERT_TRUE(wait_for([](Record& r) { return r.stopped; }));
  EXPECT_EQ(finished(), 1);
  EXPECT_EQ(catalog_paths(), std::vector<std::string>{"x"});
}

TEST_F(WatcherTest, MissingRootFailsAndStartsNothing) {
  try {
    start_folder_watcher(dir_ / "missing", WatchContext{data_, "F", dir_ / "missing"},
                         observer_for(rec_));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to watch \"" + (dir_ / "missing").native() + "\"");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rec_->stopped);  // no thread was started, so none ends
}

TEST_F(WatcherTest, RefusedFolderIdMakesRescansFailQuietly) {
  auto w = start_folder_watcher(root_, WatchContext{data_, "../F", root_}, observer_for(rec_));
  thread_started_ = true;
  write_file(root_ / "x", "x");
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished >= 1; }));
  EXPECT_TRUE(fs::is_empty(data_));
  EXPECT_FALSE(fs::exists(dir_ / "F.db"));
}

// The node's data directory inside the folder: the rescans' own catalog
// writes are no change, so one change gives one rescan, and the catalog
// files are not recorded.
TEST_F(WatcherTest, TheNodesDataDirectoryInTheFolderIsNeitherWatchedNorScanned) {
  const fs::path data = root_ / ".kavri";
  fs::create_directories(data);
  auto w = start_folder_watcher(root_, WatchContext{data, "F", root_}, observer_for(rec_));
  thread_started_ = true;
  write_file(root_ / "photo.jpg", "p");
  expect_rescans_settle_at(1);
  Catalog c = open_catalog(catalog_path(data, "F"));
  std::vector<std::string> paths;
  for (const auto& f : list_tracked_files(c, "F")) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, std::vector<std::string>{"photo.jpg"});
}

TEST_F(WatcherTest, ADirectoryThatCannotBeWatchedAtTheStartFailsIt) {
  fs::create_directories(root_ / "open" / "locked");
  fs::permissions(root_ / "open" / "locked", fs::perms::none);
  {
    test::PermissionsBite bite;
    try {
      start_folder_watcher(root_, WatchContext{data_, "F", root_}, observer_for(rec_));
      FAIL() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to watch \"" + (root_ / "open" / "locked").native() + "\"");
      EXPECT_EQ(e.causes(), std::vector<std::string>{"Permission denied (os error 13)"});
    }
  }
  fs::permissions(root_ / "open" / "locked", fs::perms::owner_all);
  // Nothing kept running, the catalog is held by nobody, and the folder
  // that was recorded for the id just now is recorded no more.
  EXPECT_FALSE(fs::exists(data_ / "F.root"));
  EXPECT_NO_THROW(claim_catalog_root(data_, "F", dir_ / "elsewhere", ClaimFor::joining));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rec_->stopped);
}

// A directory made later that cannot be watched: one warning, and from then
// on the folder is rescanned every few seconds, changes or not.
TEST_F(WatcherTest, ADirectoryThatCannotBeWatchedLaterMeansRescansEveryFewSeconds) {
  auto sink = std::make_shared<WarningSink>();
  log::set_sink(sink);
  std::optional<FolderWatcher> w;
  {
    // The watcher's threads start with the permissions of this one.
    test::PermissionsBite bite;
    w.emplace(start());
  }
  ASSERT_EQ(::mkdir((root_ / "locked").c_str(), 0), 0);
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished >= 1; }));
  const int after_change = finished();
  ASSERT_TRUE(wait_for([&](Record& r) { return r.finished >= after_change + 2; }));
  w.reset();
  log::set_sink(nullptr);
  EXPECT_EQ(sink->warnings(),
            std::vector<std::string>{"Cannot watch \"" + (root_ / "locked").native() +
                                     "\" for changes: Permission denied (os error 13); rescanning \"" +
                                     root_.native() + "\" every 3 seconds"});
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(WatcherTest, ADirectoryMovedOutOfTheFolderIsNoLongerWatched) {
  fs::create_directories(root_ / "sub");
  fs::create_directories(dir_ / "elsewhere");
  auto w = start();
  fs::rename(root_ / "sub", dir_ / "elsewhere" / "sub");
  expect_rescans_settle_at(1);
  write_file(dir_ / "elsewhere" / "sub" / "file", "x");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(started(), 1);
}

// Moved within the folder, a directory is watched under its new name: what
// is made in it later is watched too.
TEST_F(WatcherTest, ADirectoryMovedWithinTheFolderStaysWatched) {
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  auto w = start();
  fs::rename(root_ / "a", root_ / "b" / "a");
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished >= 1; }));
  fs::create_directories(root_ / "b" / "a" / "new");
  ASSERT_TRUE(wait_for([](Record& r) { return r.finished >= 2; }));
  std::this_thread::sleep_for(kQuiet);
  const int before = finished();
  write_file(root_ / "b" / "a" / "new" / "file", "x");
  ASSERT_TRUE(wait_for([before](Record& r) { return r.finished > before; }));
  auto paths = catalog_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "b/a/new/file"), paths.end());
}

TEST_F(WatcherTest, AnotherFolderUnderTheSameFolderIdIsRefused) {
  auto w = start();
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  try {
    start_folder_watcher(other, WatchContext{data_, "F", other}, {});
    FAIL() << "started";
  } catch (const Error& e) {
    const std::string o = "\"" + other.native() + "\"";
    EXPECT_EQ(e.message(), "Folder ID \"F\" belongs to the folder \"" + root_.native() +
                               "\" in this data directory, not to " + o + ": share " + o +
                               " under another folder ID (-f ID), or remove the record \"" +
                               (data_ / "F.root").native() + "\" to give the ID to " + o +
                               "; either way it starts afresh as a new folder, and joiners keep their copies of the "
                               "files shared before");
  }
  // The same folder again is fine.
  auto again = start_folder_watcher(root_, WatchContext{data_, "F", root_}, {});
}

// The watched path leading to another directory while the watcher runs
// (its volume taken out, another one mounted there; here the folder moved
// aside and an empty one made at its path): the rescans that changes of
// the watched tree bring are passed over, with one warning, and record no
// deletion. Once the folder is back at its path, rescans go on.
TEST_F(WatcherTest, AnotherDirectoryAtThePathIsNotRescanned) {
  auto sink = std::make_shared<WarningSink>();
  log::set_sink(sink);
  // Waits, rescan by rescan, until `done` holds; false at the deadline.
  auto eventually = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
      const int seen = finished();
      if (Clock::now() >= deadline) return false;
      wait_for([seen](Record& r) { return r.finished > seen; },
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    return true;
  };
  auto tombstones = [&] {
    Catalog c = open_catalog(catalog_path(data_, "F"));
    return list_tombstones(c, "F").size();
  };
  write_file(root_ / "a.jpg", "a");
  write_file(root_ / "b.jpg", "b");
  auto w = start();
  write_file(root_ / "c.jpg", "c");
  const std::vector<std::string> tracked = {"a.jpg", "b.jpg", "c.jpg"};
  ASSERT_TRUE(eventually([&] { return fs::exists(catalog_path(data_, "F")) && catalog_paths() == tracked; }));

  const fs::path aside = dir_ / "aside";
  fs::rename(root_, aside);
  fs::create_directories(root_);
  // The watches follow the folder aside: its changes still wake the
  // watcher, which would rescan the empty directory at the path.
  write_file(aside / "d.jpg", "d");
  ASSERT_TRUE(eventually([&] { return !sink->warnings().empty(); }));
  // A rescan that starts after this change is passed over too, unsaid.
  const int started_before = started();
  write_file(aside / "e.jpg", "e");
  ASSERT_TRUE(wait_for([started_before](Record& r) { return r.finished > started_before; }));
  EXPECT_EQ(catalog_paths(), tracked);
  EXPECT_EQ(tombstones(), 0u);
  const std::vector<std::string> warned = sink->warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "Not rescanning folder \"F\" until it is back\n\nCaused by:\n    The folder \"" +
                           root_.native() + "\" is now another directory than the one shared as \"F\"");

  fs::remove(root_);
  fs::rename(aside, root_);
  write_file(root_ / "f.jpg", "f");
  const std::vector<std::string> back = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
  EXPECT_TRUE(eventually([&] { return catalog_paths() == back; }));
  EXPECT_EQ(tombstones(), 0u);
  log::set_sink(nullptr);
}

// A watched folder on a volume without an id (a memory file system here;
// FUSE and network ones alike) follows the rule of a share: another volume
// in its place that holds one of its names with other bytes, size and
// time, and looks alike to the device and inode numbers, is not rescanned
// (one warning says why, no deletion is recorded); on the same mount, its
// user may delete its last file, and the rescan records the deletion.
TEST_F(WatcherTest, OnAVolumeWithoutAnIdTheFilesOrTheMountConfirmTheFolder) {
  if (const std::string why = kavri::testing::mount_skip_reason("tmpfs"); !why.empty()) GTEST_SKIP() << why;
  using kavri::testing::MountedVolume;
  using kavri::testing::put_entries;
  auto sink = std::make_shared<WarningSink>();
  log::set_sink(sink);
  struct SinkReset {
    ~SinkReset() { log::set_sink(nullptr); }
  } sink_reset;
  const fs::path mount_point = dir_ / "M", folder = mount_point / "Photos";
  // The rows of `id`: tracked paths, then deletions marked.
  auto rows = [&](const std::string& id) {
    Catalog c = open_catalog(catalog_path(data_, id));
    std::vector<std::string> out;
    for (const auto& f : list_tracked_files(c, id)) out.push_back(f.relative_path);
    for (const auto& t : list_tombstones(c, id)) out.push_back("deleted " + t.relative_path);
    return out;
  };
  // Watches `folder` as `id` with a channel of the test's own, so that
  // each rescan comes when the test asks for it.
  struct Watch {
    explicit Watch(EventSender sender) : events(std::move(sender)) {}
    EventSender events;
    std::thread thread;
    ~Watch() {
      { auto gone = std::move(events); }
      thread.join();
    }
  };
  auto watch = [&](const std::string& id, RootClaim& claim) {
    auto [tx, rx] = make_event_channel();
    auto w = std::make_unique<Watch>(std::move(tx));
    w->thread = std::thread([this, id, &claim, rx = std::move(rx), folder]() mutable {
      run_watch_loop(std::move(rx), WatchContext{data_, id, folder.native()}, observer_for(rec_), &claim);
    });
    return w;
  };
  auto rescan = [&](Watch& w) {
    const int before = finished();
    w.events.send();
    ASSERT_TRUE(wait_for([before](Record& r) { return r.finished > before; }));
  };

  {
    std::optional<MountedVolume> mounted;
    mounted.emplace(mount_point, "tmpfs");
    put_entries(mount_point, {{"Photos", "<dir>"}, {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"},
                              {"Photos/p3.jpg", "3"}});
    RootClaim claim = claim_catalog_root(data_, "F", folder);
    auto w = watch("F", claim);
    rescan(*w);
    const std::vector<std::string> tracked = {"p1.jpg", "p2.jpg", "p3.jpg"};
    EXPECT_EQ(rows("F"), tracked);

    if (!kavri::testing::remount_alike(mounted, mount_point, "tmpfs",
                                       {{"Photos", "<dir>"}, {"Photos/other.txt", "o"}, {"Photos/p1.jpg", "stick 2"}},
                                       folder))
      GTEST_SKIP() << "other mounts kept taking the device number of the volume taken out";
    rescan(*w);
    rescan(*w);
    EXPECT_EQ(rows("F"), tracked);
    const std::vector<std::string> warned = sink->warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "Not rescanning folder \"F\" until it is back\n\nCaused by:\n    None of the 3 files that "
                         "\"F\" tracks is in the folder \"" + folder.native() + "\" (one is there by name, with "
                         "another size or modification time), and no volume id tells that it is the folder shared as "
                         "\"F\" before. If it is, and its files were deleted, moved or renamed, share it under another "
                         "folder ID (-f ID), or remove the record \"" + (data_ / "F.root").native() +
                         "\" to give the ID to it; either way it starts afresh as a new folder, and joiners keep "
                         "their copies of the files shared before");
  }
  {
    MountedVolume mounted(mount_point, "tmpfs");
    put_entries(mount_point, {{"Photos", "<dir>"}, {"Photos/only.jpg", "1"}});
    RootClaim claim = claim_catalog_root(data_, "G", folder);
    auto w = watch("G", claim);
    rescan(*w);
    EXPECT_EQ(rows("G"), std::vector<std::string>{"only.jpg"});
    fs::remove(folder / "only.jpg");
    rescan(*w);
    EXPECT_EQ(rows("G"), std::vector<std::string>{"deleted only.jpg"});
  }
  EXPECT_EQ(sink->warnings().size(), 1u);
}

TEST(EventChannel, CountsMessagesAndReportsDisconnection) {
  auto [tx, rx] = make_event_channel();
  tx.send();
  tx.send();
  tx.send();
  EXPECT_TRUE(rx.recv());
  EXPECT_EQ(rx.drain(), 2u);
  tx.send();
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.recv());  // what was sent before the disconnect still arrives
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace kavri::storage
