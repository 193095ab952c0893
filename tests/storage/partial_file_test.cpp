// Files being received: written under a hidden temporary name, stored under
// the final name only on commit, removed on every other way out, and swept
// up after a writer that died.
#include "engine/storage/partial_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/catalog.h"
#include "engine/storage/scan.h"
#include "engine/util/error.h"
#include "tests/storage/left_behind.h"
#include "tests/support/volumes.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::LoopDevice;
using kavri::testing::make_volume_image;
using kavri::testing::mount_skip_reason;
using kavri::testing::MountedVolume;
using kavri::testing::volume_skip_reason;
using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(data_);
    dir_ = detail::Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
    records_ = PartialRecords::open(data_);
  }
  // The record's entries of files.
  std::vector<std::string> entries() const {
    std::vector<std::string> out = names_in(data_ / "receiving");
    std::erase_if(out, [](const std::string& n) { return n.starts_with("d"); });
    return out;
  }
  // Its references to directories.
  std::vector<std::string> refs() const {
    std::vector<std::string> out = names_in(data_ / "receiving");
    std::erase_if(out, [](const std::string& n) { return !n.starts_with("d"); });
    return out;
  }

  // What a receive of this node's that died left in `dir` for `name`.
  void left_behind(const fs::path& dir, const std::string& name, const std::string& text) {
    test::left_behind(data_, dir, name, text);
  }

  // Files stored together: the data of the whole batch first, then the
  // renames in the order the files were added; until its commit nothing of
  // a batch is under a final name.
  std::unique_ptr<PartialFile> part_with(int dir, const std::string& name, const std::string& text) {
    auto part = std::make_unique<PartialFile>(dir, name, 0644, records_);
    EXPECT_EQ(::pwrite(part->fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return part;
  }

  // A file written whole, made without a name when its final name is free.
  std::unique_ptr<PartialFile> whole_with(int dir, const std::string& name, const std::string& text) {
    auto part = std::make_unique<PartialFile>(dir, name, 0644, records_, nullptr,
                                              PartialFile::Form::unnamed_when_free);
    EXPECT_EQ(::pwrite(part->fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return part;
  }

  // Whether files without a name can be made where this test writes (and
  // linked through /proc): else such files are made named, as the fallback
  // test shows, and the tests of unnamed files have nothing to check.
  bool unnamed_files_here() const {
    detail::Fd probe(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return probe && ::access("/proc/self/fd", X_OK) == 0;
  }

  TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  fs::path data_ = tmp_ / "data";
  detail::Fd dir_;
  std::shared_ptr<const PartialRecords> records_;
};

TEST(PartialFileNames, HiddenWithOurSuffix) {
  EXPECT_EQ(partial_file_name("a.txt"), ".a.txt.kavri-part");
  EXPECT_EQ(partial_file_name(".bashrc"), "..bashrc.kavri-part");
  // Never longer than a file name may be.
  std::string longest(255, 'x');
  EXPECT_EQ(partial_file_name(longest).size(), 255u);
  EXPECT_TRUE(is_partial_file_name(partial_file_name(longest)));

  for (std::string yes : {".a.kavri-part", ".a.txt.kavri-part", "..kavri-part.kavri-part", ".a-2.kavri-part"})
    EXPECT_TRUE(is_partial_file_name(yes)) << yes;
  for (std::string no : {".kavri-part", "..kavri-part", "a.kavri-part", ".a.kavri-part.txt", ".a.kavri-par", ""})
    EXPECT_FALSE(is_partial_file_name(no)) << no;
  EXPECT_TRUE(is_partial_path("sub/dir/.a.kavri-part"));
  EXPECT_TRUE(is_partial_path("sub\\.a.kavri-part"));
  EXPECT_FALSE(is_partial_path(".a.kavri-part/inside"));
}

TEST(PartialFileNames, NumberedNames) {
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  } cases[] = {
      {"same.txt", 1, "same (1).txt"},      {"same.txt", 12, "same (12).txt"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"}, {"noext", 1, "noext (1)"},
      {".bashrc", 1, ".bashrc (1)"},         {".config.json", 3, ".config (3).json"},
      {"a.", 1, "a (1)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
  // A name at the length limit loses the end of its stem, never its number.
  std::string at_limit = std::string(251, 'x') + ".txt";
  std::string numbered = numbered_name(at_limit, 7);
  EXPECT_EQ(numbered.size(), 255u);
  EXPECT_EQ(numbered.substr(numbered.size() - 8), " (7).txt");
  // ...and never cuts a UTF-8 sequence in two.
  std::string wide;
  for (int i = 0; i < 84; ++i) wide += "\xe2\x82\xac";  // 252 bytes of euro signs
  numbered = numbered_name(wide + ".txt", 1);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_EQ((numbered.size() - 8) % 3, 0u) << numbered;
}

TEST(PartialFileNames, NamesTooLongAreFittedKeepingTheirExtension) {
  const std::string euro = "\xe2\x82\xac";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"short.txt", "short.txt"},
      {repeat("x", 255), repeat("x", 255)},
      {repeat("x", 256), repeat("x", 255)},
      {repeat("x", 300) + ".txt", repeat("x", 251) + ".txt"},
      {repeat(euro, 255) + ".txt", repeat(euro, 83) + ".txt"},  // 249 + 4 bytes: no sequence cut
      {"a." + repeat("e", 400), "a." + repeat("e", 126)},       // an extension gets half at most
  };
  for (const auto& c : cases) EXPECT_EQ(fitted_name(c.name), c.expected) << c.name.size();
}


TEST_F(PartialFileTest, UncommittedFileIsRemovedAndTheFinalNameUntouched) {
  write_file(root_ / "a.txt", "the user's own");
  {
    PartialFile part(dir_.get(), "a.txt", 0644, records_);
    EXPECT_EQ(part.temp_name(), ".a.txt.kavri-part");
    write_text(part.fd(), "half of the new one");
    EXPECT_EQ(read_file(root_ / ".a.txt.kavri-part"), "half of the new one");
    EXPECT_EQ(read_file(root_ / "a.txt"), "the user's own");
  }
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "the user's own");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PartialFileTest, CommitReplacingKeepsThePermissionsOfTheReplacedFile) {
  write_file(root_ / "run.sh", "old");
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  {
    PartialFile part(dir_.get(), "run.sh", 0644, records_);
    write_text(part.fd(), "new");
    part.commit_replacing();
  }
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"run.sh"});
  EXPECT_EQ(read_file(root_ / "run.sh"), "new");
  EXPECT_EQ(fs::status(root_ / "run.sh").permissions(), fs::perms(0750));

  // A link at the final name is replaced, its target never written.
  write_file(tmp_ / "outside", "precious");
  fs::create_symlink(tmp_ / "outside", root_ / "link");
  {
    PartialFile part(dir_.get(), "link", 0644, records_);
    write_text(part.fd(), "file");
    part.commit_replacing();
  }
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(read_file(root_ / "link"), "file");
  EXPECT_EQ(read_file(tmp_ / "outside"), "precious");

  // A directory at the final name is not replaced: the error names the file.
  fs::create_directories(root_ / "d" / "inside");
  try {
    PartialFile part(dir_.get(), "d", 0644, records_);
    part.commit_replacing();
    FAIL() << "replaced a directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to store \"d\"");
  }
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "inside"));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"d", "link", "run.sh"}));
}

