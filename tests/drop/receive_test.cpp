// Claiming a drop by ticket: files written and verified inside the
// destination, and every way the receive can fail.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/tls.h"
#include "tests/drop/drop_fixture.h"
#include "tests/storage/left_behind.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;
using records::DropFileInfo;

// Gives the receive tests their own suite name on the shared drop fixture.
class DropReceiveTest : public DropTest {};

TEST_F(DropReceiveTest, ReceivesVerifiesAndCompletes) {
  // Takes the beacon port before the offer, so the test hears a's beacons directly.
  UdpPort beacons(net::kBeaconPort);
  // 2 × 1048576 + 512 × 1024 = 2621440 bytes: two full chunks and a half chunk, the number in the
  // log line below.
  const std::string big = patterned(2 * 1048576 + 512 * 1024, 5);
  write_file(dir / "src" / "empty.txt", "");
  write_file(dir / "src" / "note.txt", "hello drop");
  write_file(dir / "src" / "big.bin", big);
  auto t = offer({dir / "src" / "empty.txt", dir / "src" / "note.txt", dir / "src" / "big.bin"});
  ASSERT_TRUE(beacons.hears(t.drop_id, 5s));

  auto dest = dir / "out" / "deeper";
  auto summary = receive(t, dest);
  // The total counts 0 + 10 bytes for the two small files plus the big one. Each file keeps its
  // offered name.
  EXPECT_EQ(summary, (drop::DropReceiveSummary{3,
                                                10 + big.size(),
                                                {{"empty.txt", "empty.txt"}, {"note.txt", "note.txt"}, {"big.bin", "big.bin"}}}));
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{
                               {"empty.txt", ""}, {"note.txt", "hello drop"}, {"big.bin", big}}));
  EXPECT_FALSE(session(t.drop_id));
  EXPECT_EQ(ended(t.drop_id), DropEnd::completed);
  EXPECT_EQ(sink->matching("Received and verified: big.bin (2621440 bytes)").size(), 1u);
  EXPECT_EQ(sink->matching("Received and verified: empty.txt (0 bytes)").size(), 1u);
  // Only one connection attempt is logged, because the ticket's first address works.
  EXPECT_EQ(sink->matching("Attempting connection for Quick Drop to ").size(), 1u);

  // A completed drop is gone for good, and so is its beacon.
  EXPECT_EQ(receive_error(t, dir / "again"),
            "Quick Drop rejected: Some(\"Quick Drop session not found or already completed\")");
  // Drains beacons already queued from before completion, so the check below sees only datagrams
  // sent afterwards.
  while (beacons.next(200ms)) {
  }
  // 2.5 seconds spans more than two beacon periods of one second, so a beacon still running would
  // very likely be heard.
  EXPECT_FALSE(beacons.hears(t.drop_id, 2500ms));
}

TEST_F(DropReceiveTest, OfferedNamesLandDirectlyInTheDestination) {
  // Names that differ from the files on disk: paths, a Windows path, an empty name, "..", an
  // escaping path, a verbatim path and a name shaped like a temporary file.
  const std::vector<std::string> offered = {"a/b/c.txt", "C:\\dir\\d.txt", "", "..",
                                            "../../escape.txt", "\\\\?\\C:\\x/../../y", "a/.z.kavri-part"};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    paths.push_back(dir / "src" / ("f" + std::to_string(i)));
    write_file(paths.back(), "content " + std::to_string(i));
  }
  auto t = offer(paths);
  auto s = session(t.drop_id);
  // Overrides the names in a's session after the offer, so the sender announces them. Resetting
  // `s` drops the test's hold on the session before the receive.
  for (std::size_t i = 0; i < offered.size(); ++i) s->files[i].name = offered[i];
  s.reset();

  auto root = dir / "recv";
  auto dest = root / "inner" / "dest";
  EXPECT_EQ(receive(t, dest).files_transferred, offered.size());
  // Listing from two levels above the destination shows that nothing lands outside it, that
  // missing parents are created, and that every file without a plain name becomes file_ plus its
  // position.
  EXPECT_EQ(tree_of(root), (std::map<std::string, std::string>{{"inner", "<dir>"},
                                                               {"inner/dest", "<dir>"},
                                                               {"inner/dest/c.txt", "content 0"},
                                                               {"inner/dest/d.txt", "content 1"},
                                                               {"inner/dest/file_2", "content 2"},
                                                               {"inner/dest/file_3", "content 3"},
                                                               {"inner/dest/escape.txt", "content 4"},
                                                               {"inner/dest/file_5", "content 5"},
                                                               {"inner/dest/.z.kavri-part", "content 6"}}));
}

