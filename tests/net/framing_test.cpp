// Framed WireMessage exchanges over real QUIC connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <asio/detached.hpp>

#include "engine/net/framing.h"
#include "tests/net/net_support.h"

namespace kavri::net::testing {
namespace {

using records::WireMessage;

// What the serving side does with each request.
enum class Reply {
  kEcho,          // send the request back
  kAck,           // HelloAck accepted
  kEmptyFrame,    // a frame of length 0
  kOversized,     // announce more than max_frame_len, then wait
  kNoAnswer,      // finish the stream without a frame
  kExtraBytes,    // a valid frame followed by more bytes
  kNotJson,       // a frame whose body is not JSON
};

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

asio::awaitable<void> serve(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<std::atomic<Reply>> mode,
                            std::shared_ptr<std::atomic<int>> served) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Connection conn = co_await accept_logged_in(*ep);
    spawn_detached(ex, [](Connection c, auto mode, auto served) -> asio::awaitable<void> {
      for (;;) {
        Stream s = co_await c.accept_bi();
        WireMessage req = co_await read_message(s);
        switch (mode->load()) {
          case Reply::kEcho:
            co_await send_message(s, req);
            break;
          case Reply::kAck:
          {
            // Named first: GCC 12 destroys temporaries of a co_await
            // expression twice.
            WireMessage ack = records::HelloAck{true, std::nullopt};
            co_await send_message(s, ack);
            break;
          }
          case Reply::kEmptyFrame:
            co_await s.write_all(be32(0));
            co_await s.finish();
            break;
          case Reply::kOversized:
            co_await s.write_all(be32(max_frame_len + 1));
            co_await sleep_for(2s);  // no body, no end of stream
            break;
          case Reply::kNoAnswer:
            co_await s.finish();
            break;
          case Reply::kExtraBytes:
          {
            WireMessage nack = records::HelloAck{false, "no"};
            std::string bytes = detail::encode_frame(nack);
            bytes += "trailing junk";
            co_await s.write_all(std::move(bytes));
            co_await s.finish();
            break;
          }
          case Reply::kNotJson:
          {
            std::string bytes = be32(5);
            bytes += "hello";
            co_await s.write_all(std::move(bytes));
          }
            co_await s.finish();
            break;
        }
        ++*served;
      }
    }(std::move(conn), mode, served));
  }
}

class Framing : public TwoEndpoints {
 protected:
  void SetUp() override {
    TwoEndpoints::SetUp();
    rt.spawn(serve(server, mode, served));
    conn = run(rt, connect_to_peer(*client, loopback(server->local_port()), kServerId));
  }
  void TearDown() override {
    conn = Connection();
    TwoEndpoints::TearDown();
  }
  WireMessage request(WireMessage msg, Reply how) {
    mode->store(how);
    return run(rt, send_request(conn, std::move(msg)));
  }
  // The error of a request, as message / causes.
  std::string request_error(WireMessage msg, Reply how) {
    try {
      request(std::move(msg), how);
    } catch (const Error& e) {
      return chain_text(e);
    }
    return "no error";
  }

  std::shared_ptr<std::atomic<Reply>> mode = std::make_shared<std::atomic<Reply>>(Reply::kEcho);
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  Connection conn;
};

TEST_F(Framing, MessagesTravelBothWaysUnchanged) {
  std::vector<WireMessage> msgs = {
      records::Hello{"node_1", "photos", "tok_abc"},
      records::RequestChunk{"photos", "a/b \"c\".jpg", 7},
      records::DropComplete{"drop_123"},
  };
  for (const auto& m : msgs) EXPECT_EQ(request(m, Reply::kEcho), m);
  EXPECT_EQ(request(records::Hello{"n", "f", "t"}, Reply::kAck),
            WireMessage(records::HelloAck{true, std::nullopt}));
}

TEST_F(Framing, AFullDropPieceAndALargeManifestFitInOneFrame) {
  records::DropChunkData piece{"drop_1", 2, 3, std::vector<std::uint8_t>(1 << 20)};
  for (size_t i = 0; i < piece.data.size(); ++i) piece.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  EXPECT_EQ(request(piece, Reply::kEcho), WireMessage(piece));

  records::ManifestResponse manifest{"photos", {}, {}};
  for (int i = 0; i < 20000; ++i) {
    records::TrackedFile f;
    f.relative_path = "dir/" + std::to_string(i) + ".jpg";
    f.content_hash.fill(static_cast<std::uint8_t>(i));
    f.file_size = static_cast<std::uint64_t>(i) * 1000;
    f.mtime_ns = 1700000000000000000ull + static_cast<std::uint64_t>(i);
    f.sync_status = "synced";
    manifest.files.push_back(std::move(f));
  }
  EXPECT_EQ(request(manifest, Reply::kEcho), WireMessage(manifest));

  // Above 8 MiB the reader's buffer grows in steps as bytes arrive.
  records::ChunkData big{"photos", "big.bin", 0, std::vector<std::uint8_t>(3 << 20, 255)};
  EXPECT_GT(detail::encode_frame(big).size(), 9u << 20);
  EXPECT_EQ(request(big, Reply::kEcho), WireMessage(big));
}

