// Two engines in one process: sharing, joining, deletions by mode, and the
// joining side's error paths.
#include <gtest/gtest.h>

#include "engine/ids.h"
#include "engine/util/clock.h"
#include "engine/net/framing.h"
#include "engine/storage/catalog.h"
#include "engine/storage/scan.h"
#include "tests/node/node_fixture.h"
#include "tests/storage/left_behind.h"
#include "tests/support/volumes.h"

namespace kavri::testing {
namespace {

using records::SyncMode;

// Adds nothing to the two-node fixture.
class SyncTest : public TwoNodes {};

TEST_F(SyncTest, StartNodeMakesAndKeepsIdentity) {
  auto id = read_file(dir / "a_data" / "node_id.txt");
  EXPECT_EQ(id, a.node_id);
  // 21 characters is the five of "node_" plus sixteen more.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 5), "node_");
  EXPECT_NE(a.node_id, b.node_id);
  // Both nodes bound port 0, so each got a port of its own from the system.
  EXPECT_NE(a.transport->local_port, 0);
  EXPECT_NE(a.transport->local_port, b.transport->local_port);
  EXPECT_EQ(sink->matching("Kavri node initialized: ID=" + a.node_id + " port=" +
                           std::to_string(a.transport->local_port)).size(), 1u);

  // The stored id is read back trimmed: "  node_custom \n" gives "node_custom".
  write_file(dir / "c_data" / "x" / "node_id.txt", "  node_custom \n");
  Node c = rt->block_on(start_node((dir / "c_data" / "x").string(), 0));
  EXPECT_EQ(c.node_id, "node_custom");

  // A directory where the id file should be makes start_node throw.
  std::filesystem::create_directories(dir / "d_data" / "node_id.txt");
  EXPECT_THROW(rt->block_on(start_node((dir / "d_data").string(), 0)), Error);

  try {
    // Binding a port that node a already holds fails, with exactly one cause attached to the
    // error.
    rt->block_on(start_node((dir / "e_data").string(), a.transport->local_port));
    FAIL() << "bound a port in use";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to bind QUIC server endpoint");
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

TEST_F(SyncTest, ShareTicketCarriesTheShare) {
  std::filesystem::create_directories(dir / "src");
  // Taken before sharing, so the expiry must fall between this time plus 86400 seconds and the
  // time after sharing plus 86400.
  auto before = *kavri::clock::unix_seconds();
  auto ticket = records::decode_pairing_ticket(share(dir / "src", "photos", SyncMode::Archive, "tok_abc"));
  EXPECT_EQ(ticket.version, 1u);
  EXPECT_EQ(ticket.node_id, a.node_id);
  EXPECT_EQ(ticket.folder_id, "photos");
  EXPECT_EQ(ticket.sync_mode, SyncMode::Archive);
  EXPECT_EQ(ticket.auth_token, "tok_abc");
  EXPECT_GE(ticket.expires_at, before + 86400);
  EXPECT_LE(ticket.expires_at, *kavri::clock::unix_seconds() + 86400);
  ASSERT_FALSE(ticket.direct_addresses.empty());
  // The last direct address is the loopback one with the node's own port.
  EXPECT_EQ(ticket.direct_addresses.back().to_string(), "127.0.0.1:" + std::to_string(a.transport->local_port));
  // Sharing creates the folder's catalog in a's data directory.
  EXPECT_TRUE(std::filesystem::exists(dir / "a_data" / "photos.db"));
}

// A file system that reports no size at all (ramfs) is not taken for a full
// one: a join into it stores its files, large and small.
TEST_F(SyncTest, JoinIntoAFileSystemThatReportsNoSize) {
  // Skipped where ramfs cannot be mounted, with the reason shown.
  if (const std::string why = mount_skip_reason("ramfs"); !why.empty()) GTEST_SKIP() << why;
  const MountedVolume ram(dir / "ram", "ramfs");
  const std::string large(100000, 'a');
  write_file(dir / "src" / "a.bin", large);
  write_file(dir / "src" / "sub" / "small.txt", "small");
  auto s = join(share(dir / "src", "f1"), ram / "dest");
  EXPECT_EQ(s.files_transferred, 2u);
  EXPECT_EQ(tree_of(ram / "dest"),
            (std::map<std::string, std::string>{{"a.bin", large}, {"sub", "<dir>"}, {"sub/small.txt", "small"}}));
}

TEST_F(SyncTest, FullJoinThenNothingToDo) {
  auto src = dir / "src";
  // Two blocks of 262144 bytes plus 5, filled with a pattern that varies from byte to byte.
  std::string big(262144 * 2 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  write_file(src / "a.txt", "hello");
  write_file(src / "empty.bin", "");
  write_file(src / "nested" / "deeper" / "big.bin", big);
  std::filesystem::create_directories(src / "empty_dir" / "inner");
  auto dest = dir / "dest";
  auto s = join(share(src, "f1"), dest);
  // Only files count: a.txt, empty.bin and big.bin, so the empty file counts as transferred, and
  // the bytes are 5 plus big's size.
  EXPECT_EQ(s.files_transferred, 3u);
  EXPECT_EQ(s.files_deleted, 0u);
  EXPECT_EQ(s.bytes_transferred, 5u + big.size());
  EXPECT_EQ(tree_of(dest), tree_of(src));
  EXPECT_TRUE(std::filesystem::exists(dir / "b_data" / "f1.db"));

  auto again = join(share(src, "f1"), dest);
  // A second join over an unchanged folder gives an all-zero summary.
  EXPECT_EQ(again, sync::SyncSummary{});
}

// The join records the files it stored with the hashes it verified instead
// of reading them back; the catalog must end exactly as a full rescan leaves
// it: new, replaced and untouched files, directories, and a local file the
// peer does not have. Enough files for several stored batches.
TEST_F(SyncTest, CatalogAfterAJoinIsWhatARescanGives) {
  auto src = dir / "src";
  auto dest = dir / "dest";
  // 600 files spread over the seven directories d0 to d6, enough for several stored batches.
  for (int i = 0; i < 600; ++i)
    write_file(src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "content " + std::to_string(i));
  write_file(src / "same.txt", "already here");
  write_file(src / "changed.txt", "the peer's");
  std::filesystem::create_directories(src / "empty_dir");
  write_file(dest / "same.txt", "already here");
  write_file(dest / "changed.txt", "mine, to be replaced");
  write_file(dest / "local_only.txt", "only here");

  auto s = join(share(src, "f1"), dest);
  // 600 new files plus changed.txt; same.txt already matches and is not transferred.
  EXPECT_EQ(s.files_transferred, 601u);
  auto catalog = storage::open_catalog(dir / "b_data" / "f1.db");
  auto joined = storage::list_tracked_files(catalog, "f1");
  auto deletions = storage::list_tombstones(catalog, "f1");
  // A full rescan of dest must leave both the tracked files and the tombstones exactly as the join
  // recorded them.
  storage::scan_folder(catalog, "f1", dest, dir / "b_data");
  EXPECT_EQ(storage::list_tracked_files(catalog, "f1"), joined);
  EXPECT_EQ(storage::list_tombstones(catalog, "f1"), deletions);
  // 600 files, the 7 directories, and same.txt, changed.txt, empty_dir and local_only.txt.
  EXPECT_EQ(joined.size(), 600u + 7 + 4);
}

TEST_F(SyncTest, DeletionsFollowTheMode) {
  for (SyncMode mode : {SyncMode::TwoWay, SyncMode::CameraBackup, SyncMode::Archive}) {
    // The numeric mode gives each round its own source, destination and folder id.
    auto tag = std::to_string(static_cast<int>(mode));
    auto src = dir / ("src" + tag), dest = dir / ("dest" + tag);
    write_file(src / "keep.txt", "k");
    write_file(src / "gone.txt", "g");
    write_file(src / "gone2.txt", "g2");
    std::string id = "del" + tag;
    // The first join fills dest; the second, after the removals, carries the tombstones.
    join(share(src, id, mode), dest);
    std::filesystem::remove(src / "gone.txt");
    std::filesystem::remove(src / "gone2.txt");
    auto s = join(share(src, id, mode), dest);
    // Archive keeps both files and logs once that it skipped the two tombstones.
    if (mode == SyncMode::Archive) {
      EXPECT_EQ(s.files_deleted, 0u);
      EXPECT_TRUE(std::filesystem::exists(dest / "gone.txt"));
      EXPECT_EQ(sink->matching("Archive mode active: Skipping 2 remote tombstones to retain local files").size(), 1u);
    } else {
      EXPECT_EQ(s.files_deleted, 2u) << tag;
      EXPECT_FALSE(std::filesystem::exists(dest / "gone.txt")) << tag;
      EXPECT_FALSE(std::filesystem::exists(dest / "gone2.txt")) << tag;
    }
    // The file still present on the sharing side survives in every mode.
    EXPECT_EQ(read_file(dest / "keep.txt"), "k");
  }
}

TEST_F(SyncTest, LocalDifferencesOverwrittenAndTruncated) {
  auto src = dir / "src", dest = dir / "dest";
  write_file(src / "same.txt", "same");
  write_file(src / "other.txt", "source");
  write_file(src / "short.txt", "abc");
  write_file(dest / "same.txt", "same");
  write_file(dest / "other.txt", "local!");
  write_file(dest / "short.txt", "a much longer local file");
  write_file(dest / "mine.txt", "untouched");
  // other.txt and short.txt differ and are fetched; same.txt matches, and mine.txt is not on the
  // peer, so it is left alone.
  auto s = join(share(src, "f"), dest);
  EXPECT_EQ(s.files_transferred, 2u);
  EXPECT_EQ(read_file(dest / "other.txt"), "source");
  // The longer local file ends up as exactly the three source bytes, with none of its old tail
  // left.
  EXPECT_EQ(read_file(dest / "short.txt"), "abc");
  EXPECT_EQ(read_file(dest / "mine.txt"), "untouched");
  EXPECT_EQ(sink->matching("Downloading same.txt").size(), 0u);
}

// A file of the user's whose name looks like that of a file being received
// is a file like any other: offered, received, and kept on every join.
TEST_F(SyncTest, FilesNamedLikeTemporaryFilesAreOrdinaryFiles) {
  auto src = dir / "src", dest = dir / "dest";
  const std::map<std::string, std::string> shared = {
      {"a.txt", "a"}, {".b.kavri-part", "the user's b"}, {"sub/.draft.kavri-part", "the user's draft"}};
  for (const auto& [rel, text] : shared) write_file(src / rel, text);
  const std::map<std::string, std::string> own = {{".notes.txt.kavri-part", "notes of the joining side"},
                                                  {"sub/.report.pdf.kavri-part", "a report"}};
  for (const auto& [rel, text] : own) write_file(dest / rel, text);
  std::map<std::string, std::string> expected = shared;
  expected.insert(own.begin(), own.end());
  // The joined tree holds the shared and the joiner's own files together, plus the sub directory.
  expected["sub"] = "<dir>";

  const std::string ticket = share(src, "f");
  // Only the three shared files are transferred; the joiner's own files named like temporary ones
  // are kept, not swept.
  auto first = join(ticket, dest);
  EXPECT_EQ(first.files_transferred, 3u);
  EXPECT_EQ(tree_of(dest), expected);
  auto second = join(ticket, dest);
  EXPECT_EQ(second.files_transferred, 0u);
  EXPECT_EQ(second.files_deleted, 0u);
  EXPECT_EQ(tree_of(dest), expected);
}

// The files a receive is filling, or one that died left behind, are no part
// of a folder: never offered or served, and swept on the joining side.
TEST_F(SyncTest, TemporaryFilesAreNeitherServedNorLeftBehind) {
  auto src = dir / "src", dest = dir / "dest";
  write_file(src / "a.txt", "a");
  // left_behind places a file under the name a receive uses, here in the sharing side's folder.
  const std::string sharing_side =
      storage::test::left_behind(dir / "a_data", src / "sub", "b.txt", "a receive on the sharing side");
  EXPECT_EQ(sharing_side, ".b.txt.kavri-part");
  // What a join that was killed left behind, at the top and further down.
  storage::test::left_behind(dir / "b_data", dest, "a.txt", "half");
  storage::test::left_behind(dir / "b_data", dest / "sub", "b.txt", "half");
  auto s = join(share(src, "f"), dest);
  // Only a.txt is transferred; the sharing side's leftover is not offered, and the joiner's own
  // leftovers are gone from dest.
  EXPECT_EQ(s.files_transferred, 1u);
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub", "<dir>"}}));
  // The receiving area in b's data directory is left empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "b_data" / "receiving"));

  // Asked for by name, it is not served either.
  auto addr = *records::SocketAddress::parse("127.0.0.1:" + std::to_string(a.transport->local_port));
  // Yields false only when the reply is a plan response without a manifest, meaning the node
  // declined to plan the file.
  bool planned = rt->block_on([&]() -> asio::awaitable<bool> {
    auto connecting = net::connect_to_peer(*b.transport, addr, a.node_id);
    auto conn = co_await std::move(connecting);
    auto hello = net::send_request(conn, records::Hello{b.node_id, "f", "tok_secret"});
    co_await std::move(hello);
    auto op = net::send_request(conn, records::RequestChunkPlan{"f", "sub/.b.txt.kavri-part"});
    auto reply = co_await std::move(op);
    auto* plan = std::get_if<records::ChunkPlanResponse>(&reply);
    co_return plan == nullptr || plan->manifest.has_value();
  }());
  EXPECT_FALSE(planned);
  // The sharing side's leftover file is left as it was.
  EXPECT_EQ(read_file(src / "sub" / ".b.txt.kavri-part"), "a receive on the sharing side");
}

// The folder that an id was shared for keeps it after the share has ended:
// another folder shared under it later is refused before anything is
// scanned, so a device that joined the first one loses nothing.
TEST_F(SyncTest, AnotherFolderUnderAUsedFolderIdIsRefusedAfterTheShareEnded) {
  // A data directory of its own, so an engine can stop on it and another start on it later.
  const std::filesystem::path first = dir / "A", second = dir / "B", dest = dir / "dest", data = dir / "s_data";
  const std::map<std::string, std::string> files = {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}};
  for (const auto& [name, text] : files) write_file(first / name, text);
  write_file(second / "other.txt", "another folder");
  auto share_on = [](Runtime& runtime, const Node& node, const std::filesystem::path& path) {
    return runtime.block_on(share_folder(node, path.string(), "Docs", records::AccessMode::ReadWrite,
                                         SyncMode::TwoWay, "tok_docs"));
  };
  {
    // The first share, on an engine that then stops.
    Runtime earlier(2);
    // A separate runtime; the node is released before that runtime shuts down, since its endpoint
    // belongs to it.
    Node sharing = earlier.block_on(start_node(data.string(), 0));
    EXPECT_EQ(join(share_on(earlier, sharing, first), dest).files_transferred, 3u);
    sharing = Node{};
    earlier.shutdown();
  }

  // A new engine on the same data directory, which still records that "Docs" belongs to the first
  // folder.
  Node again = rt->block_on(start_node(data.string(), 0));
  const std::string b = "\"" + second.native() + "\"";
  try {
    share_on(*rt, again, second);
    ADD_FAILURE() << "shared";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Folder ID \"Docs\" belongs to the folder \"" + first.native() +
                               "\" in this data directory, not to " + b + ": share " + b +
                               " under another folder ID (-f ID), or remove the record \"" +
                               (data / "Docs.root").native() + "\" to give the ID to " + b +
                               "; either way it starts afresh as a new folder, and joiners keep their copies of the files shared before");
  }
  {
    // The catalog still tracks the three files with no tombstones: the refusal came before any
    // scan of the second folder.
    storage::Catalog catalog = storage::open_catalog(data / "Docs.db");
    EXPECT_EQ(storage::list_tracked_files(catalog, "Docs").size(), 3u);
    EXPECT_EQ(storage::list_tombstones(catalog, "Docs").size(), 0u);
  }
  // The first folder shares as before, and the device that joined it keeps
  // every file.
  auto s = join(share_on(*rt, again, first), dest);
  EXPECT_EQ(s.files_deleted, 0u);
  // dest already matches the first folder, so nothing moves or is deleted.
  EXPECT_EQ(s.files_transferred, 0u);
  EXPECT_EQ(tree_of(dest), files);
  // Released while the fixture's runtime still runs.
  again = Node{};
}

TEST_F(SyncTest, HandshakeRefusalsAndResharing) {
  auto src = dir / "src";
  write_file(src / "a.txt", "a");
  auto first = records::decode_pairing_ticket(share(src, "f", SyncMode::TwoWay, "tok_first"));
  auto wrong = first;
  wrong.auth_token = "tok_wrong";
  // A token other than the shared one is refused in the handshake.
  EXPECT_EQ(join_error(wrong, dir / "d1"), "Handshake rejected: Some(\"Invalid authentication token\")");
  auto missing = first;
  missing.folder_id = "nope";
  EXPECT_EQ(join_error(missing, dir / "d2"), "Handshake rejected: Some(\"Folder not found on peer\")");

  // Sharing again with a new token makes the first ticket's token invalid.
  share(src, "f", SyncMode::TwoWay, "tok_second");
  EXPECT_EQ(join_error(first, dir / "d3"), "Handshake rejected: Some(\"Invalid authentication token\")");
  auto second = first;
  second.auth_token = "tok_second";
  EXPECT_EQ(join_error(second, dir / "d4"), "");
}

TEST_F(SyncTest, AddressListHandling) {
  auto src = dir / "src";
  write_file(src / "a.txt", "a");
  auto ticket = records::decode_pairing_ticket(share(src, "f"));
  auto none = ticket;
  none.direct_addresses.clear();
  // With no addresses, the join fails after it has already created dest and b's catalog.
  EXPECT_EQ(join_error(none, dir / "d0"), "No reachable direct address");
  EXPECT_TRUE(std::filesystem::exists(dir / "d0"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b_data" / "f.db"));

  // An address that cannot be dialled first (a silent port would only fail
  // after the 30 s idle time-out), then the real one.
  auto two = ticket;
  // Port 0 fails at once when dialled, so the join moves on to the real address without waiting
  // for a time-out.
  two.direct_addresses = {*records::SocketAddress::parse("127.0.0.1:0"),
                          *records::SocketAddress::parse("127.0.0.1:" + std::to_string(a.transport->local_port))};
  EXPECT_EQ(join_error(two, dir / "d1"), "");
  // Exactly one warning for the address that failed, carrying its cause chain.
  auto warnings = sink->matching("Failed to connect to 127.0.0.1:0: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Failed to initiate QUIC connection\n\nCaused by:\n    "), std::string::npos) << warnings[0];
  EXPECT_EQ(sink->matching("Connected to peer at 127.0.0.1:" + std::to_string(a.transport->local_port)).size(), 1u);

  auto bad_id = ticket;
  // A folder id that climbs out of the data directory is refused before dest is created.
  bad_id.folder_id = "../x";
  EXPECT_NE(join_error(bad_id, dir / "d2"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "d2"));
}

TEST_F(SyncTest, GrantsArePerConnection) {
  auto src = dir / "src";
  write_file(src / "a.txt", "a");
  auto ticket = records::decode_pairing_ticket(share(src, "f"));
  auto addr = *records::SocketAddress::parse("127.0.0.1:" + std::to_string(a.transport->local_port));
  // Each run opens a new connection, with or without a Hello on it first.
  auto run = [&](bool hello_first) {
    return rt->block_on([&]() -> asio::awaitable<std::string> {
      auto connecting = net::connect_to_peer(*b.transport, addr, a.node_id);
      auto conn = co_await std::move(connecting);
      if (hello_first) {
        auto hello = net::send_request(conn, records::Hello{b.node_id, "f", "tok_secret"});
        co_await std::move(hello);
      }
      try {
        auto op = net::send_request(conn, records::RequestManifest{"f"});
        auto reply = co_await std::move(op);
        co_return std::string(records::wire_message_name(reply));
      } catch (const Error& e) {
        co_return e.message();
      }
    }());
  };
  // Refused requests get no reply; the requester's read ends early.
  EXPECT_EQ(run(false), "stream finished early");
  // After an accepted Hello, the manifest request on that connection is answered.
  EXPECT_EQ(run(true), "ManifestResponse");
  // A later connection without a Hello is refused again: an earlier grant does not carry over.
  EXPECT_EQ(run(false), "stream finished early");
}

}  // namespace
}  // namespace kavri::testing
