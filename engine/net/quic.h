#pragma once
// QUIC endpoint, connections and bidirectional streams (ngtcp2 underneath,
// kept out of this header).
//
// One QuicEndpoint owns one UDP socket bound to 0.0.0.0:port and serves
// incoming and outgoing connections alike, demultiplexed by connection id.
// All QUIC state of an endpoint (every connection's ngtcp2 state, every
// stream buffer) is touched on the endpoint's strand only; the awaitable
// operations below may be called from any task of the runtime and hop onto
// that strand themselves.
//
// Transport settings (both directions, every connection):
//   idle time-out          30 s, advertised (max_idle_timeout) and enforced,
//                          also during the handshake; no keep-alive packets
//   peer bidi streams      at most 100 open at once; one more is granted
//                          each time one of them is fully closed. On an
//                          incoming connection whose peer has not logged
//                          in: 4 in all, none granted as they close
//   peer uni streams       0 (the protocol uses none)
//   stream receive window  1,250,000 bytes, fixed
//   connection window      16 MiB initially, auto-tuned up to 64 MiB;
//                          2 MiB, fixed, on incoming connections (they
//                          carry only requests towards us)
//   connection ids         16 bytes; the client's first destination id 18
//   congestion control     CUBIC, no pacing; UDP payload 1452 bytes (ngtcp2
//                          default); up to 44 packets per UDP_SEGMENT send
//   limits                 1024 connections per endpoint, at most 128
//                          incoming connections waiting in accept()
//
// Admission of incoming connections (a peer that starts handshakes and
// never finishes them must not take the endpoint offline, and nobody may
// take the place of an address by sending first packets under it):
//   - a connection's remote address is proved once its handshake has
//     completed, or from the start when its first Initial carries a valid
//     Retry token (bound to the sender's address, 10 s); every RFC 9000
//     client, ours included, follows a Retry;
//   - an incoming handshake not complete within 10 s is dropped (the 30 s
//     idle time-out stays for established connections and for dialling);
//   - the peer of an incoming connection must log in (the application
//     marks it so, see Connection::mark_authenticated) within 10 s of the
//     handshake, or the connection is closed (application error 0),
//     whatever it sends meanwhile;
//   - a new Initial without a token is answered with a stateless Retry,
//     instead of getting state, while 256 incoming handshakes (a quarter
//     of the table) are in progress, or while its address already has 8
//     handshakes in progress whose address is not proved, or no place left;
//   - at most 64 incoming connections per remote IP address. Only
//     connections that proved the address hold a place for good: one
//     still proving it gives its place up (dropped without a word) to one
//     that proved it, so first packets forged under an address never keep
//     its owner out. Connections that are closed or failed hold no place;
//   - with the table full, a new connection takes the place of one that
//     only waits out its closing period; else, if it proved its address,
//     of the oldest incoming connection whose peer has not logged in
//     (handshake running or done; the latter is told with a
//     CONNECTION_CLOSE); if it did not, of the oldest incoming handshake,
//     or it gets a Retry when only completed handshakes could give way.
//     Connections whose peer logged in and outgoing ones never give way.
//     A connection gives way only once its successor's first packet has
//     been read. Refused Initials are dropped without an answer;
//   - an Initial whose first packet does not decrypt never reaches
//     accept().
//
// Bytes held for incoming connections, when the application bounds them
// (set_held_bounds; unbounded otherwise): what a peer sends on its streams
// counts from its arrival until the application releases the stream. A
// connection may hold one bound until the application marks its peer
// authenticated and another after; the endpoint a third over all its
// connections. Beyond a connection's bound its newest holding streams are
// stopped (STOP_SENDING and RESET_STREAM, error 0, their bytes dropped)
// until it is within; beyond the endpoint's, those of the connection that
// holds most, peers not yet authenticated first. A read on a stopped
// stream fails with "stream stopped: too many request bytes held".
//
// Lifetimes: a Connection is a shared handle; when the last copy (and the
// last Stream of it) is dropped the connection is closed with application
// error 0 and an empty reason. A Stream dropped before its sending side was
// finished is reset (error 0); one dropped before its receiving side ended
// sends STOP_SENDING (error 0). Data written stays buffered until the peer
// acknowledges it; received data gives flow-control credit back only once
// read by the application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/net/tls.h"
#include "engine/records/socket_address.h"

