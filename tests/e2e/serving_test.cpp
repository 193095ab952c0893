// The built kavri program on the serving side of a folder and of a drop:
// what a share hands out, one folder per folder id in a data directory, the
// menu's receive by PIN, and flags that take no value.
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "engine/records/tickets.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace kavri::e2e {
namespace {

using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

class Serving : public ::testing::Test {
 protected:
  // A program running in the background until it prints `ready`.
  std::unique_ptr<Process> start(std::vector<std::string> args, const std::string& ready) {
    auto p = std::make_unique<Process>(std::move(args), RunOptions{dir.path(), "", {}});
    EXPECT_TRUE(p->wait_for_output(ready)) << p->out() << p->err();
    return p;
  }
  RunOptions here(std::string stdin_text = "") { return RunOptions{dir.path(), std::move(stdin_text), {}}; }

  TempDir dir;
};

constexpr const char* kHosting = "Hosting... Press Ctrl+C to exit.\n";

TEST_F(Serving, ShareHandsOutNeitherOutsideLinksNorPipes) {
  write_file(dir / "Docs" / "a.txt", "a\n");
  fs::create_directories(dir / "Docs" / "sub");
  fs::create_symlink("/etc/passwd", dir / "Docs" / "sub" / "passwd");
  ASSERT_EQ(::mkfifo((dir / "Docs" / "pipe").c_str(), 0644), 0);
  auto share = start({"share", "Docs", "--db-dir", "sdata"}, kHosting);
  std::string ticket = line_after(share->out(), "Pairing Ticket:");

  Result join = run({"join", ticket, "Copy", "--db-dir", "jdata"}, here());
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_EQ(tree_of(dir / "Copy"), (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"sub", "<dir>"}}));
  // The share still answers new handshakes.
  Result again = run({"join", ticket, "Copy2", "--db-dir", "jdata2"}, here());
  EXPECT_EQ(again.status, 0) << again.err;
}

// Two kavri processes started in one place share one data directory. A join
// of the shared folder id into another folder would use the share's catalog
// for a second folder; it fails before anything is written.
TEST_F(Serving, OneFolderIdIsOneFolderPerDataDirectory) {
  write_file(dir / "Docs" / "a.txt", "a\n");
  write_file(dir / "Docs" / "b.txt", "b\n");
  auto share = start({"share", "Docs"}, kHosting);
  std::string ticket = line_after(share->out(), "Pairing Ticket:");

  Result join = run({"join", ticket, "Other"}, here());
  EXPECT_EQ(join.status, 1);
  EXPECT_EQ(join.err, "Error: Folder ID \"Docs\" is in use for the folder \"" + (dir / "Docs").native() +
                          "\"; this data directory cannot use it for \"" + (dir / "Other").native() +
                          "\" at the same time\n");
  EXPECT_FALSE(fs::exists(dir / "Other"));

  // The share lost nothing: another device still gets every file.
  Result copy = run({"join", ticket, "Copy", "--db-dir", "elsewhere"}, here());
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_NE(copy.out.find("Files Transferred: 2\nFiles Deleted:     0\n"), std::string::npos) << copy.out;
  EXPECT_EQ(tree_of(dir / "Copy"), tree_of(dir / "Docs"));
}

TEST_F(Serving, MenuReceivesByASixDigitPin) {
  write_file(dir / "f.txt", "by pin\n");
  auto drop = start({"drop", "f.txt", "--db-dir", "sdata"}, "Waiting for recipient to claim drop...");
  std::string pin = records::decode_drop_ticket(line_after(drop->out(), "Drop Ticket Payload:")).pin_code;

  // The receiver listens 1.5 s for a beacon that comes every second; on a
  // loaded machine a window may pass without one, and the drop stays open:
  // listen again until one is heard (at most five windows).
  Result r;
  for (int window = 0; window < 5; ++window) {
    r = run({}, here("5\n" + pin + "\ninbox\n\n"));
    if (r.err.find("No active Quick Drop senders found") == std::string::npos) break;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("QUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    1\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dir / "inbox" / "f.txt"), "by pin\n");
  EXPECT_EQ(drop->wait(30s), 0) << drop->err();
}

TEST_F(Serving, FlagsTakeNoValue) {
  write_file(dir / "Docs" / "a.txt", "a\n");
  for (std::string flag : {"--ro=false", "--archive=0"}) {
    Result r = run({"share", "Docs", flag}, here());
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: unexpected value '", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: kavri share"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / ".kavri"));
}

}  // namespace
}  // namespace kavri::e2e
