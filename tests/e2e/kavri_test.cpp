// The built kavri program, run as a user would: subcommands, the menu on
// standard input, Ctrl+C, exit statuses and what lands on disk.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/records/tickets.h"
#include "tests/cli/qr_image.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace kavri::e2e {
namespace {

using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

// Runs the built kavri program as a child process inside a fresh temporary directory and checks
// its standard output, standard error, exit status and the files it leaves on disk. Long-running
// commands (share and drop) are started through start_share and start_drop, which wait for the
// hosting line and take the ticket out of the report. Short run() calls then join or receive with
// that ticket, and the host is stopped with SIGINT or waited for. Helpers build file trees from
// seeded random bytes, pick labelled fields out of reports, and freeze a transfer halfway with
// SIGSTOP so that Ctrl+C and SIGKILL can be tried in the middle of a file. kRule is the
// 56-character line of '=' that frames every report block.
const std::string kRule(56, '=');

std::string random_bytes(std::size_t n, unsigned seed) {
  // Seeding with a fixed value makes the bytes the same on every run, so two calls with the same
  // seed give equal files.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Each 32-bit draw is narrowed to a char, which keeps only its low byte; any byte value,
  // including NUL, can appear.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void make_tree(const fs::path& root) {
  // "hello\n" is 6 bytes, which the byte total in the share test counts.
  write_file(root / "a.txt", "hello\n");
  // A zero-length file, so a transfer must create files that have no content.
  write_file(root / "empty", "");
  write_file(root / "sub" / "deeper" / "photo.jpg", random_bytes(700000, 1));
  // A name with a space and a size of 262144 * 2 + 17 = 524305 bytes.
  write_file(root / "sub" / "b c.bin", random_bytes(262144 * 2 + 17, 2));
  // An empty directory, which the file counts of a join leave out: make_tree gives exactly four
  // files.
  fs::create_directories(root / "empty_dir");
}

// Returns the rest of the line after `label`, or an empty string when the label is absent. The
// label must follow a newline, so it never matches at the very start of `text`.
std::string field(const std::string& text, const std::string& label) {
  // Searching for "\n" + label keeps a label from matching inside another line's text.
  auto at = text.find("\n" + label);
  if (at == std::string::npos) return {};
  // Skips the newline and the label, so `at` points at the value's first character.
  at += 1 + label.size();
  // When no newline follows, find gives npos and the subtraction wraps to a huge count, so substr
  // takes the rest of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// A share running in the background until the test stops it.
struct RunningShare {
  // Owns the child process; the test sends it SIGINT and waits on it.
  std::unique_ptr<Process> process;
  // The ticket string printed under "Pairing Ticket:", which join commands take as their argument.
  std::string ticket;
  // Output captured up to the hosting line, which holds the whole start-up report and QR block.
  std::string out;
};

// Starts `kavri share <args>` in `cwd` and blocks until the "Hosting..." line appears, then keeps
// the output so far and the ticket that follows the "Pairing Ticket:" label. A timeout only
// records a failure, so the returned ticket may be empty; callers that need it assert that it is
// not empty.
RunningShare start_share(std::vector<std::string> args, const fs::path& cwd) {
  RunningShare s;
  args.insert(args.begin(), "share");
  // RunOptions takes the working directory, the text to feed to standard input (none here) and the
  // environment overrides (none here).
  s.process = std::make_unique<Process>(args, RunOptions{cwd, "", {}});
  // The expectation's message prints both streams, so a share that fails to start shows its error.
  EXPECT_TRUE(s.process->wait_for_output("Hosting... Press Ctrl+C to exit.\n"))
      << s.process->out() << s.process->err();
  s.out = s.process->out();
  s.ticket = line_after(s.out, "Pairing Ticket:");
  return s;
}

// Fixture whose temporary directory is the working directory of most runs, so default data
// directories such as .kavri land inside it.
class Kavri : public ::testing::Test {
 protected:
  TempDir dir;
  // Builds options that run in `cwd` and feed `stdin_text` to the program, with no environment
  // changes.
  RunOptions at(const fs::path& cwd, std::string stdin_text = "") { return RunOptions{cwd, std::move(stdin_text), {}}; }
  // Runs in the fixture's temporary directory itself.
  RunOptions here(std::string stdin_text = "") { return at(dir.path(), std::move(stdin_text)); }
};

TEST_F(Kavri, ShareJoinCopiesTheTreeAndCtrlCStopsTheShare) {
  make_tree(dir / "Photos");
  auto share = start_share({"Photos", "--db-dir", "sdata"}, dir.path());
  ASSERT_FALSE(share.ticket.empty());

  // The report before the ticket: the engine's start-up event, then the lines.
  const std::string& out = share.out;
  // The engine's log line goes to standard output, not to standard error.
  EXPECT_NE(out.find(" INFO kavri_core: Kavri node initialized: ID="), std::string::npos);
  // The log line must come before the report, so it is written before the first report line.
  EXPECT_LT(out.find("Kavri node initialized"), out.find("FOLDER SHARED: "));
  // A blank line and the rule come before the report header.
  EXPECT_NE(out.find("\n\n" + kRule + "\nFOLDER SHARED: Photos\n"), std::string::npos);
  // The local path is printed quoted and absolute, even though "Photos" was given as a relative
  // path.
  EXPECT_EQ(field(out, "Local Path: "), "\"" + (dir / "Photos").string() + "\"");
  // With no flags the share is read-write and two-way.
  EXPECT_EQ(field(out, "Access: "), "ReadWrite");
  EXPECT_EQ(field(out, "Sync Mode: "), "TwoWay");
  auto ticket = records::decode_pairing_ticket(share.ticket);
  ASSERT_FALSE(ticket.direct_addresses.empty());
  // The advertised port is the first direct address the ticket carries, and it is a real, non-zero
  // port.
  EXPECT_EQ(field(out, "Listening on port: "), std::to_string(ticket.direct_addresses.front().port));
  EXPECT_NE(ticket.direct_addresses.front().port, 0);
  EXPECT_EQ(ticket.folder_id, "Photos");
  // A 16-character token starting with "tok_" leaves 12 characters after the prefix.
  EXPECT_EQ(ticket.auth_token.size(), 16u);
  EXPECT_EQ(ticket.auth_token.rfind("tok_", 0), 0u);

  // The QR block reads back as the ticket.
  std::string block = between(out, "Scan with Kavri mobile app:\n", "\nHosting... Press Ctrl+C to exit.\n");
  // The block is the text between the scan prompt and the hosting line; if it is empty, the QR
  // code was not printed.
  ASSERT_FALSE(block.empty());
  // Decoding the printed block must give back the exact ticket string.
  EXPECT_EQ(kavri::testing::decode_block(block, dir.path()), share.ticket);

  // Join into a new folder: the trees match byte for byte.
  Result join = run({"join", share.ticket, "Copy", "--db-dir", "jdata"}, here());
  // A failure prints both streams of the join to show why it failed.
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_EQ(join.err, "");
  // tree_of compares the two folders path by path and content by content.
  EXPECT_EQ(tree_of(dir / "Copy"), tree_of(dir / "Photos"));
  std::string header = "\nConnecting to peer: " + ticket.node_id + "\nFolder: Photos\nAccess: ReadWrite\nCandidate Addresses: [";
  // The join output starts with the header at position 0, so nothing, not even a log line, comes
  // before it.
  EXPECT_EQ(join.out.find(header), 0u) << join.out;
  EXPECT_NE(join.out.find("Synchronizing into \"Copy\"\n"), std::string::npos);
  // 6 + 700000 + 524305 = 1224311 bytes across the four files of make_tree; the empty file adds no
  // bytes but still counts as a transfer.
  std::uint64_t bytes = 6 + 700000 + 262144 * 2 + 17;
  EXPECT_NE(join.out.find("\n" + kRule + "\nSYNCHRONIZATION COMPLETE\nFiles Transferred: 4\nFiles Deleted:     0\n"
                          "Bytes Transferred: " + std::to_string(bytes) + " bytes\n" + kRule + "\n"),
            std::string::npos)
      << join.out;

  // Nothing left to copy the second time.
  Result again = run({"join", share.ticket, "Copy", "--db-dir", "jdata"}, here());
  // The second join reuses the same data directory "jdata" and destination, so the program knows
  // the files are already there.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Files Transferred: 0\n"), std::string::npos);
  EXPECT_NE(again.out.find("Bytes Transferred: 0 bytes\n"), std::string::npos);

  // The menu's join with the default destination lands in ./KavriSync.
  fs::create_directories(dir / "menu");
  // Menu choice 3 joins; after the ticket, an empty destination line takes the default
  // "KavriSync". The remaining empty lines answer any later prompts.
  Result menu = run({}, at(dir / "menu", "3\n" + share.ticket + "\n\n\n"));
  ASSERT_EQ(menu.status, 0) << menu.out << menu.err;
  EXPECT_EQ(tree_of(dir / "menu" / "KavriSync"), tree_of(dir / "Photos"));
  EXPECT_NE(menu.out.find("Synchronizing into \"KavriSync\"\n"), std::string::npos);
  // Without --db-dir, the menu keeps its data in .kavri under its working directory.
  EXPECT_TRUE(fs::is_directory(dir / "menu" / ".kavri"));

  // Ctrl+C ends the share with success.
  share.process->signal(SIGINT);
  // The ticket stays valid across the earlier joins, so the share process is still running here.
  auto status = share.process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string final_out = share.process->out();
  // The last 17 characters are "\n", "Stopping share." (15 characters) and "\n", so nothing is
  // printed after the stop message.
  EXPECT_EQ(final_out.substr(final_out.size() - 17), "\nStopping share.\n");
}

TEST_F(Kavri, ShareFlagsAndFolderId) {
  // An empty directory is enough; these runs check the report and refusals, not transfers.
  fs::create_directories(dir / "d");
  // "." derives the empty folder id: refused after the engine started,
  // before any report line.
  Result dot = run({"share", ".", "--db-dir", "s"}, at(dir / "d"));
  // "." gives a folder id of "", which is refused with status 1 after the node has started (its
  // log line is present) but before any report is printed.
  EXPECT_EQ(dot.status, 1);
  EXPECT_EQ(dot.err, "Error: Invalid folder id \"\": it must be a plain file name\n");
  EXPECT_NE(dot.out.find("Kavri node initialized"), std::string::npos);
  EXPECT_EQ(dot.out.find("FOLDER SHARED"), std::string::npos);

  // With both --archive and --backup given, the report shows Archive. -f overrides the id that "."
  // would derive, and -d is the short form of --db-dir.
  auto share = start_share({".", "-f", "given", "--ro", "--archive", "--backup", "-d", "s"}, dir / "d");
  EXPECT_EQ(field(share.out, "FOLDER SHARED: "), "given");
  EXPECT_EQ(field(share.out, "Local Path: "), "\"" + (dir / "d").string() + "\"");
  EXPECT_EQ(field(share.out, "Access: "), "ReadOnly");
  EXPECT_EQ(field(share.out, "Sync Mode: "), "Archive");
  // The mode flags reach the ticket, not only the printed report.
  auto t = records::decode_pairing_ticket(share.ticket);
  EXPECT_EQ(t.access, records::AccessMode::ReadOnly);
  EXPECT_EQ(t.sync_mode, records::SyncMode::Archive);
  share.process->signal(SIGINT);
  EXPECT_EQ(share.process->wait(), 0);

  // "../d" from inside d resolves to the same folder; the derived id is the last path component,
  // "d", and the local path is printed absolute.
  auto backup = start_share({"../d", "--backup", "-d", "s2"}, dir / "d");
  EXPECT_EQ(field(backup.out, "FOLDER SHARED: "), "d");
  EXPECT_EQ(field(backup.out, "Sync Mode: "), "CameraBackup");
  EXPECT_EQ(field(backup.out, "Local Path: "), "\"" + (dir / "d").string() + "\"");
  backup.process->signal(SIGINT);
  EXPECT_EQ(backup.process->wait(), 0);
}

// A folder id keeps the folder it was shared for after the share has
// ended: another folder shared under it is refused, and a device that
// joined the first one keeps its files.
TEST_F(Kavri, AnotherFolderUnderAUsedFolderIdIsRefused) {
  // Three small files, so the join below must transfer exactly 3.
  for (std::string name : {"one.txt", "two.txt", "three.txt"}) write_file(dir / "A" / name, name + "\n");
  write_file(dir / "B" / "other.txt", "another folder\n");
  // Folder A is shared under the explicit id "Docs" in data directory "sdata"; the same list is
  // reused to share it again later.
  const std::vector<std::string> share_a = {"A", "-f", "Docs", "--db-dir", "sdata"};
  auto first = start_share(share_a, dir.path());
  Result join = run({"join", first.ticket, "dest", "--db-dir", "jdata"}, here());
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("Files Transferred: 3\n"), std::string::npos) << join.out;
  first.process->signal(SIGINT);
  EXPECT_EQ(first.process->wait(), 0);
  // A snapshot of the joined copy; the rejoin below must leave it exactly as it is.
  const auto copied = tree_of(dir / "dest");

  // Same data directory and id, different folder: the stored record binds "Docs" to A even though
  // the share has ended.
  Result other = run({"share", "B", "-f", "Docs", "--db-dir", "sdata"}, here());
  const std::string b = "\"" + (dir / "B").native() + "\"";
  EXPECT_EQ(other.status, 1);
  // The message names both folders, the record file "sdata/Docs.root", and both ways to go on.
  EXPECT_EQ(other.err, "Error: Folder ID \"Docs\" belongs to the folder \"" + (dir / "A").native() +
                           "\" in this data directory, not to " + b + ": share " + b +
                           " under another folder ID (-f ID), or remove the record \"sdata/Docs.root\" to give the ID to " + b +
                           "; either way it starts afresh as a new folder, and joiners keep their copies of the files shared before\n");
  // The refusal comes before any report is printed.
  EXPECT_EQ(other.out.find("FOLDER SHARED"), std::string::npos);

  // The first folder shares as before; the joined copy loses nothing.
  auto again = start_share(share_a, dir.path());
  // Joining into the same destination again must delete nothing and change nothing.
  Result rejoin = run({"join", again.ticket, "dest", "--db-dir", "jdata"}, here());
  ASSERT_EQ(rejoin.status, 0) << rejoin.out << rejoin.err;
  EXPECT_NE(rejoin.out.find("Files Deleted:     0\n"), std::string::npos) << rejoin.out;
  EXPECT_EQ(tree_of(dir / "dest"), copied);
  again.process->signal(SIGINT);
  EXPECT_EQ(again.process->wait(), 0);

  // A folder id too long for the catalog's files fails naming the catalog,
  // and leaves nothing of it.
  const std::string long_id(250, 'x');
  // The id is 250 characters long; the catalog file name adds ".db" to it.
  Result too_long = run({"share", "A", "-f", long_id, "--db-dir", "ldata"}, here());
  EXPECT_EQ(too_long.status, 1);
  // The error names the catalog path and gives the OS cause on an indented line under "Caused
  // by:".
  EXPECT_EQ(too_long.err, "Error: Failed to open the catalog \"ldata/" + long_id + ".db" +
                              "\"\n\nCaused by:\n    File name too long (os error 36)\n");
  std::vector<std::string> left;
  // Lists what remains in the data directory after the failure.
  for (const auto& e : fs::directory_iterator(dir / "ldata")) left.push_back(e.path().filename().native());
  // Only the node's id file is left, so no catalog file or record is left behind for the refused
  // id.
  EXPECT_EQ(left, std::vector<std::string>{"node_id.txt"});
}

// A join that fails before the sharer let it in takes nothing: the folder
// shared under the id before shares again, with its rows.
TEST_F(Kavri, AFailedJoinLeavesTheFolderIdAsItWas) {
  for (std::string name : {"one.txt", "two.txt"}) write_file(dir / "A" / name, name + "\n");
  const std::vector<std::string> share_a = {"A", "-f", "Docs", "--db-dir", "data"};
  // One share run creates the "Docs" record for folder A, then ends.
  auto first = start_share(share_a, dir.path());
  first.process->signal(SIGINT);
  EXPECT_EQ(first.process->wait(), 0);
  // The record's bytes before the failed join; they must be the same afterwards.
  const std::string record = read_file(dir / "data" / "Docs.root");

  // Another device's folder under the same id, at an address that cannot
  // be dialled.
  auto t = records::make_pairing_ticket("node_0123456789abcdef", "Docs", records::AccessMode::ReadWrite,
                                        records::SyncMode::TwoWay, {*records::SocketAddress::parse("127.0.0.1:0")},
                                        "tok_x", 3600);
  // The join uses the same data directory "data" and the same folder id as the share.
  Result join = run({"join", records::encode_pairing_ticket(t), "D", "--db-dir", "data"}, here());
  EXPECT_EQ(join.status, 1);
  // A byte-for-byte equal record shows the failed join did not take over the id.
  EXPECT_EQ(read_file(dir / "data" / "Docs.root"), record);

  // Sharing A under "Docs" again succeeds with the same data directory.
  auto again = start_share(share_a, dir.path());
  EXPECT_EQ(field(again.out, "FOLDER SHARED: "), "Docs");
  again.process->signal(SIGINT);
  EXPECT_EQ(again.process->wait(), 0);
}

TEST_F(Kavri, ExpiredTicketsFailBeforeAnythingStarts) {
  // Any expiry passed here is replaced just below.
  records::PairingTicket p =
      records::make_pairing_ticket("node_0123456789abcdef", "f", records::AccessMode::ReadWrite,
                                   records::SyncMode::TwoWay, {*records::SocketAddress::parse("127.0.0.1:9")}, "tok_x", 0);
  // An expiry of 1 is one the program treats as already passed.
  p.expires_at = 1;
  Result join = run({"join", records::encode_pairing_ticket(p), "dest", "-d", "data"}, here());
  EXPECT_EQ(join.status, 1);
  // No output at all: the expiry check runs before the node starts.
  EXPECT_EQ(join.out, "");
  EXPECT_EQ(join.err, "Error: Pairing ticket has expired\n");
  // Neither the data directory nor the destination is created, so nothing was set up before the
  // check.
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "dest"));

  // Only the fields this refusal needs are set on the drop ticket.
  records::DropTicket d;
  d.drop_id = "drop_1";
  d.pin_code = "123456";
  d.expires_at = 1;
  Result receive = run({"receive", records::encode_drop_ticket(d), "--db-dir", "data"}, here());
  EXPECT_EQ(receive.status, 1);
  EXPECT_EQ(receive.out, "");
  EXPECT_EQ(receive.err, "Error: Drop ticket has expired\n");
  EXPECT_FALSE(fs::exists(dir / "data"));

  // A bare PIN is no ticket: the decoding error, and no engine.
  Result pin = run({"receive", "123456", "--db-dir", "data"}, here());
  EXPECT_EQ(pin.status, 1);
  EXPECT_EQ(pin.out, "");
  EXPECT_EQ(pin.err.rfind("Error: Invalid base64url drop ticket: ", 0), 0u) << pin.err;
  // Decoding fails before the engine would create the data directory.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(Kavri, JoinWithoutAddresses) {
  // An empty address list; the ticket is otherwise valid and not expired.
  auto t = records::make_pairing_ticket("node_0123456789abcdef", "f", records::AccessMode::ReadWrite,
                                        records::SyncMode::TwoWay, {}, "tok_x", 3600);
  Result join = run({"join", records::encode_pairing_ticket(t), "dest", "-d", "data"}, here());
  EXPECT_EQ(join.status, 1);
  // The header is printed with an empty list and the join reaches the sync step before it fails.
  EXPECT_NE(join.out.find("Candidate Addresses: []\n"), std::string::npos);
  EXPECT_NE(join.out.find("Synchronizing into \"dest\"\n"), std::string::npos);
  EXPECT_EQ(join.err, "Error: No reachable direct address\n");
}