TEST_F(PartialFileTest, CommitKeepingExistingTakesTheNextFreeNumber) {
  write_file(root_ / "same.txt", "before");
  write_file(root_ / "same (1).txt", "also before");
  fs::create_symlink(tmp_ / "nowhere", root_ / "same (2).txt");  // a dangling link takes a name too
  std::vector<std::string> stored;
  for (const char* content : {"x", "y"}) {
    PartialFile part(dir_.get(), "same.txt", 0644, records_);
    write_text(part.fd(), content);
    stored.push_back(part.commit_keeping_existing());
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"same (3).txt", "same (4).txt"}));
  EXPECT_EQ(read_file(root_ / "same.txt"), "before");
  EXPECT_EQ(read_file(root_ / "same (1).txt"), "also before");
  EXPECT_TRUE(fs::is_symlink(root_ / "same (2).txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_EQ(read_file(root_ / "same (3).txt"), "x");
  EXPECT_EQ(read_file(root_ / "same (4).txt"), "y");

  PartialFile free(dir_.get(), "free.txt", 0644, records_);
  EXPECT_EQ(free.commit_keeping_existing(), "free.txt");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PartialFileTest, TemporaryNameNeverFollowsALinkNorTakesALiveWritersFile) {
  write_file(tmp_ / "outside", "precious");
  fs::create_symlink(tmp_ / "outside", root_ / ".a.kavri-part");
  PartialFile first(dir_.get(), "a", 0644, records_);
  EXPECT_EQ(first.temp_name(), ".a-1.kavri-part");
  PartialFile second(dir_.get(), "a", 0644, records_);  // the first one's writer lives
  EXPECT_EQ(second.temp_name(), ".a-2.kavri-part");
  write_text(first.fd(), "1");
  write_text(second.fd(), "2");
  EXPECT_EQ(read_file(tmp_ / "outside"), "precious");
  EXPECT_TRUE(fs::is_symlink(root_ / ".a.kavri-part"));
  EXPECT_EQ(read_file(root_ / ".a-1.kavri-part"), "1");
}

// Only files that a writer of ours made and left behind are swept: a file
// of the user's with a name of the same form is kept, and so are a copy of a
// leftover and a file that a live writer still fills.
TEST_F(PartialFileTest, SweepRemovesOnlyWhatDeadWritersLeft) {
  left_behind(root_, "dead", "left by a writer that died");
  left_behind(root_ / "sub" / "deeper", "dead", "deeper");
  left_behind(tmp_ / "outside", "x", "outside the root");
  const std::map<std::string, std::string> users = {
      {".notes.txt.kavri-part", "the user's notes"},
      {".b.kavri-part", "the user's b"},
      {"sub/.draft.kavri-part", "the user's draft"},
      {"sub/deeper/.dead.kavri-part.txt", "another suffix"},
      {"keep.kavri-part", "not hidden"},
  };
  for (const auto& [rel, text] : users) write_file(root_ / rel, text);
  fs::copy_file(root_ / ".dead.kavri-part", root_ / "sub" / ".dead.kavri-part");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "linked");
  PartialFile live(dir_.get(), "live", 0644, records_);
  EXPECT_EQ(entries().size(), 4u);

  records_->remove_stale(root_, /*below=*/false);
  EXPECT_FALSE(fs::exists(root_ / ".dead.kavri-part"));
  EXPECT_EQ(read_file(root_ / "sub" / "deeper" / ".dead.kavri-part"), "deeper") << "not below, this one";
  EXPECT_EQ(entries().size(), 3u);

  records_->remove_stale(root_, /*below=*/true);
  std::map<std::string, std::string> expected = users;
  expected["sub/.dead.kavri-part"] = "left by a writer that died";  // a copy
  expected[".live.kavri-part"] = "";
  for (const auto& [rel, text] : expected) EXPECT_EQ(read_file(root_ / rel), text) << rel;
  EXPECT_EQ(names_in(root_ / "sub" / "deeper"), std::vector<std::string>{".dead.kavri-part.txt"});
  EXPECT_EQ(read_file(tmp_ / "outside" / ".x.kavri-part"), "outside the root");
  EXPECT_EQ(entries().size(), 2u);  // the live file's and the one outside

  // An entry whose file is gone goes at the next sweep of its directory,
  // and a reference to a directory that no entry names with the sweep after.
  fs::remove(tmp_ / "outside" / ".x.kavri-part");
  records_->remove_stale(tmp_ / "outside", /*below=*/false);
  EXPECT_EQ(entries().size(), 1u);
  records_->remove_stale(tmp_ / "outside", /*below=*/false);
  EXPECT_EQ(refs().size(), 1u);  // the live file's directory
  // A leftover whose name is wanted again is taken over at once.
  left_behind(root_, "again", "old");
  PartialFile again(dir_.get(), "again", 0644, records_);
  EXPECT_EQ(again.temp_name(), ".again.kavri-part");
  EXPECT_EQ(read_file(root_ / ".again.kavri-part"), "");
  EXPECT_EQ(entries().size(), 2u);
}