namespace kavri::net {

namespace detail {
class EndpointCore;
class ConnCore;
class StreamCore;
struct ConnRef;

// Knobs for tests only; the engine always uses the defaults.
struct EndpointTuning {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds incoming_handshake_timeout{10000};
  std::size_t max_connections = 1024;
  // New Initials get a Retry while at least this many incoming
  // handshakes run.
  std::size_t retry_from = 256;
  std::size_t max_per_address = 64;
  // New Initials without a token get a Retry while their address has this
  // many handshakes in progress that have not proved it.
  std::size_t max_unproved_per_address = 8;
  // How long after its handshake the peer of an incoming connection may
  // take to log in.
  std::chrono::milliseconds login_timeout{10000};
  // Sends PINGs after this much silence (0: never), as some peers do to
  // keep a connection from its idle time-out.
  std::chrono::milliseconds keep_alive{0};
};
}  // namespace detail

// What the peers of incoming connections may make the endpoint hold of
// what they send on their streams, in bytes.
struct HeldBounds {
  std::size_t per_connection = SIZE_MAX;  // until the peer is authenticated
  std::size_t authenticated = SIZE_MAX;   // per connection after
  std::size_t total = SIZE_MAX;           // over all incoming connections
};

class Stream {
 public:
  Stream() = default;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  explicit operator bool() const { return core_ != nullptr; }
  std::int64_t id() const;

  // Reads exactly out.size() bytes. Throws kavri::Error: "stream finished
  // early" when the peer finished first, "stream reset by peer: error code
  // N", or the connection's error.
  asio::awaitable<void> read_exact(std::span<std::uint8_t> out);
  // Same, but fails with "timed out waiting for stream data" when the bytes
  // are not all there by `deadline`.
  asio::awaitable<void> read_exact(std::span<std::uint8_t> out,
                                   std::chrono::steady_clock::time_point deadline);
  // Reads what is available (at least one byte), or returns 0 at the end of
  // the stream.
  asio::awaitable<std::size_t> read(std::span<std::uint8_t> out);
  // Queues `data` and returns once all of it has been sent at least once;
  // the stream keeps it until the peer acknowledges it.
  asio::awaitable<void> write_all(std::string data);
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
  // write_all and finish in one: the data and the end of the sending side
  // leave together. Errors as write_all's.
  asio::awaitable<void> write_last(std::string data);
  // Ends the sending side (FIN after the queued data).
  asio::awaitable<void> finish();
  // Abandons the sending side (RESET_STREAM with `code`).
  void reset(std::uint64_t code = 0);
  // Releases the stream now, as the destructor does.
  void release();

 private:
  friend class Connection;
  friend class detail::ConnCore;
  Stream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamCore> core);

  std::shared_ptr<detail::ConnRef> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return ref_ != nullptr; }

  // Waits for the QUIC and TLS handshake; throws kavri::Error with the
  // transport's reason when it fails or times out.
  asio::awaitable<void> handshake();
  // Opens a new bidirectional stream (waits while the peer's stream limit is
  // reached). Throws the connection's error once it is closed.
  asio::awaitable<Stream> open_bi();
  // Waits for the peer's next bidirectional stream.
  asio::awaitable<Stream> accept_bi();

  records::SocketAddress remote_address() const;
  // The peer of this incoming connection logged in (its Hello or drop claim
  // was accepted): the login deadline ends, it may open streams up to the
  // usual limit and hold more request bytes at once.
  void mark_authenticated();
  // Closes now with application error `code` (otherwise done by the last
  // handle's release).
  void close(std::uint64_t code = 0);

  // Tests: how many more bidirectional streams the peer lets this side
  // open now.
  asio::awaitable<std::uint64_t> streams_left_for_testing();

 private:
  friend class QuicEndpoint;
  friend class detail::EndpointCore;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ConnRef> ref_;
};

class QuicEndpoint {
 public:
  // Binds 0.0.0.0:`port` (0: the system chooses) with the identity's server
  // configuration, and its client configuration as the default for
  // outgoing connections. Throws kavri::Error with the I/O error.
  static std::shared_ptr<QuicEndpoint> bind(const asio::any_io_executor& ex, std::uint16_t port,
                                            TlsIdentity identity);
  // Same, with test knobs.
  static std::shared_ptr<QuicEndpoint> bind(const asio::any_io_executor& ex, std::uint16_t port,
                                            TlsIdentity identity, detail::EndpointTuning tuning);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  std::uint16_t local_port() const;

  // The next incoming connection (its handshake may still be running).
  // Throws "endpoint closed" once the endpoint is closed.
  asio::awaitable<Connection> accept();

  // Starts a connection to `addr` whose certificate must name
  // `server_name`. Throws at once when the endpoint refuses to start it
  // (closed endpoint, unusable address such as port 0 or IPv6, invalid
  // server name); the handshake runs on (see Connection::handshake).
  Connection connect(const records::SocketAddress& addr, std::string_view server_name);

  // Closes every connection (application error 0) and the socket.
  void close();

  // Bounds what incoming connections hold (see the header's notes); takes
  // effect before the next datagram is read.
  void set_held_bounds(HeldBounds bounds);

  // Tests: number of connections the endpoint still tracks, and the bytes
  // it holds for incoming connections under the bounds.
  std::size_t connection_count_for_testing();
  std::size_t held_bytes_for_testing();

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace kavri::net
