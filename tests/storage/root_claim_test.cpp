// One catalog, one folder: the folder recorded for an id keeps it; a share
// of another folder is refused for good, a join only while the catalog is
// held, and a join changes nothing before it commits; whenever the record
// comes to name a folder, the catalog's rows for the id are cleared. A
// folder is its directory: the recorded text leading elsewhere is another
// folder.
#include "engine/storage/root_claim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/catalog.h"
#include "engine/storage/scan.h"
#include "engine/storage/volume_id.h"
#include "engine/util/error.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

class RootClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  std::string conflict(const fs::path& root, std::string_view folder_id = "Docs",
                       ClaimFor use = ClaimFor::sharing) {
    try {
      claim_catalog_root(data_, folder_id, root, use);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  std::string message(const fs::path& held, const fs::path& refused) {
    return "Folder ID \"Docs\" is in use for the folder \"" + held.native() +
           "\"; this data directory cannot use it for \"" + refused.native() + "\" at the same time";
  }
  static constexpr const char* kAfresh =
      "; either way it starts afresh as a new folder, and joiners keep their copies of the files shared before";
  std::string belongs(const fs::path& recorded, const fs::path& refused) {
    if (recorded == refused)
      return "The folder \"" + refused.native() +
             "\" is now another directory than the one shared as \"Docs\" in this data directory: share it "
             "under another folder ID (-f ID), or remove the record \"" +
             (data_ / "Docs.root").native() + "\" to give the ID to it" + kAfresh;
    const std::string r = "\"" + refused.native() + "\"";
    return "Folder ID \"Docs\" belongs to the folder \"" + recorded.native() + "\" in this data directory, not to " +
           r + ": share " + r + " under another folder ID (-f ID), or remove the record \"" +
           (data_ / "Docs.root").native() + "\" to give the ID to " + r + kAfresh;
  }
  // A share's checks of `root` before its first scan: the claim, then the
  // folder's confirmation against the catalog. "" or the refusal.
  std::string share_check(const fs::path& root) {
    try {
      auto claim = claim_catalog_root(data_, "Docs", root);
      Catalog catalog = open_claimed_catalog(claim);
      claim.check_folder(catalog);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  // The folder that the record of Docs names (its text, without the
  // directory's identity).
  std::string recorded() {
    const std::string text = read_file(data_ / "Docs.root");
    return text.substr(0, text.find('\0'));
  }
  // The directory's device and inode in the record of Docs, "" when there
  // is none.
  std::string recorded_id() {
    const std::string text = read_file(data_ / "Docs.root");
    const std::size_t nul = text.find('\0');
    if (nul == std::string::npos) return "";
    const std::size_t second = text.find('\0', nul + 1);
    return text.substr(nul + 1, second == std::string::npos ? std::string::npos : second - nul - 1);
  }
  // The volume's id in the record of Docs, "" when there is none.
  std::string recorded_volume() {
    const std::string text = read_file(data_ / "Docs.root");
    const std::size_t nul = text.find('\0');
    const std::size_t second = nul == std::string::npos ? nul : text.find('\0', nul + 1);
    return second == std::string::npos ? "" : text.substr(second + 1);
  }
  static std::string id_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  }
  // The paths of the catalog's rows for Docs, both tables.
  std::vector<std::string> rows() {
    Catalog catalog = open_catalog(data_ / "Docs.db");
    std::vector<std::string> out;
    for (auto& f : list_tracked_files(catalog, "Docs")) out.push_back(f.relative_path);
    for (auto& t : list_tombstones(catalog, "Docs")) out.push_back("deleted " + t.relative_path);
    return out;
  }
  void add_rows() {
    Catalog catalog = open_catalog(data_ / "Docs.db");
    Statement track = catalog.prepare(
        "INSERT OR REPLACE INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, updated_at) "
        "VALUES ('Docs', 'x.txt', zeroblob(32), 0, 0, 0)");
    track.run();
    Statement tomb = catalog.prepare(
        "INSERT OR REPLACE INTO tombstones VALUES ('Docs', 'y.txt', zeroblob(32), 0, 'local')");
    tomb.run();
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path a_ = dir_ / "a";
  fs::path b_ = dir_ / "b";
};

TEST_F(RootClaimTest, TheRecordSitsBesideTheCatalog) {
  auto held = claim_catalog_root(data_, "Docs", a_);
  EXPECT_EQ(root_claim_path(data_, "Docs"), data_ / "Docs.root");
  EXPECT_EQ(recorded(), a_.native());
  EXPECT_EQ(recorded_id(), id_of(a_));
  EXPECT_EQ(recorded_volume(), volume_id_of(a_).value_or(""));
  EXPECT_EQ(held.root(), a_.native());
}

TEST_F(RootClaimTest, AShareOfAnotherFolderIsRefusedForGood) {
  std::optional<RootClaim> first(claim_catalog_root(data_, "Docs", a_));
  EXPECT_TRUE(first->recorded_now());
  std::optional<RootClaim> second(claim_catalog_root(data_, "Docs", a_));
  EXPECT_FALSE(second->recorded_now());
  EXPECT_EQ(conflict(b_), belongs(a_, b_));
  first.reset();
  second.reset();
  add_rows();
  // Nobody holds the catalog any more: the record still names the folder,
  // and the rows stay.
  EXPECT_EQ(conflict(b_), belongs(a_, b_));
  EXPECT_EQ(recorded(), a_.native());
  EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
  EXPECT_EQ(conflict(a_), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
  // Other folder ids are separate catalogs.
  EXPECT_EQ(conflict(b_, "Other"), "");

  // Without the record the other folder takes the id, and nothing of what
  // the catalog held for it stays.
  fs::remove(data_ / "Docs.root");
  auto now_b = claim_catalog_root(data_, "Docs", b_);
  EXPECT_TRUE(now_b.recorded_now());
  EXPECT_EQ(recorded(), b_.native());
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(RootClaimTest, AJoinTakesTheIdOnlyFromAFolderNobodyHolds) {
  std::optional<RootClaim> shared(claim_catalog_root(data_, "Docs", a_));
  add_rows();
  EXPECT_EQ(conflict(b_, "Docs", ClaimFor::joining), message(a_, b_));
  shared.reset();
  {
    auto joined = claim_catalog_root(data_, "Docs", b_, ClaimFor::joining);
    EXPECT_FALSE(joined.committed());
    // Nothing changes before the join commits.
    EXPECT_EQ(recorded(), a_.native());
    EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
    joined.commit();
    EXPECT_TRUE(joined.committed());
    EXPECT_TRUE(joined.recorded_now());
    EXPECT_EQ(recorded(), b_.native());
    EXPECT_EQ(recorded_id(), id_of(b_));
    EXPECT_EQ(rows(), std::vector<std::string>{});
    // While the join holds it, nothing else may take it.
    EXPECT_EQ(conflict(a_, "Docs", ClaimFor::joining), message(b_, a_));
  }
  EXPECT_EQ(conflict(a_), belongs(b_, a_));
  // A join that could not go on puts the record back as it was.
  add_rows();
  {
    auto joined = claim_catalog_root(data_, "Docs", a_, ClaimFor::joining);
    joined.commit();
    joined.undo();
  }
  EXPECT_EQ(recorded(), b_.native());
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

// A join's claim that goes away uncommitted leaves the record, the rows
// and the record's absence as they were.
TEST_F(RootClaimTest, AnUncommittedJoinChangesNothing) {
  {
    auto joined = claim_catalog_root(data_, "Docs", b_, ClaimFor::joining);
  }
  EXPECT_FALSE(fs::exists(data_ / "Docs.root"));
  { auto shared = claim_catalog_root(data_, "Docs", a_); }
  add_rows();
  const std::string before = read_file(data_ / "Docs.root");
  {
    auto joined = claim_catalog_root(data_, "Docs", b_, ClaimFor::joining);
  }
  EXPECT_EQ(read_file(data_ / "Docs.root"), before);
  EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
  EXPECT_EQ(conflict(a_), "");
  // A join that commits after another folder came to hold the catalog in
  // the meantime fails, and changes nothing either.
  auto joined = claim_catalog_root(data_, "Docs", b_, ClaimFor::joining);
  {
    auto shared = claim_catalog_root(data_, "Docs", a_);
    try {
      joined.commit();
      ADD_FAILURE() << "committed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message(a_, b_));
    }
  }
  EXPECT_EQ(read_file(data_ / "Docs.root"), before);
  EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
}

// The record names the directory: the recorded text leading to another one
// (a link pointed elsewhere, another volume mounted at the path, a folder
// made anew) is another folder, and a record made before the directory was
// recorded is read as the text, then completed.
TEST_F(RootClaimTest, TheRecordNamesTheDirectoryItself) {
  const fs::path link = dir_ / "link";
  fs::create_symlink(a_, link);
  { auto held = claim_catalog_root(data_, "Docs", link); }
  EXPECT_EQ(recorded(), link.native());
  EXPECT_EQ(recorded_id(), id_of(a_));
  EXPECT_EQ(conflict(a_), "");
  fs::remove(link);
  fs::create_symlink(b_, link);
  EXPECT_EQ(conflict(link), belongs(link, link));
  EXPECT_EQ(conflict(a_), "");

  // An older record: the text alone.
  fs::remove(data_ / "Docs.root");
  write_file(data_ / "Docs.root", a_.native());
  EXPECT_EQ(conflict(b_), belongs(a_, b_));
  EXPECT_EQ(read_file(data_ / "Docs.root"), a_.native());
  // A claim alone changes nothing; a share whose checks pass completes it.
  EXPECT_EQ(conflict(a_), "");
  EXPECT_EQ(read_file(data_ / "Docs.root"), a_.native());
  EXPECT_EQ(share_check(a_), "");
  EXPECT_EQ(recorded(), a_.native());
  EXPECT_EQ(recorded_id(), id_of(a_));
  // Another directory at the recorded path.
  fs::rename(a_, dir_ / "a.old");
  fs::create_directories(a_);
  EXPECT_EQ(conflict(a_), belongs(a_, a_));
  EXPECT_EQ(conflict(dir_ / "a.old"), "");
}

// A folder moved on its volume is the same folder, and the record follows
// it to its new path, so that a later refusal names where the folder is; a
// text that still leads to the folder (another name of it) stays.
TEST_F(RootClaimTest, AFolderMovedOnItsVolumeIsFollowed) {
  const fs::path alias = dir_ / "alias";
  fs::create_symlink(a_, alias);
  { auto held = claim_catalog_root(data_, "Docs", a_); }
  EXPECT_EQ(conflict(alias), "");
  EXPECT_EQ(recorded(), a_.native());

  const fs::path moved = dir_ / "moved";
  fs::rename(a_, moved);
  {
    auto held = claim_catalog_root(data_, "Docs", moved);
    EXPECT_FALSE(held.recorded_now());
    EXPECT_EQ(held.root(), a_.native());
    Catalog catalog = open_claimed_catalog(held);
    held.check_folder(catalog);
    EXPECT_EQ(held.root(), moved.native());
  }
  EXPECT_EQ(recorded(), moved.native());
  EXPECT_EQ(recorded_id(), id_of(moved));
  fs::create_directories(a_);
  EXPECT_EQ(conflict(a_), belongs(moved, a_));
  // A join into the moved folder follows it the same way.
  const fs::path again = dir_ / "again";
  fs::rename(moved, again);
  {
    auto joined = claim_catalog_root(data_, "Docs", again, ClaimFor::joining);
    joined.commit();
    EXPECT_FALSE(joined.recorded_now());
  }
  EXPECT_EQ(recorded(), again.native());
}

// What the record holds of the volume decides between two directories with
// the same device and inode numbers, and the device number does not count
// where both sides know their volume: a record of the same volume and
// inode reached through another device number is the folder, and is
// brought up to date; one of another volume is another folder. A record
// without the volume's id goes by the device and inode, and gains the id.
TEST_F(RootClaimTest, TheVolumeDecidesWhereItIsKnown) {
  const std::optional<std::string> volume = volume_id_of(a_);
  if (!volume) GTEST_SKIP() << "the test directory's file system has no volume id";
  struct stat st;
  ASSERT_EQ(::stat(a_.c_str(), &st), 0);
  const std::string ino = std::to_string(st.st_ino);
  const std::string other_dev = std::to_string(st.st_dev + 1);
  struct Case {
    const char* what;
    std::string record;
    bool same;
  };
  const Case cases[] = {
      {"same volume, same device", a_.native() + '\0' + id_of(a_) + '\0' + *volume, true},
      {"same volume, another device", a_.native() + '\0' + other_dev + "-" + ino + '\0' + *volume, true},
      {"another volume, same device", a_.native() + '\0' + id_of(a_) + '\0' + "fsid:0123456789abcdef", false},
      {"no volume, same device", a_.native() + '\0' + id_of(a_), true},
      {"no volume, another device", a_.native() + '\0' + other_dev + "-" + ino, false},
  };
  // The row of x.txt, there as recorded: what confirms a record without
  // the volume's id.
  write_file(a_ / "x.txt", "");
  const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a_ / "x.txt").c_str(), epoch, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(data_ / "Docs.root");
    write_file(data_ / "Docs.root", c.record);
    add_rows();
    if (c.same) {
      EXPECT_EQ(share_check(a_), "");
      EXPECT_EQ(recorded(), a_.native());
      EXPECT_EQ(recorded_id(), id_of(a_));
      EXPECT_EQ(recorded_volume(), *volume);
      EXPECT_EQ(rows(), (std::vector<std::string>{"x.txt", "deleted y.txt"}));
    } else {
      EXPECT_EQ(conflict(a_), belongs(a_, a_));
      EXPECT_EQ(read_file(data_ / "Docs.root"), c.record);
    }
  }
}

// Where nothing else confirms the folder (a record without the volume's
// id or the mount), the files that the catalog tracks do, each only with
// its recorded size and modification time: a file of the same name that
// differs in either (another volume's file) does not. A refused folder
// leaves the record byte for byte as it was; an accepted one completes it.
TEST_F(RootClaimTest, WhereNothingElseDoesTheFilesAsRecordedConfirmTheFolder) {
  const struct timespec recorded_time[2] = {{1000, 5}, {1000, 5}};
  const struct timespec other_time[2] = {{1000, 6}, {1000, 6}};
  auto put = [&](const std::string& name, const std::string& content, const struct timespec* times) {
    write_file(a_ / name, content);
    ASSERT_EQ(::utimensat(AT_FDCWD, (a_ / name).c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    // "" when accepted, else what the refusal says was found.
    std::string found;
  };
  const std::string none = "None of the 2 files that \"Docs\" tracks is in the folder \"" + a_.native() + "\"";
  const Case cases[] = {
      {"both as recorded", [] {}, ""},
      {"one as recorded", [&] { fs::remove(a_ / "two.txt"); }, ""},
      {"other size", [&] { put("one.txt", "11", recorded_time); fs::remove(a_ / "two.txt"); },
       none + " (one is there by name, with another size or modification time)"},
      {"other time", [&] { put("one.txt", "1", other_time); put("two.txt", "2", other_time); },
       none + " (2 are there by name, with another size or modification time)"},
      {"a directory of the name", [&] { fs::remove(a_ / "one.txt"); fs::remove(a_ / "two.txt"); fs::create_directories(a_ / "one.txt"); },
       none + " (one is there by name, with another size or modification time)"},
      {"none there", [&] { fs::remove(a_ / "one.txt"); fs::remove(a_ / "two.txt"); }, none},
  };
  for (const bool text_only : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (text_only ? ", text only" : ", no volume"));
      fs::remove_all(a_);
      fs::create_directories(a_);
      const std::string record = text_only ? a_.native() : a_.native() + '\0' + id_of(a_);
      put("one.txt", "1", recorded_time);
      put("two.txt", "2", recorded_time);
      fs::remove_all(data_);
      fs::create_directories(data_);
      { auto first = claim_catalog_root(data_, "Docs", a_); Catalog catalog = open_claimed_catalog(first); scan_folder(catalog, "Docs", a_); }
      write_file(data_ / "Docs.root", record);
      const auto rows_before = rows();
      c.change();
      if (c.found.empty()) {
        EXPECT_EQ(share_check(a_), "");
        EXPECT_EQ(recorded_id(), id_of(a_));
        EXPECT_EQ(recorded_volume(), volume_id_of(a_).value_or(""));
      } else {
        EXPECT_EQ(share_check(a_),
                  c.found + ", and no volume id tells that it is the folder shared as \"Docs\" before. If it is, "
                  "and its files were deleted, moved or renamed, share it under another folder ID (-f ID), or "
                  "remove the record \"" + (data_ / "Docs.root").native() + "\" to give the ID to it" + kAfresh);
        EXPECT_EQ(read_file(data_ / "Docs.root"), record);
      }
      EXPECT_EQ(rows(), rows_before);
    }
  }
}

// The mount that a record names confirms the folder while the same mount
// holds it (a memory or network file system has no volume id): the user
// may delete every file. Another mount of it (a volume taken out and put
// back) leaves the files to confirm it.
TEST_F(RootClaimTest, TheSameMountConfirmsTheFolder) {
  const std::optional<std::string> mount = mount_id_of(a_);
  if (!mount) GTEST_SKIP() << "this kernel does not name mounts once per boot";
  write_file(a_ / "one.txt", "1");
  { auto first = claim_catalog_root(data_, "Docs", a_); Catalog catalog = open_claimed_catalog(first); scan_folder(catalog, "Docs", a_); }
  fs::remove(a_ / "one.txt");
  const std::string refused = "The one file that \"Docs\" tracks is not in the folder \"" + a_.native() +
                              "\", and no volume id tells that it is the folder shared as \"Docs\" before. If it "
                              "is, and its files were deleted, moved or renamed, share it under another folder ID "
                              "(-f ID), or remove the record \"" + (data_ / "Docs.root").native() +
                              "\" to give the ID to it" + kAfresh;
  const std::string other_mount = a_.native() + '\0' + id_of(a_) + std::string(2, '\0') + "boot/1";
  write_file(data_ / "Docs.root", other_mount);
  EXPECT_EQ(share_check(a_), refused);
  EXPECT_EQ(read_file(data_ / "Docs.root"), other_mount);
  write_file(data_ / "Docs.root", a_.native() + '\0' + id_of(a_) + std::string(2, '\0') + *mount);
  EXPECT_EQ(share_check(a_), "");
  EXPECT_EQ(recorded_id(), id_of(a_));
}

// An id too long for the catalog's files (SQLite makes "<id>.db-journal"
// beside it), or a catalog that cannot be opened, fails naming the catalog
// and leaves nothing it made.
TEST_F(RootClaimTest, ACatalogThatCannotBeOpenedLeavesNothingBehind) {
  for (std::size_t length : {245u, 250u, 251u, 252u, 255u}) {
    const std::string id(length, 'x');
    try {
      claim_catalog_root(data_, id, a_);
      ADD_FAILURE() << length;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to open the catalog \"" + (data_ / (id + ".db")).native() + "\"");
      EXPECT_EQ(e.causes(), std::vector<std::string>{"File name too long (os error 36)"});
    }
  }
  EXPECT_TRUE(fs::is_empty(data_));
  // The catalog of `id` opened for a_: "" or the error's message.
  auto open_error = [&](const std::string& id) -> std::string {
    try {
      auto claim = claim_catalog_root(data_, id, a_);
      open_claimed_catalog(claim);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(open_error(std::string(244, 'x')), "");
  fs::remove_all(data_);
  fs::create_directories(data_);

  const std::string failed = "Failed to open the catalog \"" + (data_ / "Docs.db").native() + "\"";
  // Something that is no catalog where the catalog should be: it stays, the
  // new record goes.
  fs::create_directories(data_ / "Docs.db");
  EXPECT_EQ(open_error("Docs"), failed);
  EXPECT_EQ(tree_of(data_), (std::map<std::string, std::string>{{"Docs.db", "<dir>"}}));
  // A record that was there before stays.
  fs::remove(data_ / "Docs.db");
  EXPECT_EQ(open_error("Docs"), "");
  fs::remove(data_ / "Docs.db");
  fs::create_directories(data_ / "Docs.db");
  EXPECT_EQ(open_error("Docs"), failed);
  EXPECT_EQ(recorded(), a_.native());
  // A new catalog that SQLite makes and then cannot go on with (its journal
  // cannot be made) is removed, and what was there before stays.
  fs::remove(data_ / "Docs.db");
  fs::remove(data_ / "Docs.root");
  fs::create_directories(data_ / "Docs.db-journal");
  EXPECT_EQ(open_error("Docs"), failed);
  EXPECT_EQ(tree_of(data_), (std::map<std::string, std::string>{{"Docs.db-journal", "<dir>"}}));
}

TEST_F(RootClaimTest, TheSameFolderNamedAnotherWayIsTheSameFolder) {
  auto held = claim_catalog_root(data_, "Docs", a_);
  fs::create_symlink(a_, dir_ / "alias");
  const fs::path same[] = {a_.native() + "/", a_ / "." / ".." / "a", dir_ / "alias"};
  for (const auto& p : same) EXPECT_EQ(conflict(p), "") << p;

  // Relative paths are made absolute from the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_EQ(conflict("a"), "");
  EXPECT_EQ(conflict("b"), belongs(a_, b_));
  fs::current_path(cwd);
}

TEST_F(RootClaimTest, RefusedFolderIdsCreateNothing) {
  for (std::string id : {"", ".", "..", "a/b", "C:x"}) {
    EXPECT_THROW(claim_catalog_root(data_, id, a_), Error) << id;
  }
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(RootClaimTest, AMissingDataDirectoryIsTheSystemsError) {
  try {
    claim_catalog_root(dir_ / "missing", "Docs", a_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to open the folder record \"" + (dir_ / "missing" / "Docs.root").native() + "\"");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
}

}  // namespace
}  // namespace kavri::storage
