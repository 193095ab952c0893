#include "engine/storage/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/catalog.h"
#include "engine/storage/chunker.h"
#include "engine/storage/mounts.h"
#include "engine/storage/plan_cache.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"
#include "engine/util/hex.h"
#include "tests/storage/storage_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/volumes.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::TempDir;
using kavri::testing::write_file;
using Plan = ChunkPlanCache::Plan;
using records::Tombstone;
using records::TrackedFile;
using test::b3sum_hex;
using test::sqlite_shell;

const Hash kZero{};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    catalog_.emplace(open_catalog(db_));
  }

  std::vector<TrackedFile> scan() { return scan_folder(*catalog_, "F", root_); }
  std::map<std::string, TrackedFile> rows() {
    std::map<std::string, TrackedFile> out;
    for (auto& f : list_tracked_files(*catalog_, "F")) out[f.relative_path] = f;
    return out;
  }
  std::map<std::string, Tombstone> tombstones() {
    std::map<std::string, Tombstone> out;
    for (auto& t : list_tombstones(*catalog_, "F")) out[t.relative_path] = t;
    return out;
  }
  static std::vector<std::string> paths(const std::vector<TrackedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relative_path);
    return out;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path db_ = dir_ / "F.db";
  std::optional<Catalog> catalog_;
};

TEST_F(ScanTest, RecordsFilesAndDirectoriesWithB3sumDigests) {
  write_file(root_ / "a.txt", "hello");
  write_file(root_ / "empty", "");
  write_file(root_ / "sub" / "b.bin", test::as_string(test::pattern_bytes(300000)));
  fs::create_directories(root_ / "sub" / "deeper");

  auto result = scan();
  auto p = paths(result);
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.bin", "sub/deeper"}));

  auto stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  for (const auto& f : result) {
    SCOPED_TRACE(f.relative_path);
    EXPECT_EQ(stored[f.relative_path], f);  // what is returned is what is stored
    EXPECT_EQ(f.sync_status, "synced");
    struct stat st;
    ASSERT_EQ(::lstat((root_ / f.relative_path).c_str(), &st), 0);
    EXPECT_EQ(f.mtime_ns, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    if (f.relative_path == "sub" || f.relative_path == "sub/deeper") {
      EXPECT_TRUE(f.is_directory);
      EXPECT_EQ(f.file_size, 0u);
      EXPECT_EQ(f.content_hash, kZero);
    } else {
      EXPECT_FALSE(f.is_directory);
      EXPECT_EQ(f.file_size, fs::file_size(root_ / f.relative_path));
      EXPECT_EQ(to_hex(f.content_hash), b3sum_hex(root_ / f.relative_path));
    }
  }
  EXPECT_EQ(stored["empty"].content_hash, blake3(std::string_view()));
  EXPECT_EQ(sqlite_shell(db_, "SELECT DISTINCT sync_status, length(content_hash) FROM tracked_files;"),
            "synced|32\n");
}

TEST_F(ScanTest, WalksDepthFirstWithEachDirectoryBeforeItsContents) {
  for (const char* p : {"a/1", "a/b/2", "a/b/c/3", "d/4", "5"}) write_file(root_ / p, p);
  auto p = paths(scan());
  ASSERT_EQ(p.size(), 9u);
  auto pos = [&](const std::string& s) {
    return std::find(p.begin(), p.end(), s) - p.begin();
  };
  for (const char* dir : {"a", "a/b", "a/b/c", "d"}) {
    std::string prefix = std::string(dir) + "/";
    // Everything below the directory follows it directly, as one block.
    std::vector<long> below;
    for (const auto& q : p)
      if (q.rfind(prefix, 0) == 0) below.push_back(pos(q));
    std::sort(below.begin(), below.end());
    ASSERT_FALSE(below.empty());
    EXPECT_EQ(below.front(), pos(dir) + 1) << dir;
    EXPECT_EQ(below.back() - below.front() + 1, static_cast<long>(below.size())) << dir;
  }
  EXPECT_EQ(std::count(p.begin(), p.end(), ""), 0);  // the root itself is never recorded
}

TEST_F(ScanTest, LinksBelowTheRootAreFilesAndTheRootLinkIsFollowed) {
  write_file(dir_ / "outside" / "dir" / "x", "x");
  fs::create_directories(root_ / "sub");
  write_file(root_ / "sub" / "inside.txt", "inside content");
  fs::create_symlink(root_ / "sub" / "inside.txt", root_ / "file-link");
  fs::create_symlink(dir_ / "outside" / "dir", root_ / "dir-link");
  fs::create_symlink(dir_ / "nowhere", root_ / "dangling");
  fs::create_symlink(root_, dir_ / "root-link");

  scan_folder(*catalog_, "F", dir_ / "root-link");
  auto found = rows();
  ASSERT_EQ(found.size(), 3u);  // file-link, sub, sub/inside.txt
  const auto& f = found["file-link"];
  EXPECT_FALSE(f.is_directory);
  // Size from the link itself, content through it.
  EXPECT_EQ(f.file_size, fs::read_symlink(root_ / "file-link").native().size());
  EXPECT_EQ(to_hex(f.content_hash), b3sum_hex(root_ / "sub" / "inside.txt"));
  EXPECT_EQ(rows().count("dir-link/x"), 0u);
}

// A link's content counts only when the file it finally leads to lies in the
// folder: anything else would hand out files the folder does not hold.
TEST_F(ScanTest, LinksToFilesOutsideTheRootArePassedOver) {
  write_file(dir_ / "outside" / "secret.txt", "outside content");
  write_file(root_ / "inside.txt", "inside");
  fs::create_directories(root_ / "sub");
  fs::create_symlink("/etc/passwd", root_ / "sub" / "passwd");
  fs::create_symlink("../../outside/secret.txt", root_ / "sub" / "climbs-out");
  fs::create_symlink(root_ / "sub" / "passwd", root_ / "to-a-link-that-leaves");
  fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "outside" / "hop");
  fs::create_symlink(dir_ / "outside" / "hop", root_ / "to-an-outside-link");
  // Out of the folder and back into it: the file is the folder's own.
  fs::create_symlink(root_, dir_ / "alias");
  fs::create_symlink(dir_ / "alias" / "inside.txt", root_ / "back-in");

  scan();
  std::vector<std::string> kept;
  for (const auto& [path, row] : rows()) kept.push_back(path);
  EXPECT_EQ(kept, (std::vector<std::string>{"back-in", "inside.txt", "sub"}));
  EXPECT_EQ(rows()["back-in"].content_hash, blake3(std::string_view("inside")));
}