TEST_F(Kavri, ErrorReportWithOneCause) {
  // A UDP port held here cannot be bound by the program.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 in `a` lets the kernel choose a free port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname filled in the chosen port; ntohs turns it into host order for the command line.
  std::string port = std::to_string(ntohs(a.sin_port));
  fs::create_directories(dir / "x");
  // The socket stays open for the whole run, so the program's bind on that port fails; it is
  // closed only afterwards.
  Result r = run({"share", "x", "-p", port, "-d", "data"}, here());
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  // The error block is the outer message, a blank line, "Caused by:", then the OS error indented
  // by four spaces.
  EXPECT_EQ(r.err, "Error: Failed to bind QUIC server endpoint\n\nCaused by:\n    Address already in use (os error 98)\n");
  // Nothing reaches standard output, so binding fails before the node's log line is printed.
  EXPECT_EQ(r.out, "");
}

TEST_F(Kavri, InitShowsTheSameNodeIdEachTime) {
  // The data directory name contains a space; the long and short flag forms must select the same
  // directory.
  Result first = run({"init", "--db-dir", "node data"}, here());
  Result second = run({"init", "-d", "node data"}, here());
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  std::string id = field(first.out, "Node ID: ");
  // 21 characters, the length of ids such as "node_0123456789abcdef" used in the other tests.
  EXPECT_EQ(id.size(), 21u);
  // The second init reads the id the first one stored instead of making a new one.
  EXPECT_EQ(id, field(second.out, "Node ID: "));
  EXPECT_NE(field(first.out, "Listening Port: "), "0");
  EXPECT_EQ(field(first.out, "Database: "), "\"node data\"");
  // The id file holds the id alone, with no trailing newline.
  EXPECT_EQ(read_file(dir / "node data" / "node_id.txt"), id);
  // The start-up event comes first, then the six report lines.
  auto report = first.out.substr(first.out.find(kRule));
  EXPECT_EQ(report, kRule + "\nKavri Node Initialized\nNode ID: " + id + "\nListening Port: " +
                        field(first.out, "Listening Port: ") + "\nDatabase: \"node data\"\n" + kRule + "\n");
  // 2026-01-02T03:04:05.123456Z  INFO kavri_core: ...
  EXPECT_EQ(first.out.find("INFO kavri_core: Kavri node initialized: ID=" + id), 29u) << first.out;

  // A data directory that is a file: the engine cannot start.
  write_file(dir / "file", "");
  // A plain file where a data directory is expected; only the "Error: " prefix is checked, as the
  // OS detail may vary.
  Result bad = run({"init", "-d", "file"}, here());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: ", 0), 0u);
}

