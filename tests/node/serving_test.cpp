// What a sharing node hands out: only the folder's own regular files. Links
// that leave the folder, pipes and the node's own data directory are never
// listed or served, and no request can stall the serving threads. A catalog
// serves one folder at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "engine/net/framing.h"
#include "engine/net/pipeline.h"
#include "engine/storage/catalog.h"
#include "engine/storage/chunker.h"
#include "engine/storage/plan_cache.h"
#include "engine/util/blake3.h"
#include "tests/node/node_fixture.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace records;

class ServingTest : public TwoNodes {
 protected:
  // A connection from b to a whose Hello for `folder_id` was accepted.
  net::Connection connect(const std::string& folder_id, const Node* to = nullptr) {
    const Node& server = to ? *to : a;
    auto addr = SocketAddress::v4({127, 0, 0, 1}, server.transport->local_port);
    net::Connection conn = rt->block_on([&]() -> asio::awaitable<net::Connection> {
      auto op = net::connect_to_peer(*b.transport, addr, server.node_id);
      co_return co_await std::move(op);
    }());
    auto ack = ask(conn, Hello{b.node_id, folder_id, "tok_secret"});
    EXPECT_TRUE(ack && std::holds_alternative<HelloAck>(*ack) && std::get<HelloAck>(*ack).accepted);
    return conn;
  }
  // One request on its own stream; nullopt when it was refused (no reply).
  std::optional<WireMessage> ask(net::Connection& conn, WireMessage msg) {
    return rt->block_on([&]() -> asio::awaitable<std::optional<WireMessage>> {
      try {
        auto op = net::send_request(conn, std::move(msg));
        WireMessage reply = co_await std::move(op);
        co_return reply;
      } catch (const Error&) {
        co_return std::nullopt;
      }
    }());
  }
  std::vector<std::string> listed(net::Connection& conn, const std::string& folder_id) {
    auto reply = ask(conn, RequestManifest{folder_id});
    std::vector<std::string> out;
    if (!reply || !std::holds_alternative<ManifestResponse>(*reply)) {
      ADD_FAILURE() << "no manifest";
      return out;
    }
    for (const auto& f : std::get<ManifestResponse>(*reply).files) out.push_back(f.relative_path);
    return out;
  }
  std::optional<FileManifest> plan(net::Connection& conn, const std::string& folder_id, const std::string& path) {
    auto reply = ask(conn, RequestChunkPlan{folder_id, path});
    if (!reply || !std::holds_alternative<ChunkPlanResponse>(*reply)) {
      ADD_FAILURE() << "no ChunkPlanResponse for " << path;
      return std::nullopt;
    }
    return std::get<ChunkPlanResponse>(*reply).manifest;
  }
  bool chunk_served(net::Connection& conn, const std::string& folder_id, const std::string& path) {
    auto reply = ask(conn, RequestChunk{folder_id, path, 0});
    return reply && std::holds_alternative<ChunkData>(*reply);
  }
  std::string share_error(const fs::path& path, const std::string& folder_id, const Node& on) {
    try {
      rt->block_on(share_folder(on, path.string(), folder_id, AccessMode::ReadWrite, SyncMode::TwoWay, "tok_secret"));
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
};

TEST_F(ServingTest, LinksLeavingTheFolderAreNeitherListedNorServed) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "inside");
  write_file(dir / "secret.txt", "outside");
  fs::create_directories(src / "sub");
  fs::create_symlink("/etc/passwd", src / "sub" / "passwd");
  fs::create_symlink(dir / "secret.txt", src / "sub" / "secret");
  fs::create_symlink(src / "a.txt", src / "sub" / "inside-link");
  share(src, "f");

  auto conn = connect("f");
  EXPECT_EQ(listed(conn, "f"), (std::vector<std::string>{"a.txt", "sub", "sub/inside-link"}));
  for (std::string path : {"sub/passwd", "sub/secret"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(plan(conn, "f", path));
    EXPECT_FALSE(chunk_served(conn, "f", path));
  }
  // A link to a file of the folder is served with that file's content.
  auto inside = plan(conn, "f", "sub/inside-link");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->file_hash, blake3(std::string_view("inside")));
  EXPECT_TRUE(chunk_served(conn, "f", "sub/inside-link"));