// The node's data directory inside the folder is the node's, not the
// folder's: its catalog, log files and identity are never recorded, known by
// device and inode whatever path names it. Rows an earlier scan made of it
// become deletions.
TEST_F(ScanTest, TheNodesOwnDataDirectoryIsPassedOver) {
  write_file(root_ / "photo.jpg", "p");
  write_file(root_ / ".kavri" / "node_id.txt", "node_x");
  write_file(root_ / ".kavri" / "F.db", "db");
  fs::create_symlink(root_ / ".kavri" / "node_id.txt", root_ / "id-link");
  scan();
  ASSERT_EQ(rows().size(), 5u);

  fs::create_symlink(root_ / ".kavri", dir_ / "data-alias");
  auto result = scan_folder(*catalog_, "F", root_, dir_ / "data-alias");
  EXPECT_EQ(paths(result), std::vector<std::string>{"photo.jpg"});
  std::vector<std::string> deleted;
  for (const auto& [path, t] : tombstones()) deleted.push_back(path);
  EXPECT_EQ(deleted, (std::vector<std::string>{".kavri", ".kavri/F.db", ".kavri/node_id.txt", "id-link"}));

  // A data directory elsewhere changes nothing.
  EXPECT_EQ(scan_folder(*catalog_, "F", root_, dir_ / "elsewhere").size(), 5u);
}

TEST_F(ScanTest, NamesAreTextWithForwardSlashes) {
  write_file(root_ / "sub" / "name", "1");
  write_file(root_ / std::string("bad\xff\xfe.txt"), "2");
  write_file(root_ / "back\\slash", "3");
  auto p = paths(scan());
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"back/slash", "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt", "sub",
                                         "sub/name"}));
  // The file with the undecodable name was hashed from its real name.
  EXPECT_EQ(rows()["bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"].content_hash, blake3(std::string_view("2")));
}