TEST_F(DropReceiveTest, TakenNamesGetANumberAndNothingIsReplaced) {
  write_file(dir / "x" / "same.txt", "first");
  write_file(dir / "y" / "same.txt", "second");
  // Twice within one drop: the second file does not replace the first, and
  // its name was held by the first.
  auto t = offer({dir / "x" / "same.txt", dir / "y" / "same.txt"});
  // The third field marks a name that was held by an earlier file of the same drop. Total bytes 11
  // = 5 + 6.
  EXPECT_EQ(receive(t, dir / "dest"),
            (drop::DropReceiveSummary{2, 11, {{"same.txt", "same.txt"}, {"same.txt", "same (1).txt", true}}}));
  EXPECT_EQ(tree_of(dir / "dest"),
            (std::map<std::string, std::string>{{"same.txt", "first"}, {"same (1).txt", "second"}}));
  EXPECT_EQ(sink->matching("Received and verified: same (1).txt (6 bytes)").size(), 1u);

  // Files that were there before stay as they were; both names were held
  // by a file of the user's.
  write_file(dir / "dest2" / "same.txt", "mine");
  write_file(dir / "dest2" / "same (1).txt", "mine too");
  auto t2 = offer({dir / "x" / "same.txt", dir / "y" / "same.txt"});
  // Both plain names are held by the user's files, so numbering skips to 2 and 3. The flag stays
  // false, because no earlier file of this drop held them.
  EXPECT_EQ(receive(t2, dir / "dest2"),
            (drop::DropReceiveSummary{2, 11, {{"same.txt", "same (2).txt"}, {"same.txt", "same (3).txt"}}}));
  EXPECT_EQ(tree_of(dir / "dest2"), (std::map<std::string, std::string>{{"same.txt", "mine"},
                                                                        {"same (1).txt", "mine too"},
                                                                        {"same (2).txt", "first"},
                                                                        {"same (3).txt", "second"}}));
}

TEST_F(DropReceiveTest, NamesTooLongForTheFileSystemAreShortenedKeepingTheirExtension) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string offered;
    std::string stored;
    bool held_by_earlier_file = false;
  };
  // 255 bytes at most, cut between characters, never inside one.
  const Case cases[] = {
      {repeat("a", 300) + ".txt", repeat("a", 251) + ".txt"},
      {repeat("\xc3\xa9", 251) + ".txt", repeat("\xc3\xa9", 125) + ".txt"},  // é: 2 bytes
      {repeat("\xe6\xbc\xa2", 255), repeat("\xe6\xbc\xa2", 85)},            // 漢: 3 bytes, no extension
      {"x." + repeat("e", 300), "x." + repeat("e", 126)},                         // the extension gives way too
      {repeat("a", 300) + ".txt", repeat("a", 247) + " (1).txt", true},           // taken: numbered
      {repeat("b", 255), repeat("b", 255)},                                       // fits as it is
      {"after.txt", "after.txt"},
  };
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(dir / "src" / ("f" + std::to_string(i)));
    write_file(paths.back(), "content " + std::to_string(i));
  }
  auto t = offer(paths);
  auto s = session(t.drop_id);
  // As in the earlier test, the session's names are replaced so the sender offers the long names.
  for (std::size_t i = 0; i < std::size(cases); ++i) s->files[i].name = cases[i].offered;
  s.reset();

  auto summary = receive(t, dir / "dest");
  std::vector<drop::ReceivedFile> expected;
  std::map<std::string, std::string> tree;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    expected.push_back({cases[i].offered, cases[i].stored, cases[i].held_by_earlier_file});
    tree[cases[i].stored] = "content " + std::to_string(i);
  }
  EXPECT_EQ(summary.files_transferred, std::size(cases));
  EXPECT_EQ(summary.files, expected);
  EXPECT_EQ(tree_of(dir / "dest"), tree);
  // cases[1] carries "content 1", 9 bytes, and the log names the file by its shortened name.
  EXPECT_EQ(sink->matching("Received and verified: " + cases[1].stored + " (9 bytes)").size(), 1u);
}

TEST_F(DropReceiveTest, ManyFilesOfOneNameTakeTheNextFreeNumbersInTurn) {
  // More files than one batch stores at once, around names that are taken.
  constexpr std::size_t kCount = 300;
  write_file(dir / "src" / "same.txt", "s");
  auto dest = dir / "dest";
  // same.txt and "same (2).txt" are taken before the receive. The first copy gets 1, the next
  // skips 2, and each later copy i gets i + 2, so the 300th is "same (301).txt".
  write_file(dest / "same.txt", "mine");
  write_file(dest / "same (2).txt", "mine too");
  auto t = offer(std::vector<fs::path>(kCount, dir / "src" / "same.txt"));
  auto summary = receive(t, dest);
  std::vector<drop::ReceivedFile> expected;
  for (std::size_t i = 0; i < kCount; ++i)
    expected.push_back({"same.txt", "same (" + std::to_string(i < 1 ? 1 : i + 2) + ").txt"});
  EXPECT_EQ(summary.files_transferred, kCount);
  EXPECT_EQ(summary.files, expected);
  auto tree = tree_of(dest);
  // The 300 received files plus the user's 2.
  EXPECT_EQ(tree.size(), kCount + 2);
  EXPECT_EQ(tree["same.txt"], "mine");
  EXPECT_EQ(tree["same (2).txt"], "mine too");
  EXPECT_EQ(tree["same (301).txt"], "s");
}