  auto ticket = share(src, "f");
  join(ticket, dir / "copy");
  EXPECT_EQ(tree_of(dir / "copy"), (std::map<std::string, std::string>{
                                       {"a.txt", "inside"}, {"sub", "<dir>"}, {"sub/inside-link", "inside"}}));
}

// Opening a pipe for reading would wait for a writer and hold a serving
// thread for good. Should that ever happen again, the watchdog opens the
// pipe's writing end, which lets the test end and report it.
TEST_F(ServingTest, APipeIsRefusedAndTheNodeGoesOnServing) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  const fs::path pipe = src / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::string ticket = share(src, "f");

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stalled{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, 30s, [&] { return done; })) return;
    stalled = true;
    while (!cv.wait_for(lock, 100ms, [&] { return done; })) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  {
    auto conn = connect("f");
    // More requests than the runtime has threads.
    for (int i = 0; i < 6; ++i) {
      EXPECT_FALSE(plan(conn, "f", "pipe"));
      EXPECT_FALSE(chunk_served(conn, "f", "pipe"));
    }
  }
  // New connections and handshakes are served as before.
  auto summary = join(ticket, dir / "copy");
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(stalled) << "a request for the pipe held a serving thread";
  EXPECT_EQ(summary.files_transferred, 1u);
  EXPECT_EQ(tree_of(dir / "copy"), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(ServingTest, TheNodesDataDirectoryInTheFolderIsNeverServed) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  Node c = rt->block_on(start_node((src / ".kavri").string(), 0));
  rt->block_on(share_folder(c, src.string(), "f", AccessMode::ReadWrite, SyncMode::TwoWay, "tok_secret"));

  auto conn = connect("f", &c);
  EXPECT_EQ(listed(conn, "f"), std::vector<std::string>{"a.txt"});
  for (std::string path : {".kavri/node_id.txt", ".kavri/f.db", ".kavri/f.root"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(src / path));
    EXPECT_FALSE(plan(conn, "f", path));
    EXPECT_FALSE(chunk_served(conn, "f", path));
  }
  conn = net::Connection{};
  c = Node{};
}

// The peer names paths in this node's own data directory (a folder that
// happens to hold a directory of that name): they are passed over, written
// or deleted alike.
TEST_F(ServingTest, AJoinNeverTouchesItsOwnDataDirectory) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  write_file(src / ".kavri" / "node_id.txt", "node_not_mine");
  write_file(src / ".kavri" / "f.db", "not a catalog");
  std::string ticket = share(src, "f");

  const fs::path dest = dir / "dest";
  Node c = rt->block_on(start_node((dest / ".kavri").string(), 0));
  auto sync_from_c = [&] {
    return rt->block_on(sync::sync_from_ticket(c, decode_pairing_ticket(ticket), dest));
  };
  auto summary = sync_from_c();
  EXPECT_EQ(summary.files_transferred, 1u);
  EXPECT_EQ(read_file(dest / ".kavri" / "node_id.txt"), c.node_id);
  EXPECT_EQ(sink->matching("Passing over ").size(), 3u);  // the directory and its two files

  // The sharer's folder loses that directory: deletions of it and of what
  // was in it reach the joiner, which keeps its own.
  fs::remove_all(src / ".kavri");
  summary = sync_from_c();
  EXPECT_EQ(summary.files_deleted, 0u);
  EXPECT_EQ(sink->matching("Passing over ").size(), 6u);
  EXPECT_EQ(read_file(dest / ".kavri" / "node_id.txt"), c.node_id);
  storage::Catalog catalog = storage::open_catalog(storage::catalog_path(dest / ".kavri", "f"));
  EXPECT_EQ(storage::list_tracked_files(catalog, "f").size(), 1u);
  c = Node{};
}