TEST_F(ScanTest, FileReplacedByDirectoryKeepsIsDirectoryZeroInItsRow) {
  write_file(root_ / "x", "was a file");
  scan();
  fs::remove(root_ / "x");
  fs::create_directory(root_ / "x");
  auto result = scan();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0].is_directory);
  EXPECT_EQ(sqlite_shell(db_, "SELECT is_directory, file_size, hex(content_hash) FROM tracked_files "
                              "WHERE relative_path = 'x';"),
            "0|0|" + std::string(64, '0') + "\n");
}

TEST_F(ScanTest, VanishedPathsBecomeLocalDeletionRecordsSharingOneTime) {
  for (const char* p : {"keep", "gone1", "dir/gone2", "dir/gone3"}) write_file(root_ / p, p);
  scan();
  auto before = rows();
  std::uint64_t t0 = *clock::unix_seconds();
  fs::remove_all(root_ / "dir");
  fs::remove(root_ / "gone1");
  auto result = scan();
  std::uint64_t t1 = *clock::unix_seconds();
  EXPECT_EQ(paths(result), std::vector<std::string>{"keep"});
  EXPECT_EQ(rows().size(), 1u);

  auto tombs = tombstones();
  ASSERT_EQ(tombs.size(), 4u);
  std::uint64_t when = tombs.begin()->second.deleted_at;
  EXPECT_GE(when, t0);
  EXPECT_LE(when, t1);
  for (const auto& [path, t] : tombs) {
    SCOPED_TRACE(path);
    EXPECT_EQ(t.folder_id, "F");
    EXPECT_EQ(t.deleted_by_node, "local");
    EXPECT_EQ(t.deleted_hash, before[path].content_hash);
    EXPECT_EQ(t.deleted_at, when);
  }
}

TEST_F(ScanTest, ReappearingPathLosesItsTombstone) {
  write_file(root_ / "x", "1");
  scan();
  fs::remove(root_ / "x");
  scan();
  ASSERT_EQ(tombstones().count("x"), 1u);
  write_file(root_ / "x", "22");
  scan();
  EXPECT_EQ(tombstones().count("x"), 0u);
  EXPECT_EQ(rows()["x"].file_size, 2u);
}

TEST_F(ScanTest, OtherFoldersAndUnreadableRowsAreLeftAlone) {
  sqlite_shell(db_, "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, "
                    "mtime_ns, updated_at) VALUES ('G', 'theirs', zeroblob(32), 0, 0, 0), "
                    "('F', 'short-hash', zeroblob(31), 0, 0, 0);");
  scan();
  EXPECT_EQ(sqlite_shell(db_, "SELECT folder_id, relative_path FROM tracked_files ORDER BY 1;"),
            "F|short-hash\nG|theirs\n");
  EXPECT_EQ(sqlite_shell(db_, "SELECT count(*) FROM tombstones;"), "0\n");
}

TEST_F(ScanTest, MissingOrUnreadableRootFailsAndRecordsNoDeletion) {
  write_file(root_ / "a", "a");
  write_file(root_ / "b/c", "c");
  scan();
  ASSERT_EQ(rows().size(), 3u);

  fs::rename(root_, dir_ / "moved");
  try {
    scan();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to read folder \"" + root_.native() + "\"");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
  fs::rename(dir_ / "moved", root_);
  fs::permissions(root_, fs::perms::none);
  {
    test::PermissionsBite bite;
    EXPECT_THROW(scan(), Error);
  }
  fs::permissions(root_, fs::perms::owner_all);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_TRUE(tombstones().empty());
}

