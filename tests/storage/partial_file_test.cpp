// Files being received: written under a hidden temporary name, stored under
// the final name only on commit, removed on every other way out, and swept
// up after a writer that died.
#include "engine/storage/partial_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/catalog.h"
#include "engine/storage/scan.h"
#include "engine/util/error.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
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
    dir_ = detail::Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  detail::Fd dir_;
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
    PartialFile part(dir_.get(), "a.txt", 0644);
    EXPECT_EQ(part.temp_name(), ".a.txt.kavri-part");
    write_text(part.fd(), "half of the new one");
    EXPECT_EQ(read_file(root_ / ".a.txt.kavri-part"), "half of the new one");
    EXPECT_EQ(read_file(root_ / "a.txt"), "the user's own");
  }
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "the user's own");
}

TEST_F(PartialFileTest, CommitReplacingKeepsThePermissionsOfTheReplacedFile) {
  write_file(root_ / "run.sh", "old");
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  {
    PartialFile part(dir_.get(), "run.sh", 0644);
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
    PartialFile part(dir_.get(), "link", 0644);
    write_text(part.fd(), "file");
    part.commit_replacing();
  }
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(read_file(root_ / "link"), "file");
  EXPECT_EQ(read_file(tmp_ / "outside"), "precious");

  // A directory at the final name is not replaced: the error names the file.
  fs::create_directories(root_ / "d" / "inside");
  try {
    PartialFile part(dir_.get(), "d", 0644);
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
    PartialFile part(dir_.get(), "same.txt", 0644);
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

  PartialFile free(dir_.get(), "free.txt", 0644);
  EXPECT_EQ(free.commit_keeping_existing(), "free.txt");
}

TEST_F(PartialFileTest, TemporaryNameNeverFollowsALinkNorTakesALiveWritersFile) {
  write_file(tmp_ / "outside", "precious");
  fs::create_symlink(tmp_ / "outside", root_ / ".a.kavri-part");
  PartialFile first(dir_.get(), "a", 0644);
  EXPECT_EQ(first.temp_name(), ".a-1.kavri-part");
  PartialFile second(dir_.get(), "a", 0644);  // the first one's writer lives
  EXPECT_EQ(second.temp_name(), ".a-2.kavri-part");
  write_text(first.fd(), "1");
  write_text(second.fd(), "2");
  EXPECT_EQ(read_file(tmp_ / "outside"), "precious");
  EXPECT_TRUE(fs::is_symlink(root_ / ".a.kavri-part"));
  EXPECT_EQ(read_file(root_ / ".a-1.kavri-part"), "1");
}

TEST_F(PartialFileTest, SweepRemovesOnlyWhatDeadWritersLeft) {
  write_file(root_ / ".dead.kavri-part", "left by a writer that died");
  write_file(root_ / "sub" / "deeper" / ".dead.kavri-part", "deeper");
  write_file(root_ / "keep.kavri-part", "not hidden: the user's");
  write_file(root_ / ".keep.kavri-part.txt", "another suffix: the user's");
  fs::create_directories(root_ / ".dir.kavri-part");
  write_file(tmp_ / "outside" / ".x.kavri-part", "outside the root");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "linked");
  PartialFile live(dir_.get(), "live", 0644);
  // A writer in another process holds its lock the same way.
  write_file(root_ / "sub" / "deeper" / ".held.kavri-part", "");
  int held_file = ::open((root_ / "sub" / "deeper" / ".held.kavri-part").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held_file, LOCK_EX), 0);

  remove_stale_partial_files(dir_.get());
  EXPECT_FALSE(fs::exists(root_ / ".dead.kavri-part"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "deeper" / ".dead.kavri-part")) << "not below, this one";

  remove_stale_partial_files_below(root_);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{".dir.kavri-part", ".keep.kavri-part.txt",
                                                        ".live.kavri-part", "keep.kavri-part", "linked", "sub"}));
  EXPECT_EQ(names_in(root_ / "sub" / "deeper"), std::vector<std::string>{".held.kavri-part"});
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / ".x.kavri-part"));
  ::close(held_file);
  remove_stale_partial_files_below(root_);
  EXPECT_TRUE(fs::is_empty(root_ / "sub" / "deeper"));
}

TEST_F(PartialFileTest, ScansPassOverTemporaryFiles) {
  write_file(root_ / "a.txt", "a");
  write_file(root_ / "sub" / ".b.txt.kavri-part", "half");
  PartialFile live(dir_.get(), "c.txt", 0644);
  Catalog catalog = open_catalog(tmp_ / "F.db");
  std::vector<std::string> paths;
  for (const auto& f : scan_folder(catalog, "F", root_)) paths.push_back(f.relative_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(list_tracked_files(catalog, "F").size(), 2u);
}

TEST_F(PartialFileTest, AbandonRemovesEveryTemporaryFileAndStopsCommits) {
  // The switch is for a process about to end, so it is thrown in a child.
  EXPECT_EXIT(
      {
        PartialFile a(dir_.get(), "a", 0644);
        PartialFile b(dir_.get(), "b", 0644);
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
          PartialFile c(dir_.get(), "c", 0644);
        } catch (const Error&) {
          no_new = true;
        }
        ::_exit(gone && refused && no_new && !fs::exists(root_ / "a") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(root_));
}

// Files stored together: the data of the whole batch first, then the
// renames in the order the files were added; until its commit nothing of a
// batch is under a final name.
std::unique_ptr<PartialFile> part_with(int dir, const std::string& name, const std::string& text) {
  auto part = std::make_unique<PartialFile>(dir, name, 0644);
  EXPECT_EQ(::pwrite(part->fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return part;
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
        abandon_partial_files();
        bool refused = false;
        try {
          batch.commit();
        } catch (const Error&) {
          refused = true;
        }
        ::_exit(refused && fs::is_empty(root_) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
}  // namespace kavri::storage