// The record's entries of files in the data directory `data`.
std::vector<std::string> file_entries(const fs::path& data) {
  std::vector<std::string> out = names_in(data / "receiving");
  std::erase_if(out, [](const std::string& n) { return n.starts_with("d"); });
  return out;
}

// A file that got the inode of a leftover, and its name (the user removed
// the leftover and later saved a file of that name), is the user's: the
// sweep (or, `by_writer`, a writer that wants the name) keeps it and drops
// the record, whatever the clock of the record's file system says: its
// entry is dated `shift` seconds from now.
void expect_users_file_kept(const fs::path& data, const fs::path& dir, bool by_writer, int shift) {
  const std::string name = test::left_behind(data, dir, "photo.jpg", "half");
  ASSERT_EQ(name, ".photo.jpg.kavri-part");
  ASSERT_EQ(file_entries(data).size(), 1u);
  const std::string entry = file_entries(data)[0];
  fs::remove(dir / name);
  write_file(dir / name, "the user's photo");
  // The entry as it reads when the new file has the old one's inode (as it
  // often has: file systems give a freed inode to the next file made).
  struct stat st;
  ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
  const std::string reused = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  const fs::path records = data / "receiving";
  if (reused != entry) fs::rename(records / entry, records / reused);
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec += shift;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (records / reused).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto partials = PartialRecords::open(data);
  ASSERT_TRUE(partials->holds(name, st));

  if (by_writer) {
    detail::Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    PartialFile part(at.get(), "photo.jpg", 0644, partials);
    EXPECT_EQ(part.temp_name(), ".photo.jpg-1.kavri-part");
    EXPECT_EQ(file_entries(data).size(), 1u);  // the new file's own
  } else {
    partials->remove_stale(dir, /*below=*/true);
  }
  ASSERT_TRUE(fs::exists(dir / name));
  EXPECT_EQ(read_file(dir / name), "the user's photo");
  EXPECT_EQ(file_entries(data), std::vector<std::string>{});
}