TEST_F(ScanTest, UnlistableDirectoryHidesNothingAsDeleted) {
  write_file(root_ / "locked" / "x", "x");
  write_file(root_ / "locked" / "inner" / "y", "y");
  write_file(root_ / "locked-sibling", "s");
  write_file(root_ / "other", "o");
  scan();
  ASSERT_EQ(rows().size(), 6u);

  fs::remove(root_ / "other");
  fs::permissions(root_ / "locked", fs::perms::none);
  std::vector<TrackedFile> result;
  {
    test::PermissionsBite bite;
    result = scan();
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  auto p = paths(result);
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"locked", "locked-sibling"}));
  auto tombs = tombstones();
  ASSERT_EQ(tombs.size(), 1u);  // only the file really gone
  EXPECT_EQ(tombs.begin()->first, "other");
  EXPECT_EQ(rows().count("locked/inner/y"), 1u);
}

TEST_F(ScanTest, FileThatCannotBeOpenedFailsTheScan) {
  write_file(root_ / "ok", "1");
  write_file(root_ / "private", "2");
  fs::permissions(root_ / "private", fs::perms::none);
  test::PermissionsBite bite;
  try {
    scan();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Failed to open file for chunking: \"" + (root_ / "private").native() + "\"");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"Permission denied (os error 13)"});
  }
}

TEST_F(ScanTest, PipesAreSkippedWithoutBlocking) {
  write_file(root_ / "file", "1");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(paths(scan()), std::vector<std::string>{"file"});
}

// How the folder service reaches a file a peer names: a regular file, no
// link on the way but a last one that stays in the folder, never the data
// directory, and never an open that could wait (a pipe) or act (a device).
TEST(OpenRegularBelow, OnlyRegularFilesOfTheFolder) {
  TempDir d;
  const fs::path root = d / "root";
  write_file(root / "a.txt", "a");
  write_file(root / "sub" / "b.txt", "b");
  write_file(root / "data" / "id.txt", "i");
  write_file(d / "outside.txt", "o");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root / "sub", root / "sub-link");
  fs::create_symlink(root / "sub" / "b.txt", root / "in");
  fs::create_symlink(d / "outside.txt", root / "out");
  fs::create_symlink(root / "pipe", root / "pipe-link");
  fs::create_symlink(root / "data" / "id.txt", root / "data-link");
  fs::create_symlink("/dev/zero", root / "device");
  const auto data = file_id_of(root / "data");
  ASSERT_TRUE(data);

  struct Case {
    std::string path;
    bool final_link;
    std::optional<std::string> content;  // none: nothing is opened
  };
  const Case cases[] = {
      {"a.txt", true, "a"},           {"sub/b.txt", true, "b"},
      {"in", true, "b"},              {"in", false, std::nullopt},
      {"out", true, std::nullopt},    {"sub-link/b.txt", true, std::nullopt},
      {"pipe", true, std::nullopt},   {"pipe-link", true, std::nullopt},
      {"device", true, std::nullopt}, {"data/id.txt", true, std::nullopt},
      {"data-link", true, std::nullopt}, {"sub", true, std::nullopt},
      {"missing", true, std::nullopt},   {"a.txt/x", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = open_regular_below(root, c.path, data, c.final_link);
    ASSERT_EQ(fd.has_value(), c.content.has_value());
    if (!fd) continue;
    char buf[16];
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), *c.content);
  }
  // Without a data directory to leave out, its files are files like others.
  EXPECT_TRUE(open_regular_below(root, "data/id.txt", std::nullopt, false));
}

TEST(SafeRelativePath, AcceptsOnlyPlainComponents) {
  for (std::string ok : {"a/b.txt", "a", "a b/c", "...", "a..b/c", "caf\xc3\xa9"})
    EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  const std::string bad[] = {"", "/a", "a//b", "a/", "./a", "a/../b", "..", ".", "C:/a", "a:b",
                             "a\\..\\b", "..\\x", "\\a", "a\\", std::string("a\0b", 3)};
  for (const auto& b : bad) EXPECT_FALSE(is_safe_relative_path(b)) << b;
}

class ApplyTombstoneTest : public ScanTest {
 protected:
  Tombstone tomb(const std::string& path) {
    Hash h;
    h.fill(7);
    return Tombstone{"F", path, h, 1234, "node_peer"};
  }
};