TEST_F(DropReceiveTest, DigestMismatchDeletesTheFileAndStops) {
  write_file(dir / "src" / "one.txt", "one");
  write_file(dir / "src" / "two.txt", "two");
  write_file(dir / "src" / "three.txt", "three");
  auto t = offer({dir / "src" / "one.txt", dir / "src" / "two.txt", dir / "src" / "three.txt"});
  // The file changes on disk after the offer.
  write_file(dir / "src" / "two.txt", "TWO");

  // The user's own file of that name is not touched.
  auto dest = dir / "dest";
  write_file(dest / "two.txt", "mine");
  // one.txt was stored before the failure and three.txt never arrives. The user's two.txt keeps
  // its content.
  EXPECT_EQ(receive_error(t, dest), "Integrity check failed for two.txt: hash mismatch");
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"one.txt", "one"}, {"two.txt", "mine"}}));
  // The failed receive sends no completion, so the sender keeps the session open.
  EXPECT_TRUE(session(t.drop_id)) << "no completion was sent";
  EXPECT_EQ(sink->matching("Received and verified: ").size(), 1u);
}

TEST_F(DropReceiveTest, ALinkOrASpecialFileAtTheNameIsNeitherWrittenNorReplaced) {
  write_file(dir / "outside" / "target.txt", "keep me");
  write_file(dir / "src" / "c.txt", "payload");
  auto dest = dir / "dest";
  fs::create_directories(dest);
  // A symlink at the name counts as taken: the file gets " (1)", and the link and its target are
  // left as they were.
  fs::create_symlink(dir / "outside" / "target.txt", dest / "c.txt");
  auto t = offer({dir / "src" / "c.txt"});
  EXPECT_EQ(receive(t, dest).files, (std::vector<drop::ReceivedFile>{{"c.txt", "c (1).txt"}}));
  EXPECT_EQ(read_file(dir / "outside" / "target.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dest / "c.txt"));
  EXPECT_EQ(read_file(dest / "c (1).txt"), "payload");

  // A named pipe with the file's name neither blocks the receive nor is
  // written to.
  auto dest2 = dir / "dest2";
  fs::create_directories(dest2);
  // A FIFO at the name also counts as taken. Opening it for writing would block, so the receive
  // must not write there.
  ASSERT_EQ(::mkfifo((dest2 / "c.txt").c_str(), 0644), 0);
  auto t2 = offer({dir / "src" / "c.txt"});
  EXPECT_EQ(receive(t2, dest2).files, (std::vector<drop::ReceivedFile>{{"c.txt", "c (1).txt"}}));
  EXPECT_TRUE(fs::is_fifo(dest2 / "c.txt"));
}

TEST_F(DropReceiveTest, LeftoversOfAReceiveThatDiedAreRemoved) {
  write_file(dir / "src" / "c.txt", "payload");
  auto dest = dir / "dest";
  // left_behind plants a temporary file for b's data directory in the destination and returns its
  // name, a dot prefix plus ".kavri-part".
  EXPECT_EQ(storage::test::left_behind(dir / "b_data", dest, "c.txt", "half of it, from a receive that was killed"),
            ".c.txt.kavri-part");
  storage::test::left_behind(dir / "b_data", dest, "other", "another one");
  // Another node's receive is no concern of this one's.
  storage::test::left_behind(dir / "a_data", dest, "third", "the sender's own");
  // Same suffix, no leading dot, and no record in b's data: this is the user's file.
  write_file(dest / "c.txt.kavri-part", "a file of the user's");
  auto t = offer({dir / "src" / "c.txt"});
  EXPECT_EQ(receive(t, dest).files_transferred, 1u);
  // b's two leftovers are gone and c.txt has its final name. a's leftover and the user's
  // look-alike remain.
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{".third.kavri-part", "the sender's own"},
                                                               {"c.txt", "payload"},
                                                               {"c.txt.kavri-part", "a file of the user's"}}));
  // The records of b's receives in progress are empty afterwards.
  EXPECT_TRUE(fs::is_empty(dir / "b_data" / "receiving"));
}

// Files of the user's whose names look like those of files being received
// are files like any other: kept in the destination, and received as they
// are named.
TEST_F(DropReceiveTest, FilesNamedLikeTemporaryFilesAreOrdinaryFiles) {
  auto dest = dir / "dest";
  const std::map<std::string, std::string> own = {{".notes.txt.kavri-part", "the user's notes"},
                                                  {".report.pdf.kavri-part", "the user's report"}};
  // The user's files follow the temporary naming pattern but have no record in b's data.
  for (const auto& [name, text] : own) write_file(dest / name, text);
  write_file(dir / "src" / ".draft.kavri-part", "a draft");
  auto t = offer({dir / "src" / ".draft.kavri-part"});
  EXPECT_EQ(receive(t, dest).files,
            (std::vector<drop::ReceivedFile>{{".draft.kavri-part", ".draft.kavri-part"}}));
  std::map<std::string, std::string> expected = own;
  expected[".draft.kavri-part"] = "a draft";
  EXPECT_EQ(tree_of(dest), expected);
  // A second receive into the same place keeps them all.
  write_file(dir / "src" / "d.txt", "d");
  // Leftover cleanup on a later receive must still leave these files alone.
  EXPECT_EQ(receive(offer({dir / "src" / "d.txt"}), dest).files_transferred, 1u);
  expected["d.txt"] = "d";
  EXPECT_EQ(tree_of(dest), expected);
}

