// One catalog, one folder: holds for the same folder coexist, a hold for
// another folder is refused while any hold remains.
#include "engine/storage/root_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/util/error.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::read_file;
using kavri::testing::TempDir;

class RootClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  std::string conflict(const fs::path& root, std::string_view folder_id = "Docs") {
    try {
      claim_catalog_root(data_, folder_id, root);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  std::string message(const fs::path& held, const fs::path& refused) {
    return "Folder ID \"Docs\" is in use for the folder \"" + held.native() +
           "\"; this data directory cannot use it for \"" + refused.native() + "\" at the same time";
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path a_ = dir_ / "a";
  fs::path b_ = dir_ / "b";
};

TEST_F(RootClaimTest, TheRecordSitsBesideTheCatalog) {
  auto held = claim_catalog_root(data_, "Docs", a_);
  EXPECT_EQ(root_claim_path(data_, "Docs"), data_ / "Docs.root");
  EXPECT_EQ(read_file(data_ / "Docs.root"), a_.native());
  EXPECT_EQ(held.root(), a_.native());
}

TEST_F(RootClaimTest, AnotherFolderIsRefusedWhileAnyHoldRemains) {
  std::optional<RootClaim> first(claim_catalog_root(data_, "Docs", a_));
  std::optional<RootClaim> second(claim_catalog_root(data_, "Docs", a_));
  EXPECT_EQ(conflict(b_), message(a_, b_));
  first.reset();
  EXPECT_EQ(conflict(b_), message(a_, b_));
  second.reset();
  // Nobody holds the catalog any more: the other folder may take it.
  auto now_b = claim_catalog_root(data_, "Docs", b_);
  EXPECT_EQ(read_file(data_ / "Docs.root"), b_.native());
  EXPECT_EQ(conflict(a_), message(b_, a_));
  // Other folder ids are separate catalogs.
  EXPECT_EQ(conflict(a_, "Other"), "");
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
  EXPECT_EQ(conflict("b"), message(a_, b_));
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