TEST_F(ApplyTombstoneTest, RemovesFilesAndTreesAndRecordsThePeersRecord) {
  write_file(root_ / "f.txt", "f");
  write_file(root_ / "d" / "x", "x");
  write_file(root_ / "d" / "e" / "y", "y");
  scan();
  for (const char* p : {"f.txt", "d", "never-existed"}) apply_tombstone(*catalog_, root_, tomb(p));
  EXPECT_FALSE(fs::exists(root_ / "f.txt"));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  auto tombs = tombstones();
  ASSERT_EQ(tombs.size(), 3u);
  EXPECT_EQ(tombs["d"], tomb("d"));
  auto r = rows();
  EXPECT_EQ(r.count("f.txt") + r.count("d"), 0u);
  // Rows below the removed directory wait for the next scan.
  EXPECT_EQ(r.count("d/x"), 1u);
  scan();
  EXPECT_EQ(tombstones()["d/x"].deleted_by_node, "local");
}

TEST_F(ApplyTombstoneTest, RefusesUnsafePathsAndRecordsNothing) {
  write_file(dir_ / "victim", "v");
  for (const char* p : {"../victim", "/etc/passwd", "a/../../victim", ""}) {
    EXPECT_THROW(apply_tombstone(*catalog_, root_, tomb(p)), Error) << p;
  }
  EXPECT_TRUE(fs::exists(dir_ / "victim"));
  EXPECT_TRUE(tombstones().empty());
}

TEST_F(ApplyTombstoneTest, NeverFollowsALinkBelowTheRoot) {
  write_file(dir_ / "outside" / "x", "precious");
  write_file(dir_ / "outside" / "sub" / "y", "precious");
  fs::create_symlink(dir_ / "outside", root_ / "a");
  fs::create_directories(root_ / "real");
  fs::create_symlink(dir_ / "outside", root_ / "real" / "inner-link");

  for (const char* p : {"a/x", "a/sub", "a/sub/y"}) {
    try {
      apply_tombstone(*catalog_, root_, tomb(p));
      ADD_FAILURE() << p;
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("symbolic link"), std::string::npos) << e.message();
    }
  }
  EXPECT_TRUE(tombstones().empty());
  // Removing a directory that holds a link removes the link, not its target.
  apply_tombstone(*catalog_, root_, tomb("real"));
  EXPECT_FALSE(fs::exists(root_ / "real"));
  // A record naming the link itself removes the link.
  apply_tombstone(*catalog_, root_, tomb("a"));
  EXPECT_FALSE(fs::is_symlink(root_ / "a"));
  EXPECT_EQ(kavri::testing::read_file(dir_ / "outside" / "x"), "precious");
  EXPECT_EQ(kavri::testing::read_file(dir_ / "outside" / "sub" / "y"), "precious");
}

TEST_F(ApplyTombstoneTest, FailedInsertSkipsTheDelete) {
  write_file(root_ / "x", "x");
  scan();
  Tombstone t = tomb("x");
  t.deleted_at = 1ull << 63;  // too large for a database integer
  EXPECT_THROW(apply_tombstone(*catalog_, root_, t), Error);
  EXPECT_EQ(rows().count("x"), 1u);
  EXPECT_TRUE(tombstones().empty());
}

