// The joining side against a fake serving peer that lies: unsafe paths in
// the manifest and in deletion records, chunks of the wrong length or
// digest, a file that vanishes, an oversized frame, a link in the local
// destination. Every case must fail with its error and leave everything
// outside the destination exactly as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <asio/this_coro.hpp>

#include "engine/net/framing.h"
#include "engine/net/tls.h"
#include "engine/storage/chunker.h"
#include "engine/storage/partial_file.h"
#include "engine/sync/folder_service.h"
#include "engine/util/blake3.h"
#include "engine/util/debug_format.h"
#include "tests/node/node_fixture.h"

namespace kavri::testing {
namespace {

using namespace records;

// What the fake answers to one request: a message, raw frame bytes, or
// nothing at all.
struct Answer {
  std::optional<WireMessage> message;
  std::string raw;
};
using Script = std::function<Answer(const WireMessage&)>;

asio::awaitable<void> serve_connection(net::Connection conn, std::shared_ptr<Script> script) {
  try {
    co_await conn.handshake();
    // Every peer counts as logged in here: it may ask ahead at once.
    conn.mark_authenticated();
    for (;;) {
      net::Stream stream = co_await conn.accept_bi();
      WireMessage request = co_await net::read_message(stream);
      Answer answer = (*script)(request);
      if (answer.message) {
        co_await net::send_message(stream, *answer.message);
      } else if (!answer.raw.empty()) {
        co_await stream.write_all(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(answer.raw.data()), answer.raw.size()));
        co_await stream.finish();
      }
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> serve(std::shared_ptr<net::QuicEndpoint> endpoint, std::shared_ptr<Script> script) {
  auto ex = co_await asio::this_coro::executor;
  try {
    for (;;) {
      net::Connection conn = co_await endpoint->accept();
      spawn_detached(ex, serve_connection(std::move(conn), script), "fake peer connection");
    }
  } catch (const std::exception&) {
  }
}

TrackedFile file_entry(const std::string& path, std::string_view content) {
  return TrackedFile{path, blake3(content), content.size(), 1, false, "synced"};
}

class HostilePeerTest : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    endpoint = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity("node_fakepeer000000"));
    outside = dir / "outside";
    write_file(outside / "x", "precious");
    write_file(outside / "sub" / "y", "also precious");
    script = std::make_shared<Script>();
    spawn_detached(rt->executor(), serve(endpoint, script), "fake peer");
  }
  void TearDown() override {
    endpoint->close();
    endpoint.reset();
    TwoNodes::TearDown();
  }

  // Runs a sync of folder "f" against the fake serving `files`, `tombstones`
  // and answering chunk requests with `chunk_answer`.
  std::string sync_against(std::vector<TrackedFile> files, std::vector<Tombstone> tombstones,
                           std::function<Answer(const WireMessage&)> other, SyncMode mode = SyncMode::TwoWay) {
    *script = [=](const WireMessage& req) -> Answer {
      if (std::holds_alternative<Hello>(req)) return {HelloAck{true, std::nullopt}, {}};
      if (std::holds_alternative<RequestManifest>(req)) return {ManifestResponse{"f", files, tombstones}, {}};
      return other(req);
    };
    PairingTicket t;
    t.node_id = "node_fakepeer000000";
    t.folder_id = "f";
    t.sync_mode = mode;
    t.auth_token = "tok";
    t.direct_addresses = {SocketAddress::v4({127, 0, 0, 1}, endpoint->local_port())};
    auto before = tree_of(outside);
    std::string error = join_error(t, dir / "dest");
    EXPECT_EQ(tree_of(outside), before) << "the world outside the destination changed";
    return error;
  }

  // A faithful chunk server for `content` at `path`, with an optional twist.
  static std::function<Answer(const WireMessage&)> serve_content(std::string path, std::string content,
                                                                 std::function<void(ChunkData&)> twist = {}) {
    return [=](const WireMessage& req) -> Answer {
      if (auto* p = std::get_if<RequestChunkPlan>(&req)) {
        ChunkInfo c{0, 0, static_cast<std::uint32_t>(content.size()), blake3(content)};
        return {ChunkPlanResponse{FileManifest{p->relative_path, content.size(), blake3(content), 262144, {c}}}, {}};
      }
      if (std::holds_alternative<RequestChunk>(req)) {
        ChunkData d{"f", path, 0, std::vector<std::uint8_t>(content.begin(), content.end())};
        if (twist) twist(d);
        return {d, {}};
      }
      return {};
    };
  }

