#include "engine/net/framing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace kavri::net {

std::string encode_frame(const records::WireMessage& msg) {
  std::string frame(4, '\0');
  records::wire_message_to_json(msg, frame);
  size_t n = frame.size() - 4;
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(fmt::format("message of {} bytes does not fit in one frame", n));
  }
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  return frame;
}

namespace detail {

namespace {

// A frame's first read takes whatever has arrived, up to this much: a
// request or a small reply usually comes whole, in one operation instead
// of one for the length and one for the body.
constexpr std::size_t kFirstRead = 4096;

// Hands `bytes` to the reader; what lies beyond the frame is left unread
// (one frame per stream: the rest is discarded with the stream).
void feed(FrameReader& reader, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !reader.done()) {
    std::span<std::uint8_t> space = reader.space();
    size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    reader.commit(n);
    bytes = bytes.subspan(n);
  }
}

}  // namespace

asio::awaitable<FrameBody> read_frame_body(Stream& stream) {
  FrameReader reader(max_frame_len);
  {
    std::array<std::uint8_t, kFirstRead> first;
    size_t got = co_await stream.read(first);
    if (got == 0) throw Error("stream finished early");
    feed(reader, std::span<const std::uint8_t>(first.data(), got));
  }
  while (!reader.done()) {
    std::span<std::uint8_t> space = reader.space();
    co_await stream.read_exact(space);
    reader.commit(space.size());
  }
  co_return reader.take();
}

}  // namespace detail

namespace {
Connection start_connection(QuicEndpoint& endpoint, const records::SocketAddress& addr,
                            std::string_view node_id) {
  try {
    return endpoint.connect(addr, node_id);
  } catch (const Error& e) {
    throw e.context("Failed to initiate QUIC connection");
  }
}
}  // namespace

asio::awaitable<Connection> connect_to_peer(QuicEndpoint& endpoint, records::SocketAddress addr,
                                            std::string node_id) {
  Connection conn = start_connection(endpoint, addr, node_id);
  try {
    co_await conn.handshake();
  } catch (const Error& e) {
    throw e.context("Failed to establish QUIC connection to peer");
  }
  co_return conn;
}

asio::awaitable<Connection> connect_to_peer(const QuicTransport& transport,
                                            records::SocketAddress addr, std::string node_id) {
  if (!transport.endpoint) {
    throw Error("endpoint closing").context("Failed to initiate QUIC connection");
  }
  auto endpoint = transport.endpoint;  // keep it alive across the wait
  co_return co_await connect_to_peer(*endpoint, addr, std::move(node_id));
}

asio::awaitable<records::WireMessage> send_request(Connection& conn, records::WireMessage msg) {
  Stream stream;
  try {
    stream = co_await conn.open_bi();
  } catch (const Error& e) {
    throw e.context("Failed to open bidirectional stream");
  }
  // The frame and the end of the sending side leave together; the stream
  // is finished when its data is written, so a failure to finish shows as
  // the write's own error.
  std::string frame = encode_frame(msg);
  co_await stream.write_last(std::move(frame));
  co_return co_await read_message(stream);
}

asio::awaitable<void> send_message(Stream& stream, const records::WireMessage& msg) {
  std::string frame = encode_frame(msg);
  co_await send_frame(stream, std::move(frame));
}

asio::awaitable<void> send_frame(Stream& stream, std::string frame) {
  co_await stream.write_last(std::move(frame));
}

asio::awaitable<records::WireMessage> read_message(Stream& stream) {
  detail::FrameBody body = co_await detail::read_frame_body(stream);
  co_return records::wire_message_from_json(body.bytes());
}

asio::awaitable<records::WireMessage> read_request(Stream& stream,
                                                   std::chrono::milliseconds time_limit) {
  // A request's buffer grows with its bytes: what a peer makes the node
  // hold is what it has sent, which the transport bounds.
  detail::FrameReader reader(max_request_len, request_first_buffer);
  // The clock starts with the first byte; until then the connection's own
  // idle time-out applies.
  {
    std::array<std::uint8_t, detail::kFirstRead> first;
    size_t got = co_await stream.read(first);
    if (got == 0) throw Error("stream finished early");
    detail::feed(reader, std::span<const std::uint8_t>(first.data(), got));
  }
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (!reader.done()) {
    std::span<std::uint8_t> space = reader.space();
    co_await stream.read_exact(space, deadline);
    reader.commit(space.size());
  }
  detail::FrameBody body = reader.take();
  co_return records::wire_message_from_json(body.bytes());
}

}  // namespace kavri::net