TEST_F(DropReceiveTest, CredentialsSent) {
  write_file(dir / "src" / "f.txt", "f");
  auto t = offer({dir / "src" / "f.txt"});
  const std::string pin = t.pin_code;
  // Picks a PIN sure to differ from the real one.
  const std::string wrong_pin = pin == "000000" ? "000001" : "000000";

  // The given PIN replaces the ticket's.
  auto wrong = t;
  wrong.auth_token = "tok_wrong";
  wrong.pin_code = wrong_pin;
  EXPECT_EQ(receive(wrong, dir / "d1", pin).files_transferred, 1u);

  // The ticket's token always goes along, so a wrong given PIN does not matter.
  auto t2 = offer({dir / "src" / "f.txt"});
  EXPECT_EQ(receive(t2, dir / "d2", std::string("123")).files_transferred, 1u);

  auto t3 = offer({dir / "src" / "f.txt"});
  auto bad = t3;
  // With an empty token and a wrong PIN, the sender refuses and counts one failed attempt on the
  // session.
  bad.auth_token = "";
  EXPECT_EQ(receive_error(bad, dir / "d3", std::string("nope")),
            "Quick Drop rejected: Some(\"Invalid PIN or auth token\")");
  EXPECT_EQ(session(t3.drop_id)->failed_attempts.load(), 1u);
}

TEST_F(DropReceiveTest, AddressesTriedInTurn) {
  write_file(dir / "src" / "f.txt", "f");
  auto t = offer({dir / "src" / "f.txt"});
  auto none = t;
  none.direct_addresses.clear();
  // With no addresses the receive fails, but only after the destination directory was created.
  EXPECT_EQ(receive_error(none, dir / "d0"), "No reachable direct address");
  EXPECT_TRUE(fs::is_directory(dir / "d0"));

  // A wrong server name fails the handshake; the next address is tried.
  auto first_bad = t;
  // Port 0 cannot be reached. The log shows it was tried before the good loopback address.
  first_bad.direct_addresses = {*records::SocketAddress::parse("127.0.0.1:0"), loopback_of(a)};
  EXPECT_EQ(receive(first_bad, dir / "d1").files_transferred, 1u);
  EXPECT_EQ(sink->matching("Attempting connection for Quick Drop to 127.0.0.1:0").size(), 1u);

  auto t2 = offer({dir / "src" / "f.txt"});
  auto both_bad = t2;
  both_bad.direct_addresses = {*records::SocketAddress::parse("127.0.0.1:0"), loopback_of(a)};
  // A node ID that no address answers to fails the handshake at both, so the receive connects
  // nowhere and the session stays.
  both_bad.node_id = "node_someone_else";
  try {
    receive(both_bad, dir / "d2");
    FAIL() << "connected to the wrong node";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to establish QUIC connection to peer") << e.debug();
  }
  EXPECT_TRUE(session(t2.drop_id));
}

// A sender that answers drop requests from a script, for the replies a
// sender of this system never gives.
class FakeSender {
 public:
  using Script = std::function<std::optional<WireMessage>(const WireMessage&)>;
  // The fake's TLS identity and the node_id in its tickets, so receivers accept its handshake.
  static constexpr const char* kNodeId = "node_fa4efa4efa4efa4e";

  // Binds an ephemeral port and starts the serve loop detached. The loop holds its own references
  // to the state and the endpoint.
  FakeSender(Runtime& rt, Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    endpoint_ = net::QuicEndpoint::bind(rt.executor(), 0, net::make_tls_identity(kNodeId));
    spawn_detached(rt.executor(), serve(endpoint_, state_), "fake sender");
  }
  // Closing the endpoint makes a pending accept fail, which ends the serve coroutine.
  ~FakeSender() { endpoint_->close(); }

  // A ticket with fixed secrets and no files, reaching the fake at loopback. Receivers take the
  // file list from the fake's answer.
  records::DropTicket ticket() const {
    records::DropTicket t;
    t.drop_id = "drop_fa4efa4efa4e";
    t.pin_code = "123456";
    t.auth_token = "tok_fake";
    t.node_id = kNodeId;
    t.direct_addresses = {records::SocketAddress::v4({127, 0, 0, 1}, endpoint_->local_port())};
    return t;
  }
  // Returns a copy taken under the lock, since the serve loop appends from the runtime's thread.
  std::vector<std::string> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // From now on a request the script does not answer keeps its stream open
  // (by default the stream is dropped, which resets it).
  void hold_unanswered() {
    std::lock_guard lock(state_->mutex);
    state_->hold_unanswered = true;
  }

