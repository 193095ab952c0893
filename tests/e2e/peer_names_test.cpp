// The built kavri program and the names a peer sends: names the destination
// cannot hold, names with control and bidirectional characters, and names
// that look like the program's own temporary files.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <asio/this_coro.hpp>

#include "engine/net/framing.h"
#include "engine/net/quic.h"
#include "engine/net/tls.h"
#include "engine/records/tickets.h"
#include "engine/util/blake3.h"
#include "engine/util/runtime.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace kavri::e2e {
namespace {

using namespace records;
using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

const std::string kRule(56, '=');

// A sharing peer on another system, in this process: it serves the given
// files (path and content) in that order, whatever their names.
class FakeSharer {
 public:
  explicit FakeSharer(std::vector<std::pair<std::string, std::string>> files)
      : rt_(2), files_(std::move(files)) {
    endpoint_ = net::QuicEndpoint::bind(rt_.executor(), 0, net::make_tls_identity(kNodeId));
    rt_.spawn(serve(endpoint_, this), "fake sharer");
  }
  ~FakeSharer() {
    endpoint_->close();
    endpoint_.reset();
    rt_.shutdown();
  }

  std::string ticket() const {
    PairingTicket t;
    t.node_id = kNodeId;
    t.folder_id = "f";
    t.auth_token = "tok_fake";
    t.direct_addresses = {SocketAddress::v4({127, 0, 0, 1}, endpoint_->local_port())};
    return encode_pairing_ticket(t);
  }

 private:
  static constexpr const char* kNodeId = "node_fakesharer0000";

  const std::string* content_of(const std::string& path) const {
    for (const auto& [p, c] : files_)
      if (p == path) return &c;
    return nullptr;
  }

  WireMessage answer(const WireMessage& req) const {
    if (std::holds_alternative<Hello>(req)) return HelloAck{true, std::nullopt};
    if (std::holds_alternative<RequestManifest>(req)) {
      ManifestResponse m{"f", {}, {}};
      for (const auto& [path, content] : files_)
        m.files.push_back(TrackedFile{path, blake3(content), content.size(), 1, false, "synced"});
      return m;
    }
    if (auto* p = std::get_if<RequestChunkPlan>(&req)) {
      const std::string* c = content_of(p->relative_path);
      if (!c) return ChunkPlanResponse{};
      ChunkInfo chunk{0, 0, static_cast<std::uint32_t>(c->size()), blake3(*c)};
      return ChunkPlanResponse{FileManifest{p->relative_path, c->size(), blake3(*c), 262144, {chunk}}};
    }
    if (auto* r = std::get_if<RequestChunk>(&req)) {
      const std::string* c = content_of(r->relative_path);
      std::string data = c ? *c : std::string();
      return ChunkData{"f", r->relative_path, 0, std::vector<std::uint8_t>(data.begin(), data.end())};
    }
    return HelloAck{false, std::string("unexpected")};
  }

  static asio::awaitable<void> serve_connection(net::Connection conn, const FakeSharer* self) {
    try {
      co_await conn.handshake();
      // Every peer counts as logged in here: it may ask ahead at once.
      conn.mark_authenticated();
      for (;;) {
        net::Stream stream = co_await conn.accept_bi();
        WireMessage request = co_await net::read_message(stream);
        WireMessage reply = self->answer(request);
        co_await net::send_message(stream, reply);
      }
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<net::QuicEndpoint> endpoint, const FakeSharer* self) {
    auto ex = co_await asio::this_coro::executor;
    try {
      for (;;) {
        net::Connection conn = co_await endpoint->accept();
        spawn_detached(ex, serve_connection(std::move(conn), self), "fake sharer connection");
      }
    } catch (const std::exception&) {
    }
  }

  Runtime rt_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
};

// A tree with long contents shortened to their size and digest, so that a
// failure prints something readable.
std::map<std::string, std::string> shortened(std::map<std::string, std::string> tree) {
  for (auto& [name, content] : tree)
    if (content.size() > 64) content = std::to_string(content.size()) + " bytes " + hash_hex(blake3(content));
  return tree;
}
std::map<std::string, std::string> short_tree(const fs::path& root) { return shortened(tree_of(root)); }

class PeerNames : public ::testing::Test {
 protected:
  RunOptions here() { return RunOptions{dir.path(), "", {}}; }
  TempDir dir;
};

// A name longer than the destination's file names may be (a sharer on
// another system can hold one) stops only its own entry: the files after
// it arrive, and the report and the exit status say what was not stored.
TEST_F(PeerNames, JoinPassesOverANameTheDestinationCannotHold) {
  const std::string long_name(300, 'L');
  const struct {
    std::string path;
    std::string shown;  // as the report lists it
  } cases[] = {
      {long_name, long_name},
      {"dir/" + long_name + ".txt", "dir/" + long_name + ".txt"},
      {long_name + "/inside.txt", long_name + "/inside.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 8));
    const std::string dest = "dest" + std::to_string(n++);
    FakeSharer sharer({{c.path, "cannot be held"}, {"short.txt", "short\n"}});
    Result r = run({"join", sharer.ticket(), dest, "--db-dir", dest + "_data"}, here());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / dest / "short.txt"), "short\n") << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + kRule + "\nSYNCHRONIZATION INCOMPLETE\nFiles Transferred: 1\n"
                         "Files Deleted:     0\nBytes Transferred: 6 bytes\n"
                         "Not Stored:        " + c.shown + " (File name too long (os error 36))\n" + kRule + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "Error: 1 entry of the folder could not be stored: the destination cannot hold its name\n");
  }
}