TEST_F(Kavri, UsageErrorsAndHelp) {
  // Status 2 marks usage errors, reported on standard error. Examples are a port of 70000 (above
  // 65535), --version, an unknown subcommand, a missing argument, and --pin without a value.
  // Status 0 marks help requests, printed on standard output.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"share"}, 2},           {{"share", "-p", "70000", "x"}, 2}, {{"--version"}, 2},
      {{"frobnicate"}, 2},      {{"join", "t"}, 2},                 {{"receive", "t", "--pin"}, 2},
      {{"--help"}, 0},          {{"help"}, 0},                      {{"help", "drop"}, 0},
      {{"receive", "-h"}, 0},
  };
  // Each case runs in the same directory; the check after the loop covers all of them.
  for (const auto& c : cases) {
    Result r = run(c.args, here());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Usage errors print only to standard error and help prints only to standard output; both
    // contain the usage line.
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Usage: kavri"), std::string::npos);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("Usage: kavri"), std::string::npos);
    }
  }
  // No case, failing or not, creates the default data directory.
  EXPECT_FALSE(fs::exists(dir / ".kavri"));
}

TEST_F(Kavri, LogFilterAndColour) {
  // Runs init in the fixture directory with the given environment; a value of nullopt removes the
  // variable.
  auto with_env = [&](std::map<std::string, std::optional<std::string>> env) {
    RunOptions o = here();
    o.env = std::move(env);
    return run({"init"}, o);
  };
  Result off = with_env({{"KAVRI_LOG", "off"}});
  // KAVRI_LOG=off does not hide the start-up line on standard output and adds no warning on
  // standard error.
  EXPECT_NE(off.out.find(" INFO kavri_core: Kavri node initialized"), std::string::npos);
  EXPECT_EQ(off.err, "");

  // One bad directive and one valid one; the run still succeeds.
  Result bad = with_env({{"KAVRI_LOG", "kavri_core=loud,kavri_core::net=debug"}});
  EXPECT_EQ(bad.status, 0);
  // The warning quotes only the bad directive, not the valid one beside it.
  EXPECT_NE(bad.err.find("\"kavri_core=loud\""), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("kavri_core::net=debug"), std::string::npos);

  // Removing NO_COLOR turns on colour: INFO is wrapped in green and reset escape codes.
  Result coloured = with_env({{"NO_COLOR", std::nullopt}});
  EXPECT_NE(coloured.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  Result empty_no_colour = with_env({{"NO_COLOR", ""}});
  // An empty NO_COLOR still gives colour, while the default run (`off`) shows no escape codes at
  // all.
  EXPECT_NE(empty_no_colour.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(off.out.find('\x1b'), std::string::npos);
}

TEST_F(Kavri, MenuThroughStandardInput) {
  const std::string menu_prompt = "\nEnter choice [0-6]: ";
  // Each case is the complete standard input, the fragments its output must contain, and the exact
  // standard error. "Q", " 7 ", "EXIT" and an empty line are each rejected, which is why "Invalid
  // option" appears before the final "0" exits. End of input exits just as "0" does.
  struct Case {
    std::string input;
    std::vector<std::string> out;
    std::string err;
  } cases[] = {
      {"0\n", {"  Kavri - Secure Direct Photo & Folder Sync\n", menu_prompt + "Exiting Kavri.\n"}, ""},
      {"q\n", {"Exiting Kavri.\n"}, ""},
      {"exit\n", {"Exiting Kavri.\n"}, ""},
      {"", {menu_prompt + "Exiting Kavri.\n"}, ""},  // end of input
      {"Q\n 7 \nEXIT\n\n0\n", {"Invalid option. Please enter 0-6.\n", "Exiting Kavri.\n"}, ""},
      {"1\n0\n", {"was not found in the current directory.\n", "You can download the full Windows package"}, ""},
      {"2\n\n0\n", {"Folder path cannot be empty.\n"}, ""},
      {"3\n\n0\n", {"Ticket cannot be empty.\n"}, ""},
      {"4\n , ,\n0\n", {"No files provided.\n"}, ""},
      {"5\n\n\n\n", {"Destination folder [default: .]: ", "\nPress Enter to exit..."},
       ""},
  };
  // Each case starts a new menu run in the same directory.
  for (const auto& c : cases) {
    // Every case must end with status 0, even after empty or invalid answers.
    Result r = run({}, here(c.input));
    EXPECT_EQ(r.status, 0) << c.input;
    for (const auto& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << c.input << "|" << s << "\n" << r.out;
    // Choice 5's standard error varies, so it is checked by the prefix and line count below
    // instead.
    if (c.input != "5\n\n\n\n") {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
    // The empty ticket does not decode; the error line names the outermost message only.
    if (c.input == "5\n\n\n\n") {
      // The receive error starts with this prefix and keeps to a single line, leaving out any
      // "Caused by" lines.
      EXPECT_EQ(r.err.rfind("Error receiving drop: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    // No INFO text means no node was started in any of these cases.
    EXPECT_EQ(r.out.find("INFO"), std::string::npos) << c.input;  // no engine was started
  }
}

TEST_F(Kavri, MenuChoiceSixTwiceShowsTheSameNode) {
  // Choice 6 twice, then exit, in a single process.
  Result r = run({}, here("6\n6\n0\n"));
  EXPECT_EQ(r.status, 0);
  auto first = r.out.find("Node ID: ");
  ASSERT_NE(first, std::string::npos);
  auto second = r.out.find("Node ID: ", first + 1);
  ASSERT_NE(second, std::string::npos);
  // 30 characters covers "Node ID: " (9) plus a 21-character id, so both reports show the same id.
  EXPECT_EQ(r.out.substr(first, 30), r.out.substr(second, 30));
  // Choice 6 returns to the menu without the "Press Enter" pause.
  EXPECT_EQ(r.out.find("Press Enter"), std::string::npos);
  EXPECT_NE(r.out.find("Exiting Kavri.\n"), std::string::npos);
  // The menu stores the node id under .kavri in its working directory.
  EXPECT_TRUE(fs::exists(dir / ".kavri" / "node_id.txt"));
}

TEST_F(Kavri, MenuShareStopsWithCtrlCAndPauses) {
  make_tree(dir / "Pics");
  // Choice 2 shares: folder "Pics", then mode 2 (read-only), then an empty answer.
  Process p({}, here("2\nPics\n2\n\n"));
  ASSERT_TRUE(p.wait_for_output("Hosting... Press Ctrl+C to exit.\n")) << p.out() << p.err();
  std::string out = p.out();
  EXPECT_NE(out.find("Mode [1=Two-Way, 2=Read-Only, 3=Archive (Storage Saver)]: "), std::string::npos);
  // Mode 2 sets the access to ReadOnly while the sync mode stays TwoWay.
  EXPECT_EQ(field(out, "Access: "), "ReadOnly");
  EXPECT_EQ(field(out, "Sync Mode: "), "TwoWay");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  out = p.out();
  // The last 40 characters are the stop message (17) plus "\nPress Enter to exit..." (23); the
  // menu pauses after a share it started.
  EXPECT_EQ(out.substr(out.size() - 40), "\nStopping share.\n\nPress Enter to exit...");
}

TEST_F(Kavri, MenuLaunchesTheDesktopApp) {
  // A script named kavri_app in the working directory; when run, it writes app_ran in its own
  // working directory.
  write_file(dir / "kavri_app", "#!/bin/sh\necho started > \"$PWD/app_ran\"\n");
  // owner_all makes the script executable, which the menu needs in order to start it.
  fs::permissions(dir / "kavri_app", fs::perms::owner_all);
  // A single "1" is enough; the menu exits after launching the app, without waiting for "0".
  Result r = run({}, here("1\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Desktop GUI detected: \"kavri_app\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Launching Kavri Desktop GUI...\nApplication started. This console will now close.\n"),
            std::string::npos);
  // The app runs on its own; wait for its mark.
  auto end = std::chrono::steady_clock::now() + 10s;
  // The app runs on its own and may finish after kavri has exited, so the test polls for its file
  // for up to 10 seconds.
  while (!fs::exists(dir / "app_ran") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(dir / "app_ran"));
}

// ---- Quick Drop ----

struct RunningDrop {
  // Owns the sender process, which exits by itself once the drop is claimed or ends.
  std::unique_ptr<Process> process;
  // The ticket printed under "Drop Ticket Payload:" and the output up to the waiting line.
  std::string ticket, out;
};

// Starts `kavri drop <args>` in `cwd`, waits for the line that says it is waiting for a recipient,
// and keeps the output and ticket. As with start_share, a timeout only records a failure and may
// leave the ticket empty.
RunningDrop start_drop(std::vector<std::string> args, const fs::path& cwd) {
  RunningDrop d;
  args.insert(args.begin(), "drop");
  d.process = std::make_unique<Process>(args, RunOptions{cwd, "", {}});
  EXPECT_TRUE(d.process->wait_for_output("Waiting for recipient to claim drop... (Press Ctrl+C to abort)\n"))
      << d.process->out() << d.process->err();
  d.out = d.process->out();
  d.ticket = line_after(d.out, "Drop Ticket Payload:");
  return d;
}

TEST_F(Kavri, DropAndReceiveTwoFiles) {
  write_file(dir / "one.txt", "first file\n");
  write_file(dir / "two.bin", random_bytes(3 * 1048576 + 5, 3));
  fs::create_directories(dir / "a_dir");
  // The directory among the arguments is skipped, so only two files are included.
  auto drop = start_drop({"one.txt", "a_dir", "two.bin", "--db-dir", "sdata"}, dir.path());
  ASSERT_FALSE(drop.ticket.empty());
  EXPECT_EQ(field(drop.out, "Files Included:   "), "2");
  // "first file\n" is 11 bytes; with 3 * 1048576 + 5 = 3145733 that makes 3145744.
  EXPECT_EQ(field(drop.out, "Total Size:       "), std::to_string(11 + 3 * 1048576 + 5) + " bytes");
  auto t = records::decode_drop_ticket(drop.ticket);
  // The PIN is printed in brackets and matches the one in the ticket.
  EXPECT_EQ(field(drop.out, "PIN Code:         "), "[ " + t.pin_code + " ]");
  EXPECT_EQ(field(drop.out, "Drop ID:          "), t.drop_id);
  std::string block = between(drop.out, "Scan with Kavri mobile app:\n", "\nWaiting for recipient");
  // The QR block decodes back to the ticket.
  EXPECT_EQ(kavri::testing::decode_block(block, dir.path()), drop.ticket);

  // For receive, -d is the destination, not the data directory, so the data directory falls back
  // to .kavri.
  Result r = run({"receive", drop.ticket, "-d", "inbox"}, here());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir / "inbox" / "one.txt"), read_file(dir / "one.txt"));
  EXPECT_EQ(read_file(dir / "inbox" / "two.bin"), read_file(dir / "two.bin"));
  EXPECT_TRUE(fs::exists(dir / ".kavri"));  // the default data directory
  // The receive output starts at position 0 with a blank line and the drop id.
  EXPECT_EQ(r.out.find("\nConnecting for One-Time Quick Drop: ID=" + t.drop_id + "\nDirect Candidates: ["), 0u);
  // Each file line shows its name, size and the first 8 characters of its BLAKE3 hash from the
  // ticket.
  EXPECT_NE(r.out.find("Files: 2\n  - one.txt (11 bytes, blake3: " + t.files[0].blake3_hash.substr(0, 8) + ")\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nDownloading to directory: \"inbox\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("QUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    2\nBytes Transferred: " +
                       std::to_string(11 + 3 * 1048576 + 5) + " bytes\n"),
            std::string::npos);

  // The sender sees the completion and ends with success.
  EXPECT_EQ(drop.process->wait(30s), 0) << drop.process->err();
  // The full sender output, taken after it has exited.
  std::string out = drop.process->out();
  // (The engine's log lines may come between the waiting line and the report.)
  std::string complete = "\n\n" + kRule +
                         "\nQUICK DROP COMPLETE: Files securely transferred!\nSession self-destructed from memory.\n" +
                         kRule + "\n";
  // Checked first so that substr below cannot start before the beginning of the string.
  ASSERT_GE(out.size(), complete.size());
  EXPECT_EQ(out.substr(out.size() - complete.size()), complete) << out;
}

TEST_F(Kavri, ReceiveWithPinOverride) {
  write_file(dir / "f.txt", "pin override\n");
  auto drop = start_drop({"f.txt", "--db-dir", "sdata"}, dir.path());
  // A wrong PIN is still accepted: the ticket's auth token matches.
  Result r = run({"receive", drop.ticket, "--pin", "000000x", "--destination", "in", "--db-dir", "rdata"}, here());
  // The receive succeeds even with the wrong PIN: the ticket's auth token is enough.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "in" / "f.txt"), "pin override\n");
  // The sender exits with status 0 once this receive has claimed the drop.
  EXPECT_EQ(drop.process->wait(30s), 0);
}

// "-" reads the ticket from standard input: a ticket that lists thousands
// of files is longer than one argument may be (128 KiB on Linux). The files
// received are those the sender lists, so the ticket's extra entries only
// make it long.
TEST_F(Kavri, ReceiveReadsALongTicketFromStandardInput) {
  // Two real files; the 4000 extra entries below copy the first file's info under new names.
  write_file(dir / "f.txt", "from stdin\n");
  write_file(dir / "g.bin", random_bytes(1048576 + 3, 5));
  auto drop = start_drop({"f.txt", "g.bin", "--db-dir", "sdata"}, dir.path());
  auto t = records::decode_drop_ticket(drop.ticket);
  // 4000 extra entries push the encoded ticket past 131072 characters.
  for (int i = 0; i < 4000; ++i) {
    records::DropFileInfo extra = t.files[0];
    extra.name = "listed-only-" + std::to_string(i) + ".txt";
    t.files.push_back(extra);
  }
  std::string long_ticket = records::encode_drop_ticket(t);
  // Makes sure the ticket really is too long to pass as one argument, or the test would prove
  // nothing.
  ASSERT_GT(long_ticket.size(), 131072u);
  // "-" makes receive read the ticket from standard input; the trailing newline ends the line.
  Result r = run({"receive", "-", "-d", "in", "--db-dir", "rdata"}, here(long_ticket + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "in" / "f.txt"), "from stdin\n");
  EXPECT_EQ(read_file(dir / "in" / "g.bin"), read_file(dir / "g.bin"));
  // 2 real files plus 4000 extras gives 4002 listed entries, but only the 2 the sender holds are
  // verified.
  EXPECT_NE(r.out.find("\nFiles: 4002\n"), std::string::npos);
  EXPECT_NE(r.out.find("Files Verified:    2\n"), std::string::npos);
  EXPECT_EQ(drop.process->wait(30s), 0);

  // Nothing on standard input is an empty ticket, refused as the argument
  // "" is, and no engine starts.
  Result empty = run({"receive", "-", "--db-dir", "edata"}, here("\n"));
  Result empty_arg = run({"receive", "", "--db-dir", "edata"}, here());
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, empty_arg.err);
  // The empty ticket fails at parsing, before the engine starts, so the data directory is never
  // created.
  EXPECT_EQ(empty.err, "Error: EOF while parsing a value at line 1 column 0\n");
  EXPECT_FALSE(fs::exists(dir / "edata"));
}

TEST_F(Kavri, DropEndedByLockoutIsNoDelivery) {
  write_file(dir / "f.txt", "locked\n");
  auto drop = start_drop({"f.txt", "--db-dir", "sdata"}, dir.path());
  // The real ticket is decoded so that its token can be replaced and a PIN that differs from the
  // real one can be chosen.
  auto t = records::decode_drop_ticket(drop.ticket);
  // Either value is guaranteed to differ from the real PIN.
  std::string wrong_pin = t.pin_code == "000000" ? "111111" : "000000";
  // A token that does not match the sender's, so only the PIN can admit the receiver, and it is
  // wrong.
  t.auth_token = "tok_0000000000000000";
  std::string forged = records::encode_drop_ticket(t);
  // Three rejected attempts make the sender give up.
  for (int i = 0; i < 3; ++i) {
    Result r = run({"receive", forged, "--pin", wrong_pin, "-d", "in", "--db-dir", "rdata"}, here());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Quick Drop rejected"), std::string::npos) << r.err;
  }
  // The sender ends with status 1 and a single error line that names the cause, not with the
  // success report.
  EXPECT_EQ(drop.process->wait(30s), 1);
  EXPECT_EQ(drop.process->err(), "Error: Quick Drop ended without delivery: too many failed attempts\n");
  EXPECT_EQ(drop.process->out().find("QUICK DROP COMPLETE"), std::string::npos);
  // No receive stored the file.
  EXPECT_FALSE(fs::exists(dir / "in" / "f.txt"));
}

TEST_F(Kavri, DropRefusals) {
  // With no files at all, the refusal comes before the engine starts; no output and no data
  // directory.
  Result none = run({"drop", "--db-dir", "data"}, here());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: No files specified to drop. Usage: kavri drop <file1> <file2>...\n");
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(dir / "data"));

  fs::create_directories(dir / "d1");
  // A directory and a missing path leave no valid file. This check runs after the node has started
  // (its log line is present) but before the drop report.
  Result dirs = run({"drop", "d1", "missing", "--db-dir", "data"}, here());
  EXPECT_EQ(dirs.status, 1);
  EXPECT_EQ(dirs.err, "Error: No valid files provided for quick drop\n");
  EXPECT_NE(dirs.out.find("Kavri node initialized"), std::string::npos);
  EXPECT_EQ(dirs.out.find("QUICK DROP CREATED"), std::string::npos);
}

TEST_F(Kavri, DropTicketTooLongForAQrCode) {
  std::vector<std::string> args;
  // 40 files with long names make the ticket long.
  for (int i = 0; i < 40; ++i) {
    std::string name = "file_with_a_rather_long_name_number_" + std::to_string(i) + ".txt";
    write_file(dir / name, std::to_string(i));
    args.push_back(name);
  }
  args.insert(args.end(), {"--db-dir", "sdata"});
  auto drop = start_drop(args, dir.path());
  // The ticket is more than 2331 characters long.
  ASSERT_GT(drop.ticket.size(), 2331u);
  // For such a ticket no QR block is printed; the raw ticket comes directly before the waiting
  // line.
  EXPECT_EQ(drop.out.find("Scan with"), std::string::npos);
  EXPECT_NE(drop.out.find(drop.ticket + "\n\nWaiting for recipient to claim drop..."), std::string::npos);
}

// ---- Interrupted transfers ----

constexpr std::size_t k64MiB = 64u << 20;

// Waits until the temporary file `part` holds some bytes, but no more than
// half of the file, and then stops the program writing it (SIGSTOP), so that
// it stays in the middle of the transfer. False when the deadline passes or
// the transfer got further than half before it was seen.
bool stop_in_the_middle(const Process& p, const fs::path& part) {
  // Allows up to 60 seconds for the transfer to start writing.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    // The error_code overload returns an error instead of throwing while the file does not exist
    // yet.
    auto size = fs::file_size(part, ec);
    // A size above zero means bytes have arrived; a zero-length file means the transfer has not
    // really started.
    if (!ec && size > 0) {
      // Past half of 64 MiB (32 MiB) the transfer may finish before it can be stopped, so the
      // attempt counts as failed.
      if (size > k64MiB / 2) return false;
      // SIGSTOP freezes the process, so the part file and the destination stay as they are while
      // the test checks them.
      p.signal(SIGSTOP);
      return true;
    }
    // Polls every millisecond so the size is seen early in the transfer.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Ends a stopped program with `sig`; its exit status.
std::optional<int> end_stopped(Process& p, int sig) {
  // The signal is sent first, while the process is stopped, so that it is pending when SIGCONT
  // wakes the process.
  p.signal(sig);
  // A stopped process cannot handle SIGINT until it is continued; SIGKILL ends it either way.
  p.signal(SIGCONT);
  return p.wait();
}

// What a killed transfer may leave: nothing after Ctrl+C, which removes
// its temporary file; after SIGKILL at most that file.
void expect_left_behind(const fs::path& dir, const std::string& part, int sig,
                        std::map<std::string, std::string> expected) {
  // tree_of maps file names to contents for the whole directory.
  auto tree = tree_of(dir);
  // After SIGKILL the part file may or may not remain, so it is removed from the map before
  // comparing.
  if (sig == SIGKILL) tree.erase(part);
  EXPECT_EQ(tree.size(), expected.size());
  // Each expected file must be present with exactly its old content.
  for (auto& [name, content] : expected) {
    EXPECT_TRUE(tree.count(name)) << name;
    EXPECT_TRUE(tree[name] == content) << name << " is not as it was";
  }
  // Any other file, including a part file left after Ctrl+C, is a failure.
  for (auto& [name, content] : tree) EXPECT_TRUE(expected.count(name)) << "unexpected " << name;
}

TEST_F(Kavri, InterruptedReceiveStoresNothingAndTheRerunCompletes) {
  // A 64 MiB file is large enough that the transfer can be caught halfway.
  const std::string content = random_bytes(k64MiB, 7);
  write_file(dir / "out" / "big.bin", content);
  auto drop = start_drop({"out/big.bin", "--db-dir", "sdata"}, dir.path());
  ASSERT_FALSE(drop.ticket.empty());
  // The same receive command line is used for both interrupted runs and the final rerun.
  const std::vector<std::string> receive = {"receive", drop.ticket, "-d", "inbox", "--db-dir", "rdata"};
  // Ctrl+C, then SIGKILL, each in the middle of the file; the drop is never
  // claimed to its end, so the same ticket serves every attempt.
  for (int sig : {SIGINT, SIGKILL}) {
    // Labels any failure in this iteration with the signal's name.
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
    Process receiver(receive, here());
    // The part file is a hidden name beside the final one, in the destination directory.
    ASSERT_TRUE(stop_in_the_middle(receiver, dir / "inbox" / ".big.bin.kavri-part"))
        << receiver.out() << receiver.err();
    // Until the transfer completes, the final name does not exist.
    EXPECT_FALSE(fs::exists(dir / "inbox" / "big.bin"));
    // The exit status is 128 plus the signal number, e.g. 130 for SIGINT, both for the handled
    // Ctrl+C and for SIGKILL.
    EXPECT_EQ(end_stopped(receiver, sig), 128 + sig);
    // The interrupted run writes nothing to standard error and never prints its completion line.
    EXPECT_EQ(receiver.err(), "");
    EXPECT_EQ(receiver.out().find("COMPLETED"), std::string::npos);
    expect_left_behind(dir / "inbox", ".big.bin.kavri-part", sig, {});
  }
  // The rerun removes what the killed one left and completes.
  Result again = run(receive, here());
  // The rerun uses the same ticket and data directory as the interrupted runs.
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Only big.bin remains; the rerun removed any part file a killed run had left.
  EXPECT_EQ(tree_of(dir / "inbox").size(), 1u);
  // Compared with == rather than EXPECT_EQ, so a mismatch does not print 64 MiB of content.
  EXPECT_TRUE(read_file(dir / "inbox" / "big.bin") == content);
  // The sender completes only now, after the rerun has claimed the drop.
  EXPECT_EQ(drop.process->wait(30s), 0);
}

TEST_F(Kavri, InterruptedJoinKeepsTheExistingFileAndTheRerunCompletes) {
  // Different seeds give different 64 MiB contents for the shared file and the existing local one.
  const std::string theirs = random_bytes(k64MiB, 8);
  const std::string mine = random_bytes(k64MiB, 9);
  write_file(dir / "src" / "big.bin", theirs);
  write_file(dir / "dest" / "big.bin", mine);
  auto share = start_share({"src", "--db-dir", "sdata"}, dir.path());
  ASSERT_FALSE(share.ticket.empty());
  const std::vector<std::string> join = {"join", share.ticket, "dest", "--db-dir", "jdata"};
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
    Process joiner(join, here());
    ASSERT_TRUE(stop_in_the_middle(joiner, dir / "dest" / ".big.bin.kavri-part")) << joiner.out() << joiner.err();
    // While the transfer is in progress, the local file keeps its old content.
    EXPECT_TRUE(read_file(dir / "dest" / "big.bin") == mine);
    EXPECT_EQ(end_stopped(joiner, sig), 128 + sig);
    EXPECT_EQ(joiner.err(), "");
    EXPECT_EQ(joiner.out().find("SYNCHRONIZATION COMPLETE"), std::string::npos);
    // After either signal, the local file is as it was and no other file remains.
    expect_left_behind(dir / "dest", ".big.bin.kavri-part", sig, {{"big.bin", mine}});
  }
  Result again = run(join, here());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The rerun transfers the file again and replaces the local copy with the shared one.
  EXPECT_NE(again.out.find("Files Transferred: 1\n"), std::string::npos) << again.out;
  EXPECT_EQ(tree_of(dir / "dest").size(), 1u);
  EXPECT_TRUE(read_file(dir / "dest" / "big.bin") == theirs);
  share.process->signal(SIGINT);
  // The share exits with status 0 once the test sends it Ctrl+C.
  EXPECT_EQ(share.process->wait(), 0);
}

TEST_F(Kavri, ReceiveNamesTheFileStoredBesideATakenName) {
  write_file(dir / "f.txt", "new\n");
  // The destination already holds a file with the same name and different content.
  write_file(dir / "inbox" / "f.txt", "mine\n");
  auto drop = start_drop({"f.txt", "--db-dir", "sdata"}, dir.path());
  Result r = run({"receive", drop.ticket, "-d", "inbox", "--db-dir", "rdata"}, here());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The existing file is left as it was.
  EXPECT_EQ(read_file(dir / "inbox" / "f.txt"), "mine\n");
  // The received file is stored under the name with " (1)" added before the extension.
  EXPECT_EQ(read_file(dir / "inbox" / "f (1).txt"), "new\n");
  // The log line names the stored name and the 4 bytes of "new\n".
  EXPECT_NE(r.out.find(" INFO kavri_core::drop: Received and verified: f (1).txt (4 bytes)\n"), std::string::npos)
      << r.out;
  // The report says which name was used and that the original name was taken.
  EXPECT_NE(r.out.find("Integrity:         BLAKE3 cryptographic verification PASSED\n"
                       "Stored As:         f (1).txt (the name f.txt was taken)\n" + kRule + "\n"),
            std::string::npos)
      << r.out;
  // The sender still counts the drop as delivered.
  EXPECT_EQ(drop.process->wait(30s), 0);
}

}  // namespace
}  // namespace kavri::e2e
