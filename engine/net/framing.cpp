#include "engine/net/framing.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace kavri::net {

namespace {
// Bodies up to this size are read straight into a buffer of their full
// length; longer ones grow step by step as their bytes arrive.
constexpr std::uint32_t kDirectRead = 8u << 20;
}  // namespace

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

std::uint32_t frame_length(const std::uint8_t (&hdr)[4], std::uint32_t limit) {
  std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) |
                    (std::uint32_t{hdr[2]} << 8) | std::uint32_t{hdr[3]};
  if (n > limit) {
    throw Error(fmt::format("frame length {} exceeds the maximum of {} bytes", n, limit));
  }
  return n;
}

asio::awaitable<FrameBody> read_frame_body(Stream& stream) {
  std::uint8_t hdr[4];
  co_await stream.read_exact(hdr);
  std::uint32_t n = frame_length(hdr, max_frame_len);
  FrameBody body;
  if (n <= kDirectRead) {
    body.data.reset(new std::uint8_t[n]);
    body.size = n;
    co_await stream.read_exact(std::span<std::uint8_t>(body.data.get(), n));
    co_return body;
  }
  // Long bodies: the buffer grows with the bytes that arrive, so a peer
  // cannot make us reserve the announced length up front.
  size_t got = 0;
  while (got < n) {
    size_t step = std::min<size_t>(n - got, std::max<size_t>(kDirectRead, got));
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[got + step]);
    if (got) std::memcpy(bigger.get(), body.data.get(), got);
    body.data = std::move(bigger);
    co_await stream.read_exact(std::span<std::uint8_t>(body.data.get() + got, step));
    got += step;
    body.size = got;
  }
  co_return body;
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
  std::string frame = encode_frame(msg);
  co_await stream.write_all(std::move(frame));
  try {
    co_await stream.finish();
  } catch (const Error& e) {
    throw e.context("Failed to close send stream");
  }
  co_return co_await read_message(stream);
}

asio::awaitable<void> send_message(Stream& stream, const records::WireMessage& msg) {
  std::string frame = encode_frame(msg);
  co_await send_frame(stream, std::move(frame));
}

asio::awaitable<void> send_frame(Stream& stream, std::string frame) {
  co_await stream.write_all(std::move(frame));
  co_await stream.finish();
}

asio::awaitable<records::WireMessage> read_message(Stream& stream) {
  detail::FrameBody body = co_await detail::read_frame_body(stream);
  co_return records::wire_message_from_json(body.bytes());
}

asio::awaitable<records::WireMessage> read_request(Stream& stream,
                                                   std::chrono::milliseconds time_limit) {
  std::uint8_t hdr[4];
  // The clock starts with the first byte; until then the connection's own
  // idle time-out applies.
  size_t got = co_await stream.read(std::span<std::uint8_t>(hdr, 4));
  if (got == 0) throw Error("stream finished early");
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  if (got < 4) co_await stream.read_exact(std::span<std::uint8_t>(hdr + got, 4 - got), deadline);
  std::uint32_t n = detail::frame_length(hdr, max_request_len);
  std::vector<std::uint8_t> body(n);
  co_await stream.read_exact(body, deadline);
  co_return records::wire_message_from_json(body);
}

}  // namespace kavri::net