 private:
  // Shared by the object and the serve coroutine. The coroutine's copy keeps it alive after the
  // FakeSender is destroyed.
  struct State {
    std::mutex mutex;
    Script script;
    std::vector<std::string> requests;  // JSON of each request
    bool hold_unanswered = false;
    // Unanswered streams kept here are not destroyed, so the receiver sees no reset and keeps
    // waiting.
    std::vector<net::Stream> held;
  };

  static asio::awaitable<void> serve(std::shared_ptr<net::QuicEndpoint> endpoint, std::shared_ptr<State> state) {
    // Serves connections one after another. An accept or handshake failure, including the one
    // caused by closing the endpoint, ends the loop.
    for (;;) {
      net::Connection conn;
      try {
        conn = co_await endpoint->accept();
        co_await conn.handshake();
      } catch (const std::exception&) {
        co_return;
      }
      // Marks the peer as authenticated so that, on this connection, drop requests can arrive
      // without any earlier login exchange.
      conn.mark_authenticated();  // the fake takes every peer as logged in
      for (;;) {
        net::Stream stream;
        try {
          // A failed accept means the connection is gone; the loop moves on to the next
          // connection.
          stream = co_await conn.accept_bi();
        } catch (const std::exception&) {
          break;
        }
        std::optional<WireMessage> reply;
        try {
          // A message that fails to read is skipped, as is any exception from the script. The
          // script runs under the state lock, so it must not call requests or hold_unanswered.
          WireMessage request = co_await net::read_message(stream);
          std::lock_guard lock(state->mutex);
          state->requests.push_back(records::wire_message_to_json(request));
          reply = state->script(request);
        } catch (const std::exception&) {
          continue;
        }
        // By default the stream goes out of scope here, which resets it for the receiver.
        if (!reply) {
          std::lock_guard lock(state->mutex);
          if (state->hold_unanswered) state->held.push_back(std::move(stream));
          continue;
        }
        try {
          // Send failures are ignored; the receiver sees whatever reached it.
          co_await net::send_message(stream, *reply);
        } catch (const std::exception&) {
        }
      }
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
};

DropFileInfo info_for(std::string name, std::string_view content) {
  // Always declares one chunk. Callers set chunk_count themselves for content over one megabyte.
  return DropFileInfo{std::move(name), content.size(), blake3_hex(std::span<const std::uint8_t>(
                                                           reinterpret_cast<const std::uint8_t*>(content.data()),
                                                           content.size())),
                      1};
}

TEST_F(DropReceiveTest, SenderRepliesOutsideTheProtocol) {
  using records::DropHello;
  using records::DropHelloAck;
  struct Case {
    std::string what;
    FakeSender::Script script;
    std::string error;
  };
  const Case cases[] = {
      {"hello answered with HelloAck",
       [](const WireMessage&) -> std::optional<WireMessage> { return records::HelloAck{true, std::nullopt}; },
       "Unexpected response to DropHello"},
      {"refused without a reason",
       [](const WireMessage&) -> std::optional<WireMessage> { return DropHelloAck{false, {}, std::nullopt}; },
       "Quick Drop rejected: None"},
      {"refused with a reason that needs escaping",
       [](const WireMessage&) -> std::optional<WireMessage> {
         // The expected text escapes quotes, backslashes and newlines in the refusal reason.
         return DropHelloAck{false, {}, std::string("say \"no\"\\\n")};
       },
       "Quick Drop rejected: Some(\"say \\\"no\\\"\\\\\\n\")"},
      {"hello not answered",
       [](const WireMessage&) -> std::optional<WireMessage> { return std::nullopt; },
       "stream reset by peer: error code 0"},
      {"a name holding NUL",
       [](const WireMessage&) -> std::optional<WireMessage> {
         return DropHelloAck{true, {info_for(std::string("a\0b", 3), "")}, std::nullopt};
       },
       "file name contained an unexpected NUL byte"},
      {"piece answered with something else",
       [](const WireMessage& m) -> std::optional<WireMessage> {
         if (std::holds_alternative<DropHello>(m)) return DropHelloAck{true, {info_for("x.bin", "xx")}, std::nullopt};
         return records::HelloAck{true, std::nullopt};
       },
       "Failed to download chunk 0 for x.bin"},
  };
  for (const Case& c : cases) {
    FakeSender sender(*rt, c.script);
    // Each case gets its own destination, numbered by its position in the array.
    auto dest = dir / ("dest_" + std::to_string(&c - cases));
    try {
      receive(sender.ticket(), dest);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.what << "\n" << e.debug();
    }
  }
  // Nothing is left of a file that failed.
  EXPECT_TRUE(fs::is_empty(dir / "dest_5"));
}

TEST_F(DropReceiveTest, TheFileListOfTheAnswerCounts) {
  // An empty list: nothing fetched, completion still sent.
  FakeSender empty(*rt, [](const WireMessage& m) -> std::optional<WireMessage> {
    if (std::holds_alternative<records::DropHello>(m)) return records::DropHelloAck{true, {}, std::nullopt};
    return records::HelloAck{true, std::nullopt};
  });
  auto ticket = empty.ticket();
  // The ticket's file list is ignored: the empty list in the answer means nothing is fetched and
  // the summary is empty.
  ticket.files = {info_for("ignored.txt", "x")};
  EXPECT_EQ(receive(ticket, dir / "d1", std::string("654321")), drop::DropReceiveSummary{});
  // The PIN given to receive is sent in place of the ticket's.
  EXPECT_EQ(empty.requests(),
            (std::vector<std::string>{
                R"({"DropHello":{"drop_id":"drop_fa4efa4efa4e","auth_token":"tok_fake","pin_code":"654321"}})",
                R"({"DropComplete":{"drop_id":"drop_fa4efa4efa4e"}})"}));

  // An empty file is one piece request; a completion that gets no answer
  // does not fail the receive; the reply's other fields are not compared.
  FakeSender one(*rt, [](const WireMessage& m) -> std::optional<WireMessage> {
    if (std::holds_alternative<records::DropHello>(m)) return records::DropHelloAck{true, {info_for("e", "")}, std::nullopt};
    // The reply echoes the wrong drop and indices. It is still accepted, since an empty file needs
    // no bytes.
    if (std::holds_alternative<records::DropRequestChunk>(m)) return records::DropChunkData{"other", 9, 9, {}};
    return std::nullopt;
  });
  EXPECT_EQ(receive(one.ticket(), dir / "d2"), (drop::DropReceiveSummary{1, 0, {{"e", "e"}}}));
  // Hello, the single chunk request for the empty file, and the completion. The completion is
  // never answered, yet the receive still succeeds.
  EXPECT_EQ(one.requests().size(), 3u);
  EXPECT_EQ(one.requests()[1], R"({"DropRequestChunk":{"drop_id":"drop_fa4efa4efa4e","file_index":0,"chunk_index":0}})");
  EXPECT_EQ(read_file(dir / "d2" / "e"), "");
}

TEST_F(DropReceiveTest, SenderThatSendsOtherThanItDeclared) {
  using records::DropChunkData;
  using records::DropHello;
  using records::DropHelloAck;
  // Each case declares x.bin; `pieces` are the data of the pieces it sends.
  struct Case {
    std::string what;
    DropFileInfo declared;
    std::vector<std::string> pieces;
    std::string error;
  };
  DropFileInfo two_pieces = info_for("x.bin", "xxxx");
  // Declares 4 bytes in 2 pieces, so the overflow shows up only in the second piece: 3 + 2 = 5.
  two_pieces.chunk_count = 2;
  DropFileInfo wrong_digest = info_for("x.bin", "xy");
  // Declares 2 bytes but the digest of the megabyte it sends: only the size
  // gives it away.
  const std::string megabyte(1048576, 'x');
  // The digest matches the megabyte sent, so the declared size must be checked as bytes arrive,
  // before the digest.
  DropFileInfo size_lie = info_for("x.bin", "xx");
  size_lie.blake3_hash = info_for("x.bin", megabyte).blake3_hash;
  const Case cases[] = {
      {"one byte too many", info_for("x.bin", "xx"), {"xxx"},
       "Quick Drop sender sent more than the 2 bytes declared for x.bin"},
      {"too many in a later piece", two_pieces, {"xxx", "xx"},
       "Quick Drop sender sent more than the 4 bytes declared for x.bin"},
      {"far too many, the digest matching them", size_lie, {megabyte},
       "Quick Drop sender sent more than the 2 bytes declared for x.bin"},
      {"too few", info_for("x.bin", "xx"), {"x"}, "Quick Drop sender sent 1 of the 2 bytes declared for x.bin"},
      {"the declared size, other bytes", wrong_digest, {"xx"}, "Integrity check failed for x.bin: hash mismatch"},
  };
  for (const Case& c : cases) {
    FakeSender sender(*rt, [&](const WireMessage& m) -> std::optional<WireMessage> {
      if (std::holds_alternative<DropHello>(m)) return DropHelloAck{true, {c.declared}, std::nullopt};
      if (auto* r = std::get_if<records::DropRequestChunk>(&m)) {
        // Asking for a chunk beyond `pieces` throws in the script. The serve loop then drops that
        // stream without a reply.
        const std::string& piece = c.pieces.at(r->chunk_index);
        return DropChunkData{r->drop_id, 0, r->chunk_index, std::vector<std::uint8_t>(piece.begin(), piece.end())};
      }
      return std::nullopt;
    });
    auto dest = dir / ("dest_" + std::to_string(&c - cases));
    // The user's x.bin takes the name, so the file would be stored under another one. The tree
    // check shows no trace of it remains.
    write_file(dest / "x.bin", "mine");
    EXPECT_EQ(receive_error(sender.ticket(), dest), c.error) << c.what;
    EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"x.bin", "mine"}})) << c.what;
  }
}