  std::shared_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<Script> script;  // what the fake answers; replaced per sync
  std::filesystem::path outside;
};

TEST_F(HostilePeerTest, UnsafeManifestPathsRefusedBeforeAnyChange) {
  // A deletion the sync would apply first, if it got that far.
  write_file(dir / "dest" / "victim.txt", "mine");
  Tombstone victim{"f", "victim.txt", blake3(std::string_view("mine")), 1, "peer"};
  for (std::string bad : {"../outside/x", "/abs", "C:/x", "a//b", "", ".", "a/../../outside/x", "a\\..\\x"}) {
    std::string err = sync_against({file_entry(bad, "evil")}, {victim}, serve_content(bad, "evil"));
    EXPECT_EQ(err, "Refusing unsafe file path from peer: " + debug_str(bad)) << bad;
    EXPECT_EQ(read_file(dir / "dest" / "victim.txt"), "mine") << bad;
  }
}

TEST_F(HostilePeerTest, UnsafeTombstonesRefusedUnlessArchive) {
  for (std::string bad : {"../outside/x", "/abs", "C:/x", "a//b", "../outside"}) {
    Tombstone t{"f", bad, {}, 1, "peer"};
    EXPECT_EQ(sync_against({}, {t}, serve_content("", "")),
              "Refusing unsafe deletion path from peer: " + debug_str(bad))
        << bad;
  }
  // Archive mode applies no deletion, so their paths do not matter.
  Tombstone t{"f", "../outside/x", {}, 1, "peer"};
  EXPECT_EQ(sync_against({}, {t}, serve_content("", ""), SyncMode::Archive), "");
}

TEST_F(HostilePeerTest, ChunksOfWrongLengthOrDigest) {
  EXPECT_EQ(sync_against({file_entry("a.txt", "hello")}, {},
                         serve_content("a.txt", "hello", [](ChunkData& d) { d.data.push_back('!'); })),
            "Invalid chunk length: expected 5, got 6");
  EXPECT_EQ(sync_against({file_entry("b.txt", "hello")}, {},
                         serve_content("b.txt", "hello", [](ChunkData& d) { d.data[0] = 'j'; })),
            "Incoming chunk 0 hash mismatch");
  EXPECT_FALSE(std::filesystem::exists(dir / "dest" / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dest" / "b.txt"));
}

TEST_F(HostilePeerTest, FileVanishesAfterManifest) {
  EXPECT_EQ(sync_against({file_entry("gone.txt", "x")}, {},
                         [](const WireMessage&) -> Answer { return {ChunkPlanResponse{}, {}}; }),
            "Failed to get chunk plan for gone.txt");
}

// Serves `plan` for every plan request and, for each chunk request, the
// bytes of `chunks_data` at that index.
std::function<Answer(const WireMessage&)> serve_plan(FileManifest plan, std::vector<std::string> chunks_data) {
  return [=](const WireMessage& req) -> Answer {
    if (std::holds_alternative<RequestChunkPlan>(req)) return {ChunkPlanResponse{plan}, {}};
    if (auto* r = std::get_if<RequestChunk>(&req)) {
      const std::string& d = chunks_data.at(r->chunk_index);
      return {ChunkData{"f", r->relative_path, r->chunk_index, std::vector<std::uint8_t>(d.begin(), d.end())}, {}};
    }
    return {};
  };
}

// A plan for `total_size` bytes cut into the given (offset, bytes) chunks,
// each with the right digest; the whole-file digest is that of `whole`.
std::pair<FileManifest, std::vector<std::string>> plan_of(std::uint64_t total_size, std::string_view whole,
                                                         std::vector<std::pair<std::uint64_t, std::string>> parts) {
  FileManifest m{"a.bin", total_size, blake3(whole), 262144, {}};
  std::vector<std::string> data;
  for (auto& [offset, bytes] : parts) {
    m.chunks.push_back(ChunkInfo{static_cast<std::uint32_t>(m.chunks.size()), offset,
                                 static_cast<std::uint32_t>(bytes.size()), blake3(bytes)});
    data.push_back(bytes);
  }
  return {m, data};
}

TEST_F(HostilePeerTest, PlanMustCoverTheFileExactly) {
  const std::string content = "abcdefgh";
  struct Case {
    std::string what;
    std::uint64_t total_size;
    std::vector<std::pair<std::uint64_t, std::string>> parts;
  } cases[] = {
      {"no chunks", 8, {}},
      {"a gap", 8, {{0, "abcd"}, {5, "fgh"}}},
      {"an overlap", 8, {{0, "abcd"}, {3, "defgh"}}},
      {"past the end", 8, {{0, "abcd"}, {4, "efghij"}}},
      {"short of the end", 8, {{0, "abcd"}}},
      {"out of order", 8, {{4, "efgh"}, {0, "abcd"}}},
      {"an empty chunk inside", 8, {{0, "abcd"}, {4, ""}, {4, "efgh"}}},
      {"two empty chunks for an empty file", 0, {{0, ""}, {0, ""}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "dest");
    write_file(dir / "dest" / "a.bin", "mine");
    auto [plan, data] = plan_of(c.total_size, content, c.parts);
    EXPECT_EQ(sync_against({file_entry("a.bin", content)}, {}, serve_plan(plan, data)),
              "Chunk plan for a.bin does not cover its " + std::to_string(c.total_size) +
                  " bytes without gaps or overlaps")
        << c.what;
    EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"a.bin", "mine"}})) << c.what;
  }
}