// Names with control and bidirectional characters, from a sender and from
// a sharer, reach the terminal escaped wherever they are printed: the
// receive's file list, its log lines and its "Stored As" lines, the join's
// log lines. Names without them print as they are.
const struct {
  std::string name;
  std::string shown;
} kNames[] = {
    {"a\nError: fake line\n.txt", "a\\nError: fake line\\n.txt"},
    {"b\nError - fake line\n.txt", "b\\nError - fake line\\n.txt"},
    {"\x1b]0;TITLE\a\x1b[31mred\x1b[0m.txt", "\\u{1b}]0;TITLE\\u{7}\\u{1b}[31mred\\u{1b}[0m.txt"},
    {"tab\there\r.txt", "tab\\there\\r.txt"},
    {"c1\xC2\x9B" "2J.txt", "c1\\u{9b}2J.txt"},
    {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u{202e}fdp.exe"},
    {"\xE2\x81\xA6iso\xE2\x81\xA9 \xE2\x80\x8Flrm\xE2\x80\x8E \xD8\x9C.txt",
     "\\u{2066}iso\\u{2069} \\u{200f}lrm\\u{200e} \\u{61c}.txt"},
    {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD.txt", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}.txt"},
    {"plain caf\xC3\xA9 (1).txt", "plain caf\xC3\xA9 (1).txt"},
};

// Nothing in `text` that a terminal would act on but the line feeds.
void expect_no_raw_controls(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7f) << "raw control " << int(u);
  }
  for (std::string bidi : {"\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F", "\xD8\x9C", "\xE2\x80\xAA"})
    EXPECT_EQ(text.find(bidi), std::string::npos);
  EXPECT_EQ(text.find("\nError: fake line"), std::string::npos);
  EXPECT_EQ(text.find("\nError - fake line"), std::string::npos);
}

TEST_F(PeerNames, ReceiveEscapesTheSendersNames) {
  std::vector<std::string> args = {"drop"};
  for (const auto& c : kNames) {
    write_file(dir / "out" / c.name, "new\n");
    // A file of the user's under each name: each is stored beside it.
    write_file(dir / "inbox" / c.name, "mine\n");
    args.push_back("out/" + c.name);
  }
  args.insert(args.end(), {"--db-dir", "sdata"});
  Process drop(args, here());
  ASSERT_TRUE(drop.wait_for_output("Waiting for recipient to claim drop...")) << drop.out() << drop.err();
  const std::string ticket = line_after(drop.out(), "Drop Ticket Payload:");

  Result r = run({"receive", ticket, "-d", "inbox", "--db-dir", "rdata"}, here());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(read_file(dir / "inbox" / c.name), "mine\n");
    EXPECT_NE(r.out.find("\n  - " + c.shown + " (4 bytes, blake3: "), std::string::npos) << r.out;
    // "stem (1).ext" of the name, escaped as the name is.
    const std::size_t dot = c.shown.rfind('.');
    const std::string stored = c.shown.substr(0, dot) + " (1)" + c.shown.substr(dot);
    EXPECT_NE(r.out.find("kavri_core::drop: Received and verified: " + stored + " (4 bytes)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nStored As:         " + stored + " (the name " + c.shown + " was taken)\n"),
              std::string::npos)
        << r.out;
  }
  expect_no_raw_controls(r.out);
  expect_no_raw_controls(r.err);
  EXPECT_EQ(drop.wait(30s), 0);
}

TEST_F(PeerNames, JoinEscapesTheSharersNames) {
  // A folder's paths hold no ":" (they must be valid on every system).
  for (const auto& c : kNames)
    if (c.name.find(':') == std::string::npos) write_file(dir / "Docs" / c.name, "shared\n");
  Process share({"share", "Docs", "--db-dir", "sdata"}, here());
  ASSERT_TRUE(share.wait_for_output("Hosting... Press Ctrl+C to exit.\n")) << share.out() << share.err();
  const std::string ticket = line_after(share.out(), "Pairing Ticket:");

  Result r = run({"join", ticket, "Copy", "--db-dir", "jdata"}, here());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir / "Copy"), tree_of(dir / "Docs"));
  for (const auto& c : kNames) {
    if (c.name.find(':') != std::string::npos) continue;
    EXPECT_NE(r.out.find("kavri_core::sync: Downloading " + c.shown + "...\n"), std::string::npos) << r.out;
  }
  expect_no_raw_controls(r.out);
  expect_no_raw_controls(r.err);
  share.signal(SIGINT);
  EXPECT_EQ(share.wait(), 0);
}