// A file the caller has just written and verified is recorded with the hash
// it knows, without being read, only while it is the very file it stat'ed,
// unchanged; any change since makes the scan read it as usual.
TEST_F(ScanTest, KnownHashesAreTakenOnlyForTheSameUnchangedFile) {
  write_file(root_ / "a", "alpha");
  const Hash made_up = blake3(std::string_view("not what a holds"));
  auto known_now = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat((root_ / rel).c_str(), &st), 0);
    return KnownFiles{{rel, known_file(st, made_up)}};
  };
  KnownFiles known = known_now("a");
  scan_folder(*catalog_, "F", root_, {}, &known);
  EXPECT_EQ(rows()["a"].content_hash, made_up);  // taken, not read

  struct Change {
    std::string what;
    std::function<void()> change;
  } changes[] = {
      {"other size", [&] { write_file(root_ / "a", "alpha2"); }},
      {"same size, other time",
       [&] {
         write_file(root_ / "a", "alphb");
         struct timespec times[2] = {{1, 0}, {1, 0}};
         ::utimensat(AT_FDCWD, (root_ / "a").c_str(), times, 0);
       }},
      {"other file under the name",
       [&] {
         write_file(root_ / "a.new", "alphc");
         fs::rename(root_ / "a.new", root_ / "a");
       }},
  };
  for (const auto& c : changes) {
    known = known_now("a");
    c.change();
    scan_folder(*catalog_, "F", root_, {}, &known);
    EXPECT_EQ(to_hex(rows()["a"].content_hash), b3sum_hex(root_ / "a")) << c.what;
  }
  // A path the caller does not know is read; a directory is never taken.
  write_file(root_ / "b", "beta");
  fs::create_directories(root_ / "d");
  known = known_now("a");
  scan_folder(*catalog_, "F", root_, {}, &known);
  EXPECT_EQ(to_hex(rows()["b"].content_hash), b3sum_hex(root_ / "b"));
  EXPECT_EQ(rows()["a"].content_hash, made_up);
  EXPECT_EQ(rows()["d"].content_hash, kZero);
}

// What a scan hands to the next one: the files it read that had been still
// for two seconds (by the engine's clock) and those it took over, each with
// the stat of its read; a file changed since is read again by the next scan.
TEST_F(ScanTest, HashedFilesCarryOverToTheNextScanOnlyOnceSettled) {
  write_file(root_ / "a", "alpha");
  write_file(root_ / "b", "beta");
  fs::create_directories(root_ / "d");
  const std::uint64_t now = *clock::unix_seconds();

  KnownFiles fresh;
  scan_folder(*catalog_, "F", root_, {}, nullptr, &fresh);
  EXPECT_TRUE(fresh.empty()) << "files changed just now are not carried over";

  struct ClockBack {
    ~ClockBack() { clock::set_for_testing(std::nullopt); }
  } restore;
  clock::set_for_testing(static_cast<std::int64_t>(now + 10));
  KnownFiles settled;
  scan_folder(*catalog_, "F", root_, {}, nullptr, &settled);
  ASSERT_EQ(settled.size(), 2u) << "a and b; never a directory";
  EXPECT_EQ(to_hex(settled.at("a").hash), b3sum_hex(root_ / "a"));

  // Taken over unread (a made-up hash shows it) and carried on.
  settled.at("a").hash = blake3(std::string_view("not what a holds"));
  KnownFiles next;
  scan_folder(*catalog_, "F", root_, {}, &settled, &next);
  EXPECT_EQ(rows()["a"].content_hash, settled.at("a").hash);
  EXPECT_EQ(next.at("a").hash, settled.at("a").hash);

  // b changes (same size): read again, and not carried over until it has
  // settled once more (the clock back to the present, where b is fresh).
  clock::set_for_testing(std::nullopt);
  write_file(root_ / "b", "BETA");
  KnownFiles after;
  scan_folder(*catalog_, "F", root_, {}, &next, &after);
  EXPECT_EQ(to_hex(rows()["b"].content_hash), b3sum_hex(root_ / "b"));
  EXPECT_EQ(after.count("b"), 0u);
  EXPECT_EQ(after.count("a"), 1u);
}