TEST_F(HostilePeerTest, WrittenFileMustHaveTheManifestsContentHash) {
  write_file(dir / "dest" / "a.bin", "mine");
  // A plan for other content than the manifest lists.
  auto [evil_plan, evil_data] = plan_of(4, "evil", {{0, "evil"}});
  EXPECT_EQ(sync_against({file_entry("a.bin", "good")}, {}, serve_plan(evil_plan, evil_data)),
            "Content of a.bin does not match the folder's manifest");
  // The same chunks under a whole-file digest that claims the right content.
  auto [lying_plan, lying_data] = plan_of(4, "good", {{0, "evil"}});
  EXPECT_EQ(sync_against({file_entry("a.bin", "good")}, {}, serve_plan(lying_plan, lying_data)),
            "Content of a.bin does not match the folder's manifest");
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"a.bin", "mine"}}));
  // Right content, split across two chunks: stored.
  auto [good_plan, good_data] = plan_of(4, "good", {{0, "go"}, {2, "od"}});
  EXPECT_EQ(sync_against({file_entry("a.bin", "good")}, {}, serve_plan(good_plan, good_data)), "");
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"a.bin", "good"}}));
}

// A large file is checked chunk by chunk as it arrives and as a whole at the
// end, however the sharer cut it: at whole subtrees of the file's digest
// (262144 bytes), at a size of the peer's own choosing, or unevenly. A chunk
// that does not match its plan, at any place, and chunks of other content
// under the manifest's digest are refused, and the local file stays.
TEST_F(HostilePeerTest, LargeFilesAreVerifiedHoweverThePlanCutsThem) {
  std::string content(3 * 262144 + 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  std::string other = content;
  other[600000] ^= 1;
  // The file cut into chunks of the given lengths (the last one takes what
  // is left).
  auto cut = [](const std::string& bytes, std::vector<std::size_t> lengths) {
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      std::size_t len = i < lengths.size() ? lengths[i] : lengths.back();
      if (i + 1 >= lengths.size() && lengths.size() > 1) len = bytes.size() - at;
      len = std::min(len, bytes.size() - at);
      parts.emplace_back(at, bytes.substr(at, len));
      at += len;
    }
    return parts;
  };
  const std::string mismatch = "Content of a.bin does not match the folder's manifest";
  struct Case {
    std::string what;
    std::vector<std::size_t> lengths;  // one length: every chunk that long
    int corrupt = -1;                  // the chunk whose bytes are changed on the way
    bool other_content = false;        // chunks of `other` under the digest of `content`
    std::string error;
  } cases[] = {
      {"whole subtrees", {262144}, -1, false, ""},
      {"a peer's chunk size of 100000", {100000}, -1, false, ""},
      {"a chunk size of 3 leaves", {3072}, -1, false, ""},
      {"a chunk size of 2048", {2048}, -1, false, ""},
      {"uneven chunks", {262144, 100, 262044, 262144}, -1, false, ""},
      {"one chunk", {content.size()}, -1, false, ""},
      {"whole subtrees, a middle chunk corrupt", {262144}, 2, false, "Incoming chunk 2 hash mismatch"},
      {"whole subtrees, the last chunk corrupt", {262144}, 3, false, "Incoming chunk 3 hash mismatch"},
      {"chunks of 100000, a middle chunk corrupt", {100000}, 5, false, "Incoming chunk 5 hash mismatch"},
      {"uneven chunks, a middle chunk corrupt", {262144, 100, 262044, 262144}, 1, false,
       "Incoming chunk 1 hash mismatch"},
      {"whole subtrees of other content", {262144}, -1, true, mismatch},
      {"chunks of 100000 of other content", {100000}, -1, true, mismatch},
      {"one chunk of other content", {content.size()}, -1, true, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "dest");
    write_file(dir / "dest" / "a.bin", "mine");
    auto [plan, data] = plan_of(content.size(), content, cut(c.other_content ? other : content, c.lengths));
    plan.chunk_size = static_cast<std::uint32_t>(c.lengths.front());
    if (c.corrupt >= 0) data.at(static_cast<std::size_t>(c.corrupt))[7] ^= 1;
    EXPECT_EQ(sync_against({file_entry("a.bin", content)}, {}, serve_plan(plan, data)), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(dir / "dest" / "a.bin"), content);
    } else {
      EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"a.bin", "mine"}}));
    }
  }
}