// A sender of `files` (name and content each) that answers every piece.
FakeSender::Script serving(const std::vector<std::pair<std::string, std::string>>& files,
                           std::function<void(const WireMessage&)> seen = nullptr) {
  std::vector<DropFileInfo> infos;
  for (const auto& [name, content] : files) {
    infos.push_back(info_for(name, content));
    // Declares ceil(size / 1048576) chunks and at least 1: 1048586 bytes give 2 and 0 bytes give
    // 1.
    infos.back().chunk_count = static_cast<std::uint32_t>(std::max<std::size_t>(1, (content.size() + 1048575) / 1048576));
  }
  return [=](const WireMessage& m) -> std::optional<WireMessage> {
    if (seen) seen(m);
    if (std::holds_alternative<records::DropHello>(m)) return records::DropHelloAck{true, infos, std::nullopt};
    if (auto* r = std::get_if<records::DropRequestChunk>(&m)) {
      const std::string& content = files.at(r->file_index).second;
      // Chunk i is bytes [i × 1048576, +1048576). A chunk past the end gives empty data rather
      // than throwing.
      std::string_view piece = std::string_view(content).substr(
          std::min<std::size_t>(content.size(), std::size_t{r->chunk_index} * 1048576), 1048576);
      return records::DropChunkData{r->drop_id, r->file_index, r->chunk_index,
                                    std::vector<std::uint8_t>(piece.begin(), piece.end())};
    }
    // Every other message, the completion included, gets a HelloAck.
    return records::HelloAck{true, std::nullopt};
  };
}