TEST_F(ServingTest, OneFolderIdServesOneFolderPerDataDirectory) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  write_file(src / "b.txt", "b");
  std::string ticket = share(src, "Docs");
  const std::string expected = "Folder ID \"Docs\" is in use for the folder \"" + src.native() +
                               "\"; this data directory cannot use it for \"" + (dir / "other").native() +
                               "\" at the same time";
  const std::string other = "\"" + (dir / "other").native() + "\"";
  const std::string belongs = "Folder ID \"Docs\" belongs to the folder \"" + src.native() +
                              "\" in this data directory, not to " + other + ": share " + other +
                              " under another folder ID (-f ID), or remove the record \"" +
                              (dir / "a_data" / "Docs.root").native() + "\" to give the ID to " + other +
                              "; either way it starts afresh as a new folder, and joiners keep their copies of the files shared before";

  // Another engine on the same data directory, as a second kavri process
  // started in the same place would be.
  Node twin = rt->block_on(start_node((dir / "a_data").string(), 0));
  try {
    rt->block_on(sync::sync_from_ticket(twin, decode_pairing_ticket(ticket), dir / "other"));
    ADD_FAILURE() << "joined";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), expected);
  }
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_EQ(share_error(dir / "other", "Docs", twin), belongs);
  EXPECT_EQ(share_error(dir / "other", "Docs", a), belongs);

  // The share's catalog recorded no deletion; joiners still get every file.
  auto summary = join(ticket, dir / "copy");
  EXPECT_EQ(summary.files_transferred, 2u);
  EXPECT_EQ(summary.files_deleted, 0u);

  // The same folder is fine, on either engine.
  EXPECT_EQ(share_error(src, "Docs", twin), "");
  EXPECT_EQ(share_error(src, "Docs", a), "");
  twin = Node{};

  // A folder that cannot be shared (it is not there) takes no id.
  EXPECT_EQ(share_error(dir / "Dcos", "Notes", a), "Failed to read folder \"" + (dir / "Dcos").native() + "\"");
  EXPECT_FALSE(fs::exists(dir / "a_data" / "Notes.root"));
  EXPECT_EQ(share_error(src, "Notes", a), "");
}

}  // namespace
}  // namespace kavri::testing

namespace kavri::testing {
namespace {

std::vector<std::uint8_t> chunk_of(const std::string& content, const ChunkInfo& c) {
  return {content.begin() + static_cast<long>(c.offset), content.begin() + static_cast<long>(c.offset + c.length)};
}

std::string bytes_of_seed(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Plans are kept between requests while a file is unchanged; a file that
// changes between two chunk requests is served as it is now, never with
// the bytes it had, whichever plan the request is checked against.
TEST_F(ServingTest, AFileChangedBetweenChunkRequestsIsServedAsItIsNow) {
  const fs::path src = dir / "src";
  const std::size_t size = 3 * 262144 + 100;
  const std::string v1 = bytes_of_seed(size, 1), v2 = bytes_of_seed(size, 2);
  write_file(src / "f.bin", v1);
  share(src, "f");
  auto conn = connect("f");

  auto p1 = plan(conn, "f", "f.bin");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->file_hash, blake3(std::string_view(v1)));
  auto first = ask(conn, RequestChunk{"f", "f.bin", 0});
  ASSERT_TRUE(first && std::holds_alternative<ChunkData>(*first));
  EXPECT_EQ(std::get<ChunkData>(*first).data, chunk_of(v1, p1->chunks[0]));

  write_file(src / "f.bin", v2);
  for (std::uint32_t index : {1u, 0u, 3u}) {
    SCOPED_TRACE(index);
    auto reply = ask(conn, RequestChunk{"f", "f.bin", index});
    if (reply) {
      ASSERT_TRUE(std::holds_alternative<ChunkData>(*reply));
      EXPECT_EQ(std::get<ChunkData>(*reply).data, chunk_of(v2, p1->chunks[index]));
    }
  }
  // The next plan describes the file as it is now.
  auto p2 = plan(conn, "f", "f.bin");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->file_hash, blake3(std::string_view(v2)));
  EXPECT_EQ(p2->relative_path, "f.bin");
  auto again = ask(conn, RequestChunk{"f", "f.bin", 2});
  ASSERT_TRUE(again && std::holds_alternative<ChunkData>(*again));
  EXPECT_EQ(std::get<ChunkData>(*again).data, chunk_of(v2, p2->chunks[2]));
}

// Requests asked ahead on one connection are served one at a time in the
// order of their streams, while earlier replies are still being delivered:
// the Hello's grant holds for the requests behind it, and every reply
// answers its own request.
TEST_F(ServingTest, RequestsAskedAheadAreServedInOrder) {
  const fs::path src = dir / "src";
  const std::string big = bytes_of_seed(2 * 262144 + 5, 3);
  write_file(src / "big.bin", big);
  write_file(src / "small.txt", "small");
  share(src, "f");
  auto addr = SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
  auto replies = rt->block_on([&]() -> asio::awaitable<std::vector<WireMessage>> {
    auto connecting = net::connect_to_peer(*b.transport, addr, a.node_id);
    net::Connection conn = co_await std::move(connecting);
    net::RequestPipeline pipe(conn);
    std::vector<WireMessage> asks = {
        Hello{b.node_id, "f", "tok_secret"},     RequestChunkPlan{"f", "big.bin"},
        RequestChunk{"f", "big.bin", 0},         RequestChunk{"f", "big.bin", 1},
        RequestChunk{"f", "big.bin", 2},         RequestChunkPlan{"f", "small.txt"},
        RequestChunk{"f", "small.txt", 0},       RequestManifest{"f"},
    };
    for (auto& msg : asks) {
      auto op = pipe.send(std::move(msg));
      co_await std::move(op);
    }
    std::vector<WireMessage> out;
    while (pipe.in_flight() > 0) {
      auto op = pipe.next();
      out.push_back(co_await std::move(op));
    }
    co_return out;
  }());
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_TRUE(std::get<HelloAck>(replies[0]).accepted);
  const FileManifest big_plan = *std::get<ChunkPlanResponse>(replies[1]).manifest;
  EXPECT_EQ(big_plan.file_hash, blake3(std::string_view(big)));
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<ChunkData>(replies[2 + i]).data, chunk_of(big, big_plan.chunks[i])) << i;
  EXPECT_EQ(std::get<ChunkPlanResponse>(replies[5]).manifest->total_size, 5u);
  EXPECT_EQ(std::get<ChunkData>(replies[6]).data, std::vector<std::uint8_t>({'s', 'm', 'a', 'l', 'l'}));
  EXPECT_EQ(std::get<ManifestResponse>(replies[7]).files.size(), 2u);
}

