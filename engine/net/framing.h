#pragma once
// Peer exchanges over QUIC: connecting to a peer, and one framed
// WireMessage per direction per bidirectional stream.
//
// Frame: a 4-byte big-endian body length N, then N bytes of the compact
// JSON of one WireMessage; the writer finishes its sending side right after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/net/frame_reader.h"
#include "engine/net/quic.h"
#include "engine/records/socket_address.h"
#include "engine/records/wire.h"

namespace kavri::net {

// The largest frame body a reader accepts: 512 MiB. A DropChunkData with a
// full 1 MiB piece is about 4.2 MB of JSON; a ManifestResponse costs roughly
// 300 to 1,000 bytes per entry (path, 32-number hash, sizes, times), so this
// admits folders of 500,000 entries with room to spare. A longer announced
// length is refused before anything is allocated; below it, buffers grow
// with the bytes that actually arrive, so an announced length alone never
// reserves memory.
inline constexpr std::uint32_t max_frame_len = 512u * 1024 * 1024;

// Requests are read by the serving side with limits of their own: no peer
// of this system sends a request of more than a few kilobytes, and a node
// that serves must not hold large buffers for peers that have not
// authenticated. A request frame may carry at most 1 MiB of body, and must
// be whole within 30 s of its first byte.
inline constexpr std::uint32_t max_request_len = 1u << 20;
inline constexpr std::chrono::seconds request_time_limit{30};
// A request's body buffer starts at its whole length up to this size, and
// grows with the bytes that arrive beyond it.
inline constexpr std::uint32_t request_first_buffer = 16u << 10;

// What the peers of a serving node may make it hold of their requests at
// once, from arrival until each request's stream is released: 64 KiB per
// connection until a request of the peer was accepted (a Hello or a drop
// claim; theirs take a few hundred bytes), 2 MiB after (twice the largest
// request), 32 MiB for all connections together.
inline constexpr HeldBounds request_held_bounds{std::size_t{64} << 10, std::size_t{2} << 20,
                                                std::size_t{32} << 20};

// The node's QUIC side: the endpoint (incoming and outgoing connections) and
// the UDP port it is bound to.
struct QuicTransport {
  std::string node_id;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::uint16_t local_port = 0;
};

// Connects to `addr` and waits for the handshake; the peer's certificate
// must name `node_id`. Errors: "Failed to initiate QUIC connection" (the
// endpoint refused to start it) or "Failed to establish QUIC connection to
// peer" (handshake failed or timed out), each with the reason as cause.
asio::awaitable<Connection> connect_to_peer(QuicEndpoint& endpoint, records::SocketAddress addr,
                                            std::string node_id);
asio::awaitable<Connection> connect_to_peer(const QuicTransport& transport,
                                            records::SocketAddress addr, std::string node_id);

// One request and its reply on a new stream. Errors: "Failed to open
// bidirectional stream" (with cause); the request and the end of the
// sending side are written together, so a stream that cannot be finished
// fails that write;
// write, read and decoding errors pass unchanged.
asio::awaitable<records::WireMessage> send_request(Connection& conn, records::WireMessage msg);

// Writes one frame and finishes the sending side; errors pass unchanged.
asio::awaitable<void> send_message(Stream& stream, const records::WireMessage& msg);

// The frame for `msg`: 4-byte length followed by its JSON. Throws when the
// JSON is too long for the length field.
std::string encode_frame(const records::WireMessage& msg);
// Writes a frame made by encode_frame and finishes the sending side, as
// send_message does (for a frame encoded elsewhere, e.g. off the network
// threads).
asio::awaitable<void> send_frame(Stream& stream, std::string frame);

// Reads one frame. A length above max_frame_len fails at once with
// "frame length N exceeds the maximum of M bytes"; transport and decoding
// errors pass unchanged.
asio::awaitable<records::WireMessage> read_message(Stream& stream);

// Reads one request frame, as the serving side does: a length above
// max_request_len fails at once (same text as above), and a frame that is
// not whole within `time_limit` of its first byte fails with "timed out
// waiting for stream data". Other errors as read_message.
asio::awaitable<records::WireMessage> read_request(
    Stream& stream, std::chrono::milliseconds time_limit = request_time_limit);

namespace detail {
using net::encode_frame;
// Reads one frame: its length (refused above max_frame_len) and its body.
asio::awaitable<FrameBody> read_frame_body(Stream& stream);
}  // namespace detail

}  // namespace kavri::net