TEST_F(HostilePeerTest, FileLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  const std::uint64_t pebibyte = std::uint64_t{1} << 50;
  TrackedFile entry{"sub/huge.bin", blake3(std::string_view("x")), pebibyte, 1, false, "synced"};
  FileManifest plan{"sub/huge.bin", pebibyte, blake3(std::string_view("x")), 262144, {}};
  std::string err = sync_against({entry}, {}, serve_plan(plan, {}));
  const std::string expected = "Not enough free space for sub/huge.bin: 1125899906842624 bytes needed, ";
  EXPECT_EQ(err.substr(0, expected.size()), expected) << err;
  EXPECT_EQ(err.substr(err.size() - 16), " bytes available") << err;
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"sub", "<dir>"}}));
}

TEST_F(HostilePeerTest, FailureInTheMiddleOfAFileLeavesTheLocalFileWhole) {
  write_file(dir / "dest" / "a.bin", "mine");
  auto [plan, data] = plan_of(8, "abcdefgh", {{0, "abcd"}, {4, "efgh"}});
  EXPECT_EQ(sync_against({file_entry("a.bin", "abcdefgh")}, {},
                         [plan = plan, data = data](const WireMessage& req) -> Answer {
                           auto* r = std::get_if<RequestChunk>(&req);
                           if (r && r->chunk_index == 1) return {HelloAck{true, {}}, {}};
                           return serve_plan(plan, data)(req);
                         }),
            "Failed to download chunk 1");
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"a.bin", "mine"}}));
}

// Files are stored in batches; one that fails verification in the middle of
// a batch ends the sync with its error. Nothing of it is under its final
// name, the verified files before it are stored, those after it are not
// (whatever was asked for ahead), and no temporary file is left.
TEST_F(HostilePeerTest, FileFailingVerificationInTheMiddleOfABatch) {
  write_file(dir / "dest" / "f3", "mine");
  std::vector<TrackedFile> files;
  for (int i = 0; i < 6; ++i) files.push_back(file_entry("f" + std::to_string(i), "content " + std::to_string(i)));
  EXPECT_EQ(sync_against(files, {},
                         [](const WireMessage& req) -> Answer {
                           std::string path;
                           if (auto* p = std::get_if<RequestChunkPlan>(&req)) path = p->relative_path;
                           if (auto* c = std::get_if<RequestChunk>(&req)) path = c->relative_path;
                           std::string content = "content " + path.substr(1);
                           // f3's chunk does not match its plan.
                           return serve_content(path, content, [&](ChunkData& d) {
                             if (path == "f3") d.data[0] = 'X';
                           })(req);
                         }),
            "Incoming chunk 0 hash mismatch");
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{
                                       {"f0", "content 0"}, {"f1", "content 1"}, {"f2", "content 2"}, {"f3", "mine"}}));
}