TEST_F(Framing, ReplyErrorsAreReportedAsTheReaderSeesThem) {
  struct Case {
    Reply how;
    std::string error;
  };
  std::vector<Case> cases = {
      {Reply::kEmptyFrame, "EOF while parsing a value at line 1 column 0"},
      {Reply::kNoAnswer, "stream finished early"},
      {Reply::kOversized, "frame length 536870913 exceeds the maximum of 536870912 bytes"},
      {Reply::kNotJson, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_error(records::DropComplete{"d"}, c.how), c.error);
  }
  // The connection stays usable after failed exchanges.
  EXPECT_EQ(request(records::DropComplete{"d"}, Reply::kEcho), WireMessage(records::DropComplete{"d"}));
}

TEST_F(Framing, BytesAfterTheReplyFrameAreIgnored) {
  EXPECT_EQ(request(records::DropComplete{"d"}, Reply::kExtraBytes),
            WireMessage(records::HelloAck{false, "no"}));
}

TEST_F(Framing, AnOversizedRequestIsRefusedWithoutWaitingForItsBody) {
  // The request side announces more than the limit and sends nothing else:
  // the reader must fail on the length alone.
  auto result = run(rt, [&]() -> asio::awaitable<std::string> {
    Stream s = co_await conn.open_bi();
    co_await s.write_all(be32(0xffffffffu));
    std::uint8_t b[1];
    try {
      co_await s.read_exact(b);
      co_return "read something";
    } catch (const Error& e) {
      co_return e.message();
    }
  }(), 5s);
  // The serving side's read_message failed, so it released the stream
  // without finishing it.
  EXPECT_EQ(result, "stream reset by peer: error code 0");
  EXPECT_EQ(served->load(), 0);
}

TEST_F(Framing, RequestsOnAClosedConnectionFailToOpenAStream) {
  conn.close();
  EXPECT_TRUE(eventually([&] { return request_error(records::DropComplete{"d"}, Reply::kEcho) != "no error"; }));
  std::string err = request_error(records::DropComplete{"d"}, Reply::kEcho);
  EXPECT_EQ(err, "Failed to open bidirectional stream / connection closed locally");
}

TEST_F(Framing, ConnectThroughTheTransportRecord) {
  QuicTransport transport{kClientId, client, client->local_port()};
  auto c = run(rt, connect_to_peer(transport, loopback(server->local_port()), kServerId));
  mode->store(Reply::kEcho);
  auto reply = run(rt, send_request(c, records::DropComplete{"x"}));
  EXPECT_EQ(reply, WireMessage(records::DropComplete{"x"}));
}


// The serving side's request reader: its own length limit and time limit.
class RequestReading : public TwoEndpoints {
 protected:
  struct Seen {
    std::mutex mu;
    std::vector<std::string> outcomes;  // "ok" or the error
  };
  static asio::awaitable<void> serve_requests(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<Seen> seen) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Connection conn = co_await accept_logged_in(*ep);
      spawn_detached(ex, [](Connection c, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
        for (;;) {
          Stream s = co_await c.accept_bi();
          std::string outcome = "ok";
          try {
            co_await read_request(s, 300ms);
          } catch (const Error& e) {
            outcome = e.message();
          }
          {
            std::lock_guard lock(seen->mu);
            seen->outcomes.push_back(outcome);
          }
          if (outcome == "ok") {
            WireMessage ack = records::HelloAck{true, std::nullopt};
            co_await send_message(s, ack);
          }
          // On failure the stream is dropped unfinished, as the node does.
        }
      }(std::move(conn), seen));
    }
  }
  void SetUp() override {
    TwoEndpoints::SetUp();
    rt.spawn(serve_requests(server, seen));
    conn = run(rt, connect_to_peer(*client, loopback(server->local_port()), kServerId));
  }
  void TearDown() override {
    conn = Connection();
    TwoEndpoints::TearDown();
  }
  std::vector<std::string> outcomes() {
    std::lock_guard lock(seen->mu);
    return seen->outcomes;
  }
  // Sends `bytes` on a new stream (not finished) and returns what the
  // requester then reads: the reply's variant index, or the error.
  std::string send_raw(std::string bytes) {
    return run(rt, [&]() -> asio::awaitable<std::string> {
      Stream s = co_await conn.open_bi();
      co_await s.write_all(std::move(bytes));
      try {
        WireMessage reply = co_await read_message(s);
        co_return "reply " + std::to_string(reply.index());
      } catch (const Error& e) {
        co_return e.message();
      }
    }(), 10s);
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  Connection conn;
};