// A scan that reads a file that has settled by the plan cache's rule hands
// the chunk plan it gets in the same pass to the cache: a plan request then
// takes it without reading the file. A file changed since gets a plan read
// afresh; a scan of files not settled keeps no plan.
TEST_F(ScanTest, SettledFilesHandTheirChunkPlansToThePlanCache) {
  const std::vector<std::uint8_t> v1 = test::pattern_bytes(3 * kChunkSize + 10, 1);
  write_file(root_ / "a.bin", test::as_string(v1));
  write_file(root_ / "small", "tiny");
  fs::create_directories(root_ / "d");
  auto identity = [&](const detail::Fd& fd) {
    struct stat st;
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return file_identity(st);
  };
  auto open_at = [&](const char* rel) { return detail::Fd(::open((root_ / rel).c_str(), O_RDONLY | O_CLOEXEC)); };
  auto open_a = [&] { return open_at("a.bin"); };
  // No settling time: the files are settled once the clock has passed
  // their times, however coarse those are.
  ChunkPlanCache plans(ChunkPlanCache::kDefaultCapacityBytes, std::chrono::nanoseconds(0));
  for (const char* rel : {"a.bin", "small"}) {
    const FileIdentity id = identity(open_at(rel));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!plans.settled(id, ChunkPlanCache::now_ns()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  scan_folder(*catalog_, "F", root_, {}, nullptr, nullptr, &plans);
  EXPECT_EQ(to_hex(rows()["a.bin"].content_hash), b3sum_hex(root_ / "a.bin"));
  EXPECT_EQ(to_hex(rows()["small"].content_hash), b3sum_hex(root_ / "small"));
  EXPECT_EQ(plans.entries(), 2u) << "a.bin and small; never a directory";
  detail::Fd fd = open_a();
  const Plan kept = plans.find(identity(fd), kChunkSize, /*settled=*/true);
  ASSERT_TRUE(kept) << "the scan's plan is kept to be handed out";
  EXPECT_EQ(*kept, build_manifest(root_, "a.bin", kChunkSize));
  EXPECT_EQ(plans.plan_for(fd.get(), "a.bin", kChunkSize), kept) << "taken, not read again";

  // Changed after the scan: the scan's plan is not handed out.
  const std::vector<std::uint8_t> v2 = test::pattern_bytes(2 * kChunkSize + 7, 2);
  write_file(root_ / "a.bin", test::as_string(v2));
  detail::Fd changed = open_a();
  const Plan fresh = plans.plan_for(changed.get(), "a.bin", kChunkSize);
  EXPECT_NE(fresh, kept);
  EXPECT_EQ(fresh->file_hash, blake3(v2));
  EXPECT_EQ(fresh->total_size, v2.size());

  // Files that have not settled by the cache's rule: hashed, no plan kept.
  ChunkPlanCache unsettled(ChunkPlanCache::kDefaultCapacityBytes, std::chrono::hours(1));
  scan_folder(*catalog_, "F", root_, {}, nullptr, nullptr, &unsettled);
  EXPECT_EQ(to_hex(rows()["a.bin"].content_hash), b3sum_hex(root_ / "a.bin"));
  EXPECT_EQ(unsettled.entries(), 0u);
}

// The record of mounted volumes: a mount point for which the catalog keeps
// no row (the folder's rows were cleared for another folder) is forgotten,
// and a plain directory there is scanned as any other; a damaged record
// fails the scan, naming it, before any row is written.
TEST_F(ScanTest, TheMountRecordForgetsEmptyMountPointsAndADamagedOneFailsTheScan) {
  const fs::path record = mount_record_path(dir_.path(), "F");
  update_mount_record(record, {MountSeen{"usb", FileId{1, 2}, std::nullopt, 0}}, {});
  write_file(root_ / "usb" / "a.txt", "a");
  scan_folder(*catalog_, "F", root_, dir_.path());
  EXPECT_EQ(rows().count("usb/a.txt"), 1u);
  EXPECT_TRUE(read_mount_record(record).empty());
  fs::remove(root_ / "usb" / "a.txt");
  scan_folder(*catalog_, "F", root_, dir_.path());
  EXPECT_EQ(tombstones().count("usb/a.txt"), 1u);

  write_file(root_ / "b.txt", "b");
  write_file(record, "kavri mounts 1\nusb");
  try {
    scan_folder(*catalog_, "F", root_, dir_.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "The record \"" + record.native() +
                               "\" of the volumes mounted in the folder is damaged: without it, the files of a "
                               "volume that is out would be taken as deleted");
  }
  EXPECT_EQ(rows().count("b.txt"), 0u);
}

// A volume mounted below the root (here a tmpfs, a file system without a
// volume id, handed in by a bind mount so that it can come back) is
// remembered beside the catalog. Taken out, with its mount point left
// empty or gone, or with another tmpfs in its place (holding one of its
// names with other bytes, or the same name and size), its rows stay as
// they were, no deletion is recorded for them or for the directory on the
// way to it, and the scan says which mount point it held; what lies
// outside it is scanned as ever. Back, it is scanned as before, and a file
// deleted on it is a deletion again.
TEST_F(ScanTest, AVolumeMountedBelowTheRootThatIsOutOrReplacedKeepsItsRows) {
  using kavri::testing::BindMount;
  using kavri::testing::MountedVolume;
  if (const std::string why = kavri::testing::mount_skip_reason("tmpfs"); !why.empty()) GTEST_SKIP() << why;
  const fs::path data = dir_.path(), at = root_ / "media" / "usb";
  std::optional<MountedVolume> stick;
  stick.emplace(dir_ / "stick", "tmpfs");
  write_file(*stick / "p1.jpg", "photo 1");
  write_file(*stick / "p2.jpg", "photo 2");
  write_file(*stick / "DCIM" / "p3.jpg", "photo 3");
  write_file(root_ / "notes.txt", "n");
  auto scan_held = [&](std::vector<std::string>& held) {
    held.clear();
    return scan_folder(*catalog_, "F", root_, data, nullptr, nullptr, nullptr, &held);
  };
  std::vector<std::string> held;
  std::optional<BindMount> in;
  in.emplace(stick->path(), at);
  scan_held(held);
  EXPECT_TRUE(held.empty());
  const auto with_stick = rows();
  ASSERT_EQ(with_stick.count("media/usb/DCIM/p3.jpg"), 1u);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::optional<MountedVolume> other;
  const Case cases[] = {
      {"taken out, its mount point left", [&] { in.reset(); }},
      {"taken out, its mount point removed", [&] { in.reset(); fs::remove(at); }},
      {"taken out, the folder on the way removed", [&] { in.reset(); fs::remove_all(root_ / "media"); }},
      {"another one in its place, a name in common",
       [&] {
         in.reset();
         other.emplace(at, "tmpfs");
         write_file(at / "p1.jpg", "another photo");
         write_file(at / "other.jpg", "o");
       }},
      {"another one in its place, a name and size in common",
       [&] {
         in.reset();
         other.emplace(at, "tmpfs");
         write_file(at / "p1.jpg", "photo 9");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    scan_held(held);
    EXPECT_EQ(held, std::vector<std::string>{"media/usb"});
    EXPECT_EQ(tombstones().size(), 0u);
    auto now = rows();
    for (const auto& [path, row] : with_stick) {
      if (path == "notes.txt") continue;
      ASSERT_EQ(now.count(path), 1u) << path;
      EXPECT_EQ(now[path].content_hash, row.content_hash) << path;
    }
    // Outside the mount point, the scan goes on as ever.
    fs::remove(root_ / "notes.txt");
    scan_held(held);
    EXPECT_EQ(tombstones().count("notes.txt"), 1u);
    write_file(root_ / "notes.txt", "n");
    // The stick comes back.
    other.reset();
    in.emplace(stick->path(), at);
    scan_held(held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(tombstones().size(), 0u);
    EXPECT_EQ(rows().size(), with_stick.size());
  }
  fs::remove(*stick / "p2.jpg");
  scan_held(held);
  EXPECT_EQ(tombstones().count("media/usb/p2.jpg"), 1u);
  EXPECT_EQ(tombstones().size(), 1u);

  // The stick's file system gone for good, and a new one with the same
  // names in its place: the kernel hands memory file systems the lowest
  // free device number, so this one often gets the stick's device and
  // root inode too.
  struct stat before, after;
  ASSERT_EQ(::stat(at.c_str(), &before), 0);
  in.reset();
  stick.reset();
  other.emplace(at, "tmpfs");
  write_file(at / "p1.jpg", "photo 7");
  write_file(at / "DCIM" / "p3.jpg", "photo 3");
  ASSERT_EQ(::stat(at.c_str(), &after), 0);
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    std::printf("[     NOTE ] the new file system got another device or root inode\n");
  scan_held(held);
  EXPECT_EQ(held, std::vector<std::string>{"media/usb"});
  EXPECT_EQ(tombstones().size(), 1u);
  EXPECT_EQ(rows()["media/usb/p1.jpg"].content_hash, with_stick.at("media/usb/p1.jpg").content_hash);
}

}  // namespace
}  // namespace kavri::storage