// "was taken" is said of a name only when a file that the receive did not
// make held it: a file of the user's. The receive's own temporary files
// hold no name that one of its files is to take, and a file stored under
// the name of an earlier file of the same drop says so.
TEST_F(PeerNames, TakenOnlyForAFileThatTheReceiveDidNotMake) {
  const std::string big(100000, 'k');  // written to its temporary file while it arrives
  const struct {
    std::string label;
    std::vector<std::pair<std::string, std::string>> offered;  // sender path, content
    std::map<std::string, std::string> users;                  // in the inbox before
    std::map<std::string, std::string> after;                  // the inbox after
    std::vector<std::string> stored_as;                        // the "Stored As" lines
  } cases[] = {
      {"temporary-looking name, then its file",
       {{"a/.keep.txt.kavri-part", "dot part\n"}, {"b/keep.txt", "keep\n"}},
       {},
       {{".keep.txt.kavri-part", "dot part\n"}, {"keep.txt", "keep\n"}},
       {}},
      {"temporary-looking name, then its large file",
       {{"a/.keep.txt.kavri-part", "dot part\n"}, {"b/keep.txt", big}},
       {},
       {{".keep.txt.kavri-part", "dot part\n"}, {"keep.txt", big}},
       {}},
      {"its file, then the temporary-looking name",
       {{"b/keep.txt", big}, {"a/.keep.txt.kavri-part", "dot part\n"}},
       {},
       {{".keep.txt.kavri-part", "dot part\n"}, {"keep.txt", big}},
       {}},
      {"a file of the user's holds the name",
       {{"a/.keep.txt.kavri-part", "dot part\n"}, {"b/keep.txt", "keep\n"}},
       {{".keep.txt.kavri-part", "mine\n"}},
       {{".keep.txt.kavri-part", "mine\n"}, {".keep.txt (1).kavri-part", "dot part\n"}, {"keep.txt", "keep\n"}},
       {"Stored As:         .keep.txt (1).kavri-part (the name .keep.txt.kavri-part was taken)"}},
      {"two files of one name",
       {{"a/x.txt", "first\n"}, {"b/x.txt", "second\n"}},
       {},
       {{"x.txt", "first\n"}, {"x (1).txt", "second\n"}},
       {"Stored As:         x (1).txt (an earlier file of this drop has the name x.txt)"}},
      {"two files of one name and a file of the user's",
       {{"a/x.txt", "first\n"}, {"b/x.txt", "second\n"}},
       {{"x.txt", "mine\n"}},
       {{"x.txt", "mine\n"}, {"x (1).txt", "first\n"}, {"x (2).txt", "second\n"}},
       {"Stored As:         x (1).txt (the name x.txt was taken)",
        "Stored As:         x (2).txt (the name x.txt was taken)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = "case" + std::to_string(n++);
    std::vector<std::string> args = {"drop"};
    for (const auto& [path, content] : c.offered) {
      write_file(dir / base / "out" / path, content);
      args.push_back("out/" + path);
    }
    args.insert(args.end(), {"--db-dir", "sdata"});
    fs::create_directories(dir / base / "inbox");
    for (const auto& [name, content] : c.users) write_file(dir / base / "inbox" / name, content);
    Process drop(args, RunOptions{dir / base, "", {}});
    ASSERT_TRUE(drop.wait_for_output("Waiting for recipient to claim drop...")) << drop.out() << drop.err();
    const std::string ticket = line_after(drop.out(), "Drop Ticket Payload:");

    Result r = run({"receive", ticket, "-d", "inbox", "--db-dir", "rdata"}, RunOptions{dir / base, "", {}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(short_tree(dir / base / "inbox"), shortened(c.after));
    std::string expected = "Integrity:         BLAKE3 cryptographic verification PASSED\n";
    for (const std::string& line : c.stored_as) expected += line + "\n";
    expected += kRule + "\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_EQ(drop.wait(30s), 0);
  }
}

// A join whose sharer holds a file with the name of another file's
// temporary form stores both as they are: the temporary file of the one
// never stands where the other is to go.
TEST_F(PeerNames, JoinStoresAFileNamedLikeAnotherFilesTemporaryFile) {
  const std::string big(100000, 'k');
  const struct {
    std::string label;
    std::map<std::string, std::string> shared;
  } cases[] = {
      {"small", {{".keep.txt.kavri-part", "dot part\n"}, {"keep.txt", "keep\n"}}},
      {"large", {{".keep.txt.kavri-part", "dot part\n"}, {"keep.txt", big}}},
      {"in a folder", {{"sub/.keep.txt.kavri-part", "dot part\n"}, {"sub/keep.txt", "keep\n"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = "case" + std::to_string(n++);
    std::vector<std::pair<std::string, std::string>> files(c.shared.begin(), c.shared.end());
    FakeSharer sharer(files);
    Result r = run({"join", sharer.ticket(), base, "--db-dir", base + "_data"}, here());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> expected = c.shared;
    if (c.label == "in a folder") expected["sub"] = "<dir>";
    EXPECT_EQ(short_tree(dir / base), shortened(expected));
  }
}

}  // namespace
}  // namespace kavri::e2e