TEST_F(RequestReading, ARequestAboveOneMebibyteIsRefusedOnItsLengthAlone) {
  EXPECT_EQ(send_raw(be32(max_request_len + 1)), "stream reset by peer: error code 0");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"frame length 1048577 exceeds the maximum of 1048576 bytes"});
  // A request of exactly the limit is read (and answered).
  WireMessage hello = records::Hello{"n", "f", ""};
  size_t overhead = detail::encode_frame(hello).size() - 4;
  WireMessage big = records::Hello{"n", "f", std::string(max_request_len - overhead, 't')};
  std::string frame = detail::encode_frame(big);
  ASSERT_EQ(frame.size(), 4 + size_t{max_request_len});
  EXPECT_EQ(send_raw(frame), "reply 1");
}

TEST_F(RequestReading, ARequestNotWholeInTimeEndsItsStream) {
  // Ten bytes of an announced hundred, then nothing: the serving side gives
  // up after its time limit (300 ms here) and drops the stream.
  std::string partial = be32(100) + std::string(10, '{');
  EXPECT_EQ(send_raw(partial), "stream reset by peer: error code 0");
  EXPECT_EQ(outcomes(), std::vector<std::string>{"timed out waiting for stream data"});
  // Half a length field counts as a first byte too.
  EXPECT_EQ(send_raw(std::string(2, '\0')), "stream reset by peer: error code 0");
  // The connection still serves whole requests.
  WireMessage hello = records::Hello{"n", "f", "t"};
  EXPECT_EQ(send_raw(detail::encode_frame(hello)), "reply 1");
  EXPECT_EQ(outcomes().size(), 3u);
}


// The frame reader without a stream: the same frame in pieces of any size.
TEST(FrameReaderPieces, AFrameReadsTheSameInAnyPieces) {
  WireMessage msg = records::Hello{"node_1", "photos", "tok_abc"};
  std::string frame = detail::encode_frame(msg);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{64}, frame.size()}) {
    detail::FrameReader reader(max_request_len);
    size_t off = 0;
    while (!reader.done()) {
      auto space = reader.space();
      ASSERT_FALSE(space.empty()) << piece;
      size_t n = std::min({space.size(), piece, frame.size() - off});
      std::memcpy(space.data(), frame.data() + off, n);
      reader.commit(n);
      off += n;
    }
    EXPECT_EQ(off, frame.size()) << piece;
    EXPECT_TRUE(reader.space().empty());
    detail::FrameBody body = reader.take();
    EXPECT_EQ(records::wire_message_from_json(body.bytes()), msg) << piece;
  }
}

TEST(FrameReaderPieces, ALengthAboveTheLimitFailsWithItsFourthByte) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t announced;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {max_request_len, max_request_len, ""},
      {max_request_len, max_request_len + 1, "frame length 1048577 exceeds the maximum of 1048576 bytes"},
      {max_frame_len, max_frame_len + 1, "frame length 536870913 exceeds the maximum of 536870912 bytes"},
      {max_frame_len, 0, ""},
  };
  for (const auto& c : cases) {
    detail::FrameReader reader(c.limit);
    std::string header = be32(c.announced);
    for (int i = 0; i < 3; ++i) {
      reader.space()[0] = static_cast<std::uint8_t>(header[i]);
      reader.commit(1);
    }
    reader.space()[0] = static_cast<std::uint8_t>(header[3]);
    std::string error;
    try {
      reader.commit(1);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.announced;
    if (c.error.empty()) {
      EXPECT_EQ(reader.done(), c.announced == 0);
    }
  }
}

TEST(FrameReaderPieces, ALongBodyGetsItsBufferAsItsBytesArrive) {
  struct Case {
    std::uint32_t limit, direct_read, announced;
    std::vector<size_t> spaces;  // offered one after another, each filled
  };
  std::vector<Case> cases = {
      // 40 MiB announced to a reply reader: 8 MiB first, not 40.
      {max_frame_len, detail::FrameReader::kDirectRead, 40u << 20, {size_t{8} << 20, size_t{8} << 20}},
      // 1 MiB announced to a request reader: 16 KiB first, then doubling.
      {max_request_len, request_first_buffer, max_request_len, {16u << 10, 16u << 10, 32u << 10, 64u << 10}},
      // A small request gets its whole length at once.
      {max_request_len, request_first_buffer, 300, {300}},
  };
  for (const auto& c : cases) {
    detail::FrameReader reader(c.limit, c.direct_read);
    std::string header = be32(c.announced);
    auto space = reader.space();
    std::memcpy(space.data(), header.data(), 4);
    reader.commit(4);
    for (size_t expected : c.spaces) {
      space = reader.space();
      EXPECT_EQ(space.size(), expected) << c.announced;
      reader.commit(space.size());
    }
  }
}

}  // namespace
}  // namespace kavri::net::testing