// The share's scan reads a file that has been still for a while once, for
// its content hash and its chunk plan together: a joiner's plan request
// takes that plan instead of reading the file again. A file changed since
// gets a plan read afresh.
TEST_F(ServingTest, TheSharesScanHandsItsChunkPlansToPlanRequests) {
  const fs::path src = dir / "src";
  std::string v1(3 * 262144 + 10, 'a');
  for (std::size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<char>(i * 31 + (i >> 9));
  write_file(src / "big.bin", v1);
  auto identity = [&] {
    struct stat st;
    EXPECT_EQ(::stat((src / "big.bin").c_str(), &st), 0);
    return storage::file_identity(st);
  };
  // Until the file counts as settled for a plan to be handed out.
  storage::ChunkPlanCache& plans = *a.folders->plans;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!plans.settled(identity(), storage::ChunkPlanCache::now_ns()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  share(src, "f");
  const storage::ChunkPlanCache::Plan kept = plans.find(identity(), storage::kChunkSize, /*settled=*/true);
  ASSERT_TRUE(kept) << "the share's scan kept the plan it read";
  EXPECT_EQ(kept->file_hash, blake3(v1));

  auto conn = connect("f");
  auto got = plan(conn, "f", "big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *kept);
  EXPECT_EQ(plans.find(identity(), storage::kChunkSize, /*settled=*/true), kept) << "not read again";
  auto chunk = ask(conn, RequestChunk{"f", "big.bin", 3});
  ASSERT_TRUE(chunk && std::holds_alternative<ChunkData>(*chunk));
  EXPECT_EQ(std::get<ChunkData>(*chunk).data, std::vector<std::uint8_t>(v1.begin() + 3 * 262144, v1.end()));

  const std::string v2 = v1.substr(1000) + "changed";
  write_file(src / "big.bin", v2);
  auto fresh = plan(conn, "f", "big.bin");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->file_hash, blake3(v2));
  EXPECT_EQ(fresh->total_size, v2.size());
}

}  // namespace
}  // namespace kavri::testing