TEST_F(PartialFileTest, SweepKeepsAnotherFileThatGotTheRecordedInode) {
  for (int shift : {-60, 60}) {
    for (bool by_writer : {false, true}) {
      SCOPED_TRACE((by_writer ? "a writer wanting the name, " : "a sweep, ") + std::string("record dated ") +
                   std::to_string(shift) + " s from now");
      expect_users_file_kept(data_, root_ / (std::to_string(shift) + (by_writer ? "w" : "s")), by_writer, shift);
    }
  }
}

// The long form of what identifies the file `path` that entries of earlier
// versions hold: its birth time, else its inode generation; empty with
// neither.
std::string long_identity(const fs::path& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return "b" + fmt::format("{:x}.{:x}", static_cast<std::uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  long generation = 0;
  if (fd && ::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0)
    return "g" + fmt::format("{:x}", static_cast<unsigned long>(generation));
  return {};
}

// Entries that earlier versions wrote are read as they were written: the
// place alone (with the whole temporary name, the directory through its
// reference or by its path), or the long form of the file's identity, a
// colon and the place. Their files are known for ours and swept once their
// writer is gone, and a file that got a recorded file's inode and name but
// not its identity is kept.
TEST_F(PartialFileTest, EntriesOfEarlierVersionsAreStillRead) {
  struct Case {
    std::string what;
    std::function<std::string(const std::string& ref, const std::string& identity)> text;
    bool ours;
  };
  const std::string root = fs::canonical(root_).string();
  const Case cases[] = {
      {"the place alone, through the reference", [](auto& ref, auto&) { return ref + "/.old.txt.kavri-part"; }, true},
      {"the place alone, by its path", [&](auto&, auto&) { return root + "/.old.txt.kavri-part"; }, true},
      {"the identity and the place",
       [](auto& ref, auto& identity) { return identity + ":" + ref + "/.old.txt.kavri-part"; }, true},
      {"another file's identity and the place",
       [](auto& ref, auto& identity) { return (identity.starts_with("b") ? "b1.0" : "g0") + (":" + ref) +
                                              "/.old.txt.kavri-part"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    left_behind(root_, "old.txt", "left by an older version");
    ASSERT_EQ(entries().size(), 1u);
    ASSERT_EQ(refs().size(), 1u);
    const fs::path file = root_ / ".old.txt.kavri-part";
    const std::string identity = long_identity(file);
    if (identity.empty() && !c.ours) continue;  // nothing to tell files apart by here
    const fs::path entry = data_ / "receiving" / entries()[0];
    fs::remove(entry);
    fs::create_symlink(c.text(refs()[0], identity), entry);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(records_->holds(".old.txt.kavri-part", st));
    records_->remove_stale(root_, /*below=*/false);
    EXPECT_EQ(fs::exists(file), !c.ours);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    fs::remove(file);
    records_->remove_stale(root_, /*below=*/false);
  }
}

// An entry's text stays within the 59 bytes that ext4 keeps inside a
// symbolic link itself for names of up to 31 bytes (a camera's names among
// them), so that making and removing it never takes and frees a block of
// the disk: where the record is on ext4, the entry takes no more blocks
// than a link with a 1-byte text.
TEST_F(PartialFileTest, EntriesOfNamesUpTo31BytesFitInsideTheLink) {
  struct statfs fs_st;
  ASSERT_EQ(::statfs(data_.c_str(), &fs_st), 0);
  const bool ext4 = fs_st.f_type == EXT4_SUPER_MAGIC;
  fs::create_symlink("x", data_ / "short");
  struct stat short_link;
  ASSERT_EQ(::lstat((data_ / "short").c_str(), &short_link), 0);
  const fs::path dir = root_ / "DCIM" / "100MEDIA";
  fs::create_directories(dir);
  detail::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // 1, 23 and 31 bytes.
  for (const std::string name : {"a", "IMG_20251215_000123.jpg", "VID_20251215_235959_0001234.mp4"}) {
    SCOPED_TRACE(name);
    PartialFile part(d.get(), name, 0644, records_);
    struct stat file, entry;
    ASSERT_EQ(::fstat(part.fd(), &file), 0);
    const fs::path link = data_ / "receiving" / (std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino));
    ASSERT_EQ(::lstat(link.c_str(), &entry), 0);
    EXPECT_LE(entry.st_size, 59) << fs::read_symlink(link);
    if (ext4) {
      EXPECT_EQ(entry.st_blocks, short_link.st_blocks) << fs::read_symlink(link);
    }
    EXPECT_TRUE(records_->holds(part.temp_name(), file));
  }
}

// A receive killed in the middle of a file leaves its temporary file; the
// next receive into that folder sweeps it up, or takes its name over, on
// every file system: also where the file system keeps no birth time (ext4
// with 128-byte inodes, as older volumes have) and where the record lives
// on such a file system, whose times are whole seconds. A file of the
// user's that got a leftover's inode and name is kept there too.
TEST(DeadWritersFile, IsSweptWithAndWithoutBirthTimes) {
  if (const std::string why = volume_skip_reason("ext4"); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = mount_skip_reason("ramfs"); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  make_volume_image(tmp / "old.img", "mkfs.ext4 -q -F -I 128", 32, {});
  LoopDevice old_device(tmp / "old.img", /*read_only=*/false);
  const MountedVolume old(old_device, tmp / "old", "ext4", /*read_only=*/false);
  // A file system that keeps neither birth times nor inode generations,
  // and never gives an inode number out again.
  const MountedVolume ram(tmp / "ram", "ramfs");
  struct Place {
    std::string what;
    fs::path files, data;
    bool reuses_inodes;
  };
  const Place places[] = {
      {"files without birth times", old / "files_1", tmp / "data_1", true},
      {"record in whole seconds", tmp / "files_2", old / "data_2", true},
      {"both", old / "files_3", old / "data_3", true},
      {"files without birth times or generations", ram / "files_4", tmp / "data_4", false},
  };
  // The writer is killed once it wrote in a later second than its record
  // was made, as any receive that ran a while has.
  auto second_of = [](const fs::path& p, bool follow) {
    struct stat st;
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::int64_t{-1};
    return static_cast<std::int64_t>(follow ? st.st_ctim.tv_sec : st.st_mtim.tv_sec);
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    fs::create_directories(p.data);
    for (bool by_writer : {false, true}) {
      SCOPED_TRACE(by_writer ? "a writer wanting the name" : "a sweep");
      const fs::path dir = p.files / (by_writer ? "w" : "s");
      const std::string left = test::killed_while_writing(p.data, dir, "photo.jpg", "half of it", [&](const fs::path& f) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) return false;
        const fs::path entry = p.data / "receiving" / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
        return second_of(f, true) > second_of(entry, false) && second_of(entry, false) >= 0;
      });
      ASSERT_EQ(left, ".photo.jpg.kavri-part");
      ASSERT_EQ(file_entries(p.data).size(), 1u);
      auto partials = PartialRecords::open(p.data);
      if (by_writer) {
        detail::Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        PartialFile part(at.get(), "photo.jpg", 0644, partials);
        EXPECT_EQ(part.temp_name(), ".photo.jpg.kavri-part");
        write_text(part.fd(), "the whole photo");
        part.commit_replacing();
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"photo.jpg"});
        EXPECT_EQ(read_file(dir / "photo.jpg"), "the whole photo");
      } else {
        partials->remove_stale(p.files, /*below=*/true);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{});
      }
      EXPECT_EQ(file_entries(p.data), std::vector<std::string>{});
    }
    for (int shift : {-60, 60}) {
      for (bool by_writer : {false, true}) {
        if (!p.reuses_inodes) continue;
        SCOPED_TRACE((by_writer ? "the user's file, a writer, " : "the user's file, a sweep, ") +
                     std::to_string(shift));
        expect_users_file_kept(p.data, p.files / ("user" + std::to_string(shift) + (by_writer ? "w" : "s")),
                               by_writer, shift);
      }
    }
  }
}