// Small files are written to disk with their batch, after they were
// verified: one that cannot be written there (a file stands where its
// folder should be) ends the sync with that error; the files before it are
// stored, it and those after it are not, and no temporary file is left.
TEST_F(HostilePeerTest, SmallFileThatCannotBeWrittenInTheMiddleOfABatch) {
  write_file(dir / "dest" / "blocked", "a file, not a folder");
  std::vector<TrackedFile> files;
  for (std::string name : {"f0", "f1", "blocked/x", "f3"}) files.push_back(file_entry(name, "content of " + name));
  std::string err = sync_against(files, {}, [](const WireMessage& req) -> Answer {
    std::string path;
    if (auto* p = std::get_if<RequestChunkPlan>(&req)) path = p->relative_path;
    if (auto* c = std::get_if<RequestChunk>(&req)) path = c->relative_path;
    return serve_content(path, "content of " + path)(req);
  });
  EXPECT_EQ(err, "Not a directory (os error 20)");
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{
                                       {"blocked", "a file, not a folder"},
                                       {"f0", "content of f0"},
                                       {"f1", "content of f1"}}));
}

// A file that another receive is filling is neither replaced nor removed on
// a peer's word; files of the peer's with names of that form are fetched
// like any other.
TEST_F(HostilePeerTest, AnotherReceivesFileInProgressIsLeftAlone) {
  std::filesystem::create_directories(dir / "dest");
  storage::detail::Fd dest(::open((dir / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  storage::PartialFile live(dest.get(), "b", 0644, storage::PartialRecords::open(dir / "b_data"));
  ASSERT_EQ(live.temp_name(), ".b.kavri-part");
  ASSERT_EQ(::pwrite(live.fd(), "in progress", 11, 0), 11);
  std::vector<std::string> asked;
  auto err = sync_against({file_entry(".a.kavri-part", "x"), file_entry("sub/.c.kavri-part", "x"),
                           file_entry(".b.kavri-part", "x")},
                          {Tombstone{"f", ".b.kavri-part", blake3(std::string_view("x")), 1, "peer"}},
                          [&](const WireMessage& req) -> Answer {
                            std::string path;
                            if (auto* p = std::get_if<RequestChunkPlan>(&req)) path = p->relative_path;
                            if (auto* c = std::get_if<RequestChunk>(&req)) path = c->relative_path;
                            asked.push_back(path);
                            return serve_content(path, "x")(req);
                          });
  EXPECT_EQ(err, "");
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{".a.kavri-part", "sub/.c.kavri-part"}));
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{".a.kavri-part", "x"},
                                                                       {".b.kavri-part", "in progress"},
                                                                       {"sub", "<dir>"},
                                                                       {"sub/.c.kavri-part", "x"}}));
}

// A name longer than the destination's file names may be (a sharer on
// another system can hold one) is passed over, not fetched, and listed in
// the summary; the entries after it are fetched and stored.
TEST_F(HostilePeerTest, NameTheDestinationCannotHoldIsPassedOver) {
  const std::string long_name(300, 'L');
  const std::map<std::string, std::string> contents = {
      {long_name, "x"}, {"d/" + long_name, "y"}, {long_name + "/z", "z"}, {"short.txt", "short"}};
  std::vector<TrackedFile> files = {file_entry(long_name, "x"), file_entry("d/" + long_name, "y"),
                                    TrackedFile{long_name, {}, 0, 1, true, "synced"},
                                    file_entry(long_name + "/z", "z"), file_entry("short.txt", "short")};
  std::vector<std::string> asked;
  *script = [&](const WireMessage& req) -> Answer {
    if (std::holds_alternative<Hello>(req)) return {HelloAck{true, std::nullopt}, {}};
    if (std::holds_alternative<RequestManifest>(req)) return {ManifestResponse{"f", files, {}}, {}};
    std::string path;
    if (auto* p = std::get_if<RequestChunkPlan>(&req)) asked.push_back(path = p->relative_path);
    if (auto* c = std::get_if<RequestChunk>(&req)) path = c->relative_path;
    auto it = contents.find(path);
    return serve_content(path, it == contents.end() ? std::string() : it->second)(req);
  };
  PairingTicket t;
  t.node_id = "node_fakepeer000000";
  t.folder_id = "f";
  t.auth_token = "tok";
  t.direct_addresses = {SocketAddress::v4({127, 0, 0, 1}, endpoint->local_port())};
  sync::SyncSummary summary = rt->block_on(sync::sync_from_ticket(b, t, dir / "dest"));
  const std::string too_long = "File name too long (os error 36)";
  EXPECT_EQ(summary.files_transferred, 1u);
  EXPECT_EQ(summary.bytes_transferred, 5u);
  EXPECT_EQ(summary.not_stored, (std::vector<sync::NotStored>{{long_name, too_long},
                                                              {"d/" + long_name, too_long},
                                                              {long_name, too_long},
                                                              {long_name + "/z", too_long}}));
  EXPECT_EQ(asked, std::vector<std::string>{"short.txt"});
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"short.txt", "short"}}));
  EXPECT_EQ(sink->matching("Cannot store ").size(), 4u);
}