TEST_F(DropReceiveTest, LaterFilesAreAskedForWhileEarlierOnesAreStoredAndSuccessWaitsForAll) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha"}, {"b.bin", patterned(1048576 + 10, 3)}, {"c.txt", "gamma"}, {"d.txt", ""}};
  auto dest = dir / "dest";
  std::optional<std::vector<std::string>> stored_when_last_asked;
  std::optional<std::map<std::string, std::string>> tree_at_completion;
  auto stored_now = [&] {
    std::vector<std::string> names;
    for (const auto& [name, content] : files)
      if (fs::exists(dest / name)) names.push_back(name);
    return names;
  };
  FakeSender sender(*rt, serving(files, [&](const WireMessage& m) {
    // Snapshots which files have their final names when the last file's only chunk is requested.
    if (auto* r = std::get_if<records::DropRequestChunk>(&m); r && r->file_index == 3) stored_when_last_asked = stored_now();
    if (std::holds_alternative<records::DropComplete>(m)) tree_at_completion = tree_of(dest);
  }));
  auto summary = receive(sender.ticket(), dest);
  EXPECT_EQ(summary, (drop::DropReceiveSummary{
                         4, 10 + files[1].second.size(),
                         {{"a.txt", "a.txt"}, {"b.bin", "b.bin"}, {"c.txt", "c.txt"}, {"d.txt", "d.txt"}}}));
  // The last file was asked for before the ones ahead of it were stored
  // (they are stored together)...
  EXPECT_EQ(stored_when_last_asked, std::vector<std::string>{});
  // (the map below lists every file there, temporary ones too)
  // ...and the sender hears of success only once every file is stored.
  const std::map<std::string, std::string> all = {
      {"a.txt", "alpha"}, {"b.bin", files[1].second}, {"c.txt", "gamma"}, {"d.txt", ""}};
  // By the completion, every file has its final name and no temporary file is left, since tree_of
  // lists those too.
  EXPECT_EQ(tree_at_completion, all);
  EXPECT_EQ(tree_of(dest), all);
}

TEST_F(DropReceiveTest, AFailureMidwayStoresTheFilesBeforeItAndLeavesNoTemporaryFile) {
  const std::string big = patterned(1048576 + 100, 4);
  struct Case {
    std::string what;
    // The third file as sent; the sender declares `declared` for it.
    std::string sent;
    std::string declared;
    std::string error;
  };
  const Case cases[] = {
      {"small file, other bytes", "xy", "xx", "Integrity check failed for third: hash mismatch"},
      {"large file, other bytes", big + "y", big + "x", "Integrity check failed for third: hash mismatch"},
      {"large file, too few bytes", big, big + "x",
       "Quick Drop sender sent 1048676 of the 1048677 bytes declared for third"},
  };
  for (const Case& c : cases) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"first", "one"}, {"second", big}, {"third", c.sent}, {"fourth", "four"}};
    auto script = serving(files);
    auto declared = info_for("third", c.declared);
    // 1048677 bytes need 2 chunks, while "xx" needs 1.
    declared.chunk_count = c.declared.size() > 1048576 ? 2 : 1;
    FakeSender sender(*rt, [script, declared](const WireMessage& m) -> std::optional<WireMessage> {
      auto reply = script(m);
      // serving always returns a reply, so `*reply` holds a value. Only the declaration of the
      // third file is replaced.
      if (auto* ack = std::get_if<records::DropHelloAck>(&*reply)) ack->files[2] = declared;
      return reply;
    });
    auto dest = dir / ("dest_" + std::to_string(&c - cases));
    write_file(dest / "third", "mine");
    EXPECT_EQ(receive_error(sender.ticket(), dest), c.error) << c.what;
    // Nothing else: no temporary file either.
    EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"first", "one"}, {"second", big}, {"third", "mine"}}))
        << c.what;
    // Whatever failed, no completion was sent.
    for (const std::string& r : sender.requests()) EXPECT_EQ(r.find("DropComplete"), std::string::npos) << c.what;
  }
}