// A scan with the node's data directory passes over the files its receives
// are filling or left behind, and takes every other file, whatever its name.
TEST_F(PartialFileTest, ScansPassOverTemporaryFilesOnly) {
  write_file(root_ / "a.txt", "a");
  write_file(root_ / ".notes.txt.kavri-part", "the user's");
  left_behind(root_ / "sub", "b.txt", "half");
  PartialFile live(dir_.get(), "c.txt", 0644, records_);
  Catalog catalog = open_catalog(tmp_ / "F.db");
  auto scanned = [&](const fs::path& data_dir) {
    std::vector<std::string> paths;
    for (const auto& f : scan_folder(catalog, "F", root_, data_dir)) paths.push_back(f.relative_path);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(scanned(data_), (std::vector<std::string>{".notes.txt.kavri-part", "a.txt", "sub"}));
  EXPECT_EQ(list_tracked_files(catalog, "F").size(), 3u);
  // Another node's scan passes over what a writer fills now (its lock
  // shows it), and takes what nobody holds, whatever its name.
  EXPECT_EQ(scanned(tmp_ / "elsewhere"),
            (std::vector<std::string>{".notes.txt.kavri-part", "a.txt", "sub", "sub/.b.txt.kavri-part"}));
  EXPECT_TRUE(held_by_writer(root_ / ".c.txt.kavri-part"));
  EXPECT_FALSE(held_by_writer(root_ / "sub" / ".b.txt.kavri-part"));
  EXPECT_FALSE(held_by_writer(root_ / ".notes.txt.kavri-part"));
}

TEST_F(PartialFileTest, AbandonRemovesEveryTemporaryFileAndStopsCommits) {
  // The switch is for a process about to end, so it is thrown in a child.
  EXPECT_EXIT(
      {
        PartialFile a(dir_.get(), "a", 0644, records_);
        PartialFile b(dir_.get(), "b", 0644, records_);
        abandon_partial_files();
        bool gone = !fs::exists(root_ / ".a.kavri-part") && !fs::exists(root_ / ".b.kavri-part");
        bool refused = false;
        try {
          a.commit_keeping_existing();
        } catch (const Error&) {
          refused = true;
        }
        bool no_new = false;
        try {
          PartialFile c(dir_.get(), "c", 0644, records_);
        } catch (const Error&) {
          no_new = true;
        }
        ::_exit(gone && refused && no_new && !fs::exists(root_ / "a") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(PartialFileTest, BatchStoresNothingUntilFullThenEverythingInOrder) {
  write_file(root_ / "b", "the user's old b");
  ::chmod((root_ / "b").c_str(), 0600);
  fs::create_directories(root_ / "sub");
  detail::Fd sub(::open((root_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  CommitBatch batch(3, 1 << 20);
  std::vector<std::string> stored;
  batch.on_stored = [&](const PartialFile& p, std::size_t) { stored.push_back(p.final_name()); };
  batch.add(part_with(dir_.get(), "a", "new a"), 5);
  batch.add(part_with(dir_.get(), "b", "new b"), 5);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{".a.kavri-part", ".b.kavri-part", "b", "sub"}));
  EXPECT_EQ(read_file(root_ / "b"), "the user's old b");
  batch.add(part_with(sub.get(), "c", "new c"), 5);  // the third fills it
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tree_of(root_), (std::map<std::string, std::string>{
                                {"a", "new a"}, {"b", "new b"}, {"sub", "<dir>"}, {"sub/c", "new c"}}));
  EXPECT_EQ(fs::status(root_ / "b").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A file at the byte bound fills a batch alone; finish stores the rest.
  batch.add(part_with(dir_.get(), "d", "d"), 1);
  EXPECT_EQ(batch.pending(), 1u);
  batch.add(part_with(dir_.get(), "big", "big"), 1 << 20);
  EXPECT_EQ(batch.pending(), 0u);
  batch.add(part_with(dir_.get(), "e", "e"), 1);
  batch.finish();
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"a", "b", "big", "d", "e", "sub"}));
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PartialFileTest, BatchKeepingExistingFilesNumbersOnFromTheNumbersItFoundTaken) {
  write_file(root_ / "same.txt", "mine");
  write_file(root_ / "same (1).txt", "mine too");
  CommitBatch batch(2, 1 << 20, CommitBatch::Naming::keeping_existing);
  std::vector<std::string> stored;
  batch.on_stored = [&](const PartialFile& p, std::size_t) { stored.push_back(p.stored_name()); };
  batch.add(part_with(dir_.get(), "same.txt", "a"), 1);
  batch.add(part_with(dir_.get(), "other", "b"), 1);  // fills it
  EXPECT_EQ(stored, (std::vector<std::string>{"same (2).txt", "other"}));
  // A number this batch found taken is not tried again, even once free.
  fs::remove(root_ / "same (1).txt");
  batch.add(part_with(dir_.get(), "same.txt", "c"), 1);
  batch.add(part_with(dir_.get(), "same.txt", "d"), 1);
  batch.add(part_with(dir_.get(), "other", "e"), 1);
  batch.finish();
  EXPECT_EQ(stored, (std::vector<std::string>{"same (2).txt", "other", "same (3).txt", "same (4).txt", "other (1)"}));
  EXPECT_EQ(tree_of(root_), (std::map<std::string, std::string>{{"same.txt", "mine"},
                                                               {"same (2).txt", "a"},
                                                               {"same (3).txt", "c"},
                                                               {"same (4).txt", "d"},
                                                               {"other", "b"},
                                                               {"other (1)", "e"}}));
}

TEST_F(PartialFileTest, DestroyedBatchRemovesWhatItHeld) {
  write_file(root_ / "a", "the user's own");
  {
    CommitBatch batch(100, 1 << 20);
    batch.add(part_with(dir_.get(), "a", "new a"), 5);
    batch.add(part_with(dir_.get(), "b", "new b"), 5);
  }
  EXPECT_EQ(tree_of(root_), (std::map<std::string, std::string>{{"a", "the user's own"}}));
}

TEST_F(PartialFileTest, FailedRenameKeepsTheFilesBeforeItAndRemovesTheRest) {
  // "b" cannot be replaced: a directory with something in it holds its name.
  write_file(root_ / "b" / "inside", "x");
  CommitBatch batch(100, 1 << 20);
  batch.add(part_with(dir_.get(), "a", "new a"), 5);
  batch.add(part_with(dir_.get(), "b", "new b"), 5);
  batch.add(part_with(dir_.get(), "c", "new c"), 5);
  try {
    batch.commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to store \"b\"", 0), 0u) << e.what();
  }
  EXPECT_EQ(tree_of(root_), (std::map<std::string, std::string>{
                                {"a", "new a"}, {"b", "<dir>"}, {"b/inside", "x"}}));
  EXPECT_EQ(batch.pending(), 0u);
  batch.finish();  // nothing left to store
}

TEST_F(PartialFileTest, AbandonInTheMiddleOfABatchStoresNothingOfIt) {
  EXPECT_EXIT(
      {
        CommitBatch batch(100, 1 << 20);
        batch.add(part_with(dir_.get(), "a", "new a"), 5);
        batch.add(part_with(dir_.get(), "b", "new b"), 5);
        // A file written whole (without a name where it can be) goes too.
        batch.add(whole_with(dir_.get(), "c", "new c"), 5);
        abandon_partial_files();
        bool refused = false;
        try {
          batch.commit();
        } catch (const Error&) {
          refused = true;
        }
        ::_exit(refused && fs::is_empty(root_) && fs::is_empty(data_ / "receiving") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(root_));
}

// A file's entry names its directory through a short reference, so that
// the file system keeps the entry's text inside the entry instead of in a
// block of its own that each stored file would free again; the reference
// goes with the last file of this process that uses it.
TEST_F(PartialFileTest, EntriesNameTheirDirectoryThroughAShortReference) {
  const fs::path deep = root_ / std::string(80, 'x') / std::string(80, 'y');
  fs::create_directories(deep);
  detail::Fd d(::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto first = std::make_unique<PartialFile>(d.get(), "a.txt", 0644, records_);
  auto second = std::make_unique<PartialFile>(d.get(), "b.txt", 0644, records_);
  ASSERT_EQ(entries().size(), 2u);
  ASSERT_EQ(refs().size(), 1u);
  const std::string ref = refs()[0];
  EXPECT_EQ(fs::read_symlink(data_ / "receiving" / ref), fs::canonical(deep));
  for (const std::string& e : entries()) {
    const std::string text = fs::read_symlink(data_ / "receiving" / e).string();
    EXPECT_LT(text.size(), 60u) << text;
    // After what identifies the file ("i" and 8 characters, or "n" where
    // the file system keeps nothing to tell it by).
    ASSERT_TRUE(text.starts_with("i") || text.starts_with("n")) << text;
    EXPECT_TRUE(text.substr(text.starts_with("i") ? 9 : 1).starts_with(ref + "/")) << text;
  }
  first->commit_replacing();
  EXPECT_EQ(refs().size(), 1u);
  second.reset();
  EXPECT_EQ(names_in(data_ / "receiving"), std::vector<std::string>{});
  EXPECT_EQ(names_in(deep), std::vector<std::string>{"a.txt"});
}

// A file written whole into a free name has no name until it is stored:
// no temporary name and no record entry at any moment a scan could look,
// and a file destroyed unstored leaves nothing.
TEST_F(PartialFileTest, WholeFileWithAFreeNameIsSeenOnlyUnderItsFinalName) {
  if (!unnamed_files_here()) GTEST_SKIP() << "no files without a name on this file system";
  for (auto naming : {CommitBatch::Naming::replacing, CommitBatch::Naming::keeping_existing}) {
    SCOPED_TRACE(naming == CommitBatch::Naming::replacing ? "replacing" : "keeping existing");
    fs::remove_all(root_ / "sub");
    fs::create_directories(root_ / "sub");
    detail::Fd sub(::open((root_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CommitBatch batch(100, 1 << 20, naming);
    std::vector<std::map<std::string, std::string>> seen;  // the tree as each file took its name
    batch.on_stored = [&](const PartialFile&, std::size_t) {
      seen.push_back(tree_of(root_));
      EXPECT_EQ(names_in(data_ / "receiving"), std::vector<std::string>{});
    };
    auto a = whole_with(sub.get(), "a", "new a");
    auto b = whole_with(sub.get(), ".b.kavri-part", "new b");
    EXPECT_TRUE(a->unnamed());
    EXPECT_TRUE(b->unnamed());
    EXPECT_EQ(names_in(root_ / "sub"), std::vector<std::string>{});
    EXPECT_EQ(names_in(data_ / "receiving"), std::vector<std::string>{});
    batch.add(std::move(a), 5);
    batch.add(std::move(b), 5);
    batch.add(whole_with(sub.get(), "c", "new c"), 5);
    EXPECT_EQ(names_in(root_ / "sub"), std::vector<std::string>{});
    batch.finish();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/a", "new a"}}));
    EXPECT_EQ(seen[1], (std::map<std::string, std::string>{
                           {"sub", "<dir>"}, {"sub/a", "new a"}, {"sub/.b.kavri-part", "new b"}}));
    EXPECT_EQ(names_in(data_ / "receiving"), std::vector<std::string>{});
    EXPECT_EQ(fs::status(root_ / "sub" / "a").permissions() & fs::perms(0600), fs::perms(0600));
  }
  {
    auto dropped = whole_with(dir_.get(), "dropped", "never stored");
  }
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"sub"});
}

// A name that a file took after the file written whole was made: stored as
// a named file is, for each naming, and nothing of either file is lost.
TEST_F(PartialFileTest, WholeFileWhoseNameIsTakenMeanwhileIsStoredAsANamedOne) {
  if (!unnamed_files_here()) GTEST_SKIP() << "no files without a name on this file system";
  struct Case {
    CommitBatch::Naming naming;
    std::map<std::string, std::string> tree;
    std::string stored;
  };
  const Case cases[] = {
      {CommitBatch::Naming::replacing, {{"a.txt", "new"}}, "a.txt"},
      {CommitBatch::Naming::keeping_existing, {{"a.txt", "the user's"}, {"a (1).txt", "new"}}, "a (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    fs::remove_all(root_);
    fs::create_directories(root_);
    detail::Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CommitBatch batch(100, 1 << 20, c.naming);
    std::vector<std::string> stored;
    batch.on_stored = [&](const PartialFile& p, std::size_t) { stored.push_back(p.stored_name()); };
    auto part = whole_with(dir.get(), "a.txt", "new");
    ASSERT_TRUE(part->unnamed());
    write_file(root_ / "a.txt", "the user's");
    fs::permissions(root_ / "a.txt", fs::perms(0750));
    // A file of the user's under the temporary name the replacing takes
    // first is left alone.
    write_file(root_ / ".a.txt.kavri-part", "also the user's");
    batch.add(std::move(part), 3);
    batch.finish();
    std::map<std::string, std::string> tree = c.tree;
    tree[".a.txt.kavri-part"] = "also the user's";
    EXPECT_EQ(tree_of(root_), tree);
    EXPECT_EQ(stored, std::vector<std::string>{c.stored});
    // The replaced file passes its permissions on, as to any file replacing it.
    if (c.naming == CommitBatch::Naming::replacing) {
      EXPECT_EQ(fs::status(root_ / "a.txt").permissions(), fs::perms(0750));
    }
    EXPECT_EQ(names_in(data_ / "receiving"), std::vector<std::string>{});
  }
}

// Where the final name is taken already, or the file system cannot make a
// file without a name, the file is made named, with its record entry, and
// stored as before.
TEST_F(PartialFileTest, WholeFileIsMadeNamedWhereItCannotBeUnnamed) {
  write_file(root_ / "taken", "the user's");
  auto taken = whole_with(dir_.get(), "taken", "new");
  EXPECT_FALSE(taken->unnamed());
  EXPECT_EQ(taken->temp_name(), ".taken.kavri-part");
  EXPECT_EQ(entries().size(), 1u);
  taken->commit_replacing();
  EXPECT_EQ(read_file(root_ / "taken"), "new");

  struct NoUnnamedFiles {
    explicit NoUnnamedFiles(int error) { fail_unnamed_files_for_testing(error); }
    ~NoUnnamedFiles() { fail_unnamed_files_for_testing(0); }
  };
  for (int error : {EOPNOTSUPP, EISDIR, EINVAL}) {
    NoUnnamedFiles without(error);
    auto part = whole_with(dir_.get(), "free", "named");
    EXPECT_FALSE(part->unnamed());
    EXPECT_EQ(part->temp_name(), ".free.kavri-part");
    EXPECT_EQ(read_file(root_ / ".free.kavri-part"), "named");
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(held_by_writer(root_ / ".free.kavri-part"));
    EXPECT_EQ(part->commit_keeping_existing(), error == EOPNOTSUPP ? "free" : error == EISDIR ? "free (1)" : "free (2)");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"free", "free (1)", "free (2)", "taken"}));
}

// A writer that dies before storing a file written whole leaves nothing
// behind for a sweep or a scan: no file, no record entry.
TEST_F(PartialFileTest, WholeFileOfAWriterThatDiedLeavesNothing) {
  if (!unnamed_files_here()) GTEST_SKIP() << "no files without a name on this file system";
  EXPECT_EXIT(
      {
        auto part = whole_with(dir_.get(), "a", "half");
        ::_exit(part->unnamed() ? 0 : 1);  // no destructor runs
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(fs::is_empty(data_ / "receiving"));
}

}  // namespace
}  // namespace kavri::storage