// Names from the peer in errors and log lines have their control and
// bidirectional characters escaped.
TEST_F(HostilePeerTest, PeersNamesInErrorsAndLogLinesAreEscaped) {
  const std::string name = "a\nError - fake\x1b[31m\xE2\x80\xAE.txt";
  const std::string shown = "a\\nError - fake\\u{1b}[31m\\u{202e}.txt";
  EXPECT_EQ(sync_against({file_entry(name, "x")}, {},
                         [](const WireMessage&) -> Answer { return {ChunkPlanResponse{}, {}}; }),
            "Failed to get chunk plan for " + shown);
  EXPECT_EQ(sink->matching("Downloading " + shown + "...").size(), 1u);
  EXPECT_EQ(sink->matching("Downloading a\n").size(), 0u);
}

TEST_F(HostilePeerTest, WrongReplyKinds) {
  EXPECT_EQ(sync_against({file_entry("a.txt", "x")}, {},
                         [](const WireMessage&) -> Answer { return {HelloAck{true, {}}, {}}; }),
            "Failed to get chunk plan for a.txt");
  EXPECT_EQ(sync_against({file_entry("a.txt", "x")}, {},
                         [](const WireMessage& req) -> Answer {
                           if (std::holds_alternative<RequestChunk>(req)) return {HelloAck{true, {}}, {}};
                           return serve_content("a.txt", "x")(req);
                         }),
            "Failed to download chunk 0");
}

// A reply to the manifest request that is not a manifest reads as one,
// whatever reason it gives; only the sharer's damaged catalog has words of
// its own. Nothing is created in the destination.
TEST_F(HostilePeerTest, ManifestRequestAnsweredWithoutAManifest) {
  const std::string unexpected = "Unexpected response to RequestManifest";
  const struct {
    WireMessage reply;
    std::string error;
  } cases[] = {
      {HelloAck{false, std::string("Folder not found on peer")}, unexpected},
      {HelloAck{false, std::nullopt}, unexpected},
      {HelloAck{true, std::nullopt}, unexpected},
      {ChunkPlanResponse{}, unexpected},
      {HelloAck{false, std::string(sync::kCatalogDamaged)},
       "The sharer's catalog of folder \"f\" is damaged: a row of it cannot be read (the sharing device's log "
       "names it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 20));
    *script = [&](const WireMessage& req) -> Answer {
      if (std::holds_alternative<Hello>(req)) return {HelloAck{true, std::nullopt}, {}};
      if (std::holds_alternative<RequestManifest>(req)) return {c.reply, {}};
      return {};
    };
    PairingTicket t;
    t.node_id = "node_fakepeer000000";
    t.folder_id = "f";
    t.auth_token = "tok";
    t.direct_addresses = {SocketAddress::v4({127, 0, 0, 1}, endpoint->local_port())};
    EXPECT_EQ(join_error(t, dir / "dest"), c.error);
    EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{}));
  }
}

TEST_F(HostilePeerTest, OversizedFrameRefused) {
  std::string header = "\xff\xff\xff\xff";
  std::string err = sync_against({file_entry("a.txt", "x")}, {},
                                 [&](const WireMessage&) -> Answer { return {std::nullopt, header}; });
  EXPECT_EQ(err.rfind("frame length 4294967295 exceeds the maximum of ", 0), 0u) << err;
}

TEST_F(HostilePeerTest, LinkInDestinationNotFollowed) {
  std::filesystem::create_directories(dir / "dest");
  std::filesystem::create_directory_symlink(outside, dir / "dest" / "a");
  std::string err = sync_against({file_entry("a/x", "overwrite")}, {}, serve_content("a/x", "overwrite"));
  EXPECT_NE(err, "");
  // A deletion through the link is refused too, and the link stays.
  Tombstone t{"f", "a/x", {}, 1, "peer"};
  EXPECT_NE(sync_against({}, {t}, serve_content("", "")), "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dest" / "a"));
}

}  // namespace
}  // namespace kavri::testing