// A store that fails in the middle of a batch (the third file's link or
// rename) ends the receive with its error; each file stored under its
// final name before it is reported as received, and nothing of the files
// after it stays.
TEST_F(DropReceiveTest, StoreFailingInTheMiddleOfABatchReportsEveryFileStored) {
  struct StoresFail {
    // With these arguments the first two stores succeed and the third fails with EIO. The
    // destructor turns the failure off even when an expectation fails.
    StoresFail() { storage::fail_stores_for_testing(EIO, 2); }
    ~StoresFail() { storage::fail_stores_for_testing(0, 0); }
  };
  const std::string big = patterned(1048576 + 100, 6);
  const struct {
    std::string what;
    // The big case sends more than 1048576 bytes for b, so b is stored through a temporary file.
    std::string second;  // the second file's content: kept in memory, or written as it comes
  } cases[] = {{"small files", "two"}, {"a large file among them", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = dir / ("src_" + std::to_string(&c - cases));
    const fs::path dest = dir / ("dest_" + std::to_string(&c - cases));
    write_file(src / "a", "one");
    write_file(src / "b", c.second);
    write_file(src / "c", "three");
    write_file(src / "d", "four");
    auto t = offer({src / "a", src / "b", src / "c", src / "d"});
    // The log sink keeps earlier cases' lines, so the count is taken as a difference.
    const std::size_t lines_before = sink->matching("Received and verified: ").size();
    {
      StoresFail failing;
      EXPECT_EQ(receive_error(t, dest), "Failed to store \"c\"");
    }
    EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"a", "one"}, {"b", c.second}}));
    EXPECT_EQ(sink->matching("Received and verified: ").size() - lines_before, 2u);
    // a has 3 bytes in both cases, so its line appears once more with each case. b's size differs
    // per case, so its line appears once.
    EXPECT_EQ(sink->matching("Received and verified: a (3 bytes)").size(), 1u + (&c - cases));
    EXPECT_EQ(sink->matching("Received and verified: b (" + std::to_string(c.second.size()) + " bytes)").size(), 1u);
  }
}

TEST_F(DropReceiveTest, ReceiveDestroyedMidwayRemovesItsTemporaryFile) {
  // A sender that answers the first piece and then never again.
  const std::string first(1048576, 'a');
  // Two chunks: the fake answers only the first full megabyte and holds the stream for the second.
  DropFileInfo info = info_for("x.bin", first + "b");
  info.chunk_count = 2;
  std::optional<FakeSender> sender;
  sender.emplace(*rt, [&](const WireMessage& m) -> std::optional<WireMessage> {
    if (std::holds_alternative<records::DropHello>(m)) return records::DropHelloAck{true, {info}, std::nullopt};
    auto* r = std::get_if<records::DropRequestChunk>(&m);
    if (r && r->chunk_index == 0)
      return records::DropChunkData{r->drop_id, 0, 0, std::vector<std::uint8_t>(first.begin(), first.end())};
    return std::nullopt;
  });
  // Without this the second request's stream would be reset and the receive would fail with an
  // error, rather than wait.
  sender->hold_unanswered();
  auto dest = dir / "dest";
  write_file(dest / "x.bin", "mine");
  // Runs the receive in the background so the test can stop the runtime while the receive is
  // waiting.
  rt->spawn(drop::receive_drop(b, sender->ticket(), std::nullopt, dest), "receive");
  const auto part = dest / ".x.bin.kavri-part";
  auto end = std::chrono::steady_clock::now() + 30s;
  std::error_code ec;
  // Waits, for at most 30 seconds, until the temporary file holds the whole first chunk.
  while (fs::file_size(part, ec) != first.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // On failure, prints every log line and the start of each request the fake saw.
  ASSERT_EQ(fs::file_size(part, ec), first.size()) << [&] {
    std::string all;
    for (auto& e : sink->events()) all += e.message + "\n";
    for (auto& r : sender->requests()) all += r.substr(0, 200) + "\n";
    return all;
  }();

  // The engine stops while the receive waits for the next piece: no worker
  // runs any more, and then its task is destroyed.
  rt->stop();
  // Destroys the fake and both nodes before shutdown destroys the suspended receive task.
  sender.reset();
  a = Node{};
  b = Node{};
  rt->shutdown();
  // The temporary file was removed when the task was destroyed, and the user's x.bin is untouched.
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"x.bin", "mine"}}));
}

}  // namespace
}  // namespace kavri::testing
