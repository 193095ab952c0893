#pragma once
// Internals of the QUIC layer, shared by its three parts: streams
// (quic_stream.cpp), connections (quic_connection.cpp) and the endpoint
// (quic_endpoint.cpp). Everything below is touched on the endpoint's strand
// only; the public handles in quic.h hop onto it.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "engine/net/admission.h"
#include "engine/net/completion.h"
#include "engine/net/quic.h"
#include "engine/net/tls_session.h"
#include "engine/net/udp_socket.h"
#include "engine/util/error.h"
#include "engine/util/random.h"

namespace kavri::net::detail {

inline constexpr size_t kScidLen = 16;
inline constexpr size_t kClientDcidLen = 18;
inline constexpr std::uint64_t kStreamWindow = 1'250'000;
inline constexpr std::uint64_t kConnWindow = 16ull << 20;
inline constexpr std::uint64_t kMaxConnWindow = 64ull << 20;
inline constexpr std::uint64_t kIncomingConnWindow = 2ull << 20;
inline constexpr std::uint64_t kMaxPeerBidiStreams = 100;
// Streams a peer of an incoming connection may open in all before it logs
// in: a login takes one; the rest leave room for a first request that did
// not read. Once it logs in, it may keep kMaxPeerBidiStreams open at once.
inline constexpr std::uint64_t kLoginStreams = 4;
inline constexpr size_t kMaxPendingAccept = 128;
inline constexpr size_t kRxBufSize = 65536;
// Datagrams (each possibly a GRO train of up to ~44 packets) read before
// the connections write: small enough that ACKs and credit leave promptly
// (a larger batch inflated the RTT seen by the sender and halved throughput).
inline constexpr int kRecvBatch = 4;
inline constexpr int kMaxCloseResends = 8;
// How long a Retry token stays good: a client answers a Retry at once.
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

inline std::string cid_key(const std::uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

inline void random_bytes(std::uint8_t* p, size_t n) { random::fill(std::span<std::uint8_t>(p, n)); }

inline ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

inline sockaddr_in make_sockaddr(in_addr ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ip;
  sa.sin_port = htons(port);
  return sa;
}

inline records::SocketAddress to_socket_address(const sockaddr_in& sa) {
  std::array<std::uint8_t, 4> ip;
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return records::SocketAddress::v4(ip, ntohs(sa.sin_port));
}

inline std::exception_ptr error_ptr(const Error& e) { return std::make_exception_ptr(e); }

class EndpointCore;
class ConnCore;

// ---------------------------------------------------------------------------
// Stream state. Touched on the endpoint's strand only.

class StreamCore {
 public:
  explicit StreamCore(std::int64_t sid) : id(sid) {}

  std::int64_t id;

  // Receiving side.
  std::vector<std::uint8_t> rbuf;
  size_t rhead = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> recv_reset;
  struct ReadOp {
    std::uint8_t* dst;
    size_t len;
    size_t got;
    bool exact;
    Completion<std::exception_ptr, size_t> done;
    ngtcp2_tstamp deadline = UINT64_MAX;  // fails with a time-out after it
  };
  std::optional<ReadOp> read_op;

  // Sending side: queued chunks, from the first unacknowledged byte on.
  std::deque<std::string> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t queued = 0;       // bytes ever queued
  std::uint64_t sent = 0;         // bytes handed to ngtcp2
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> send_stopped;  // peer's STOP_SENDING code
  bool send_reset = false;                    // we reset it
  struct WriteOp {
    std::uint64_t target;
    Completion<std::exception_ptr> done;
  };
  std::optional<WriteOp> write_op;
  bool in_sendq = false;

  bool closed = false;    // ngtcp2 has closed the stream
  bool released = false;  // the application dropped it
  // Received bytes still counted against the connection's bound (incoming
  // connections), and whether the stream was stopped for holding too much.
  size_t held = 0;
  bool stopped = false;

  size_t buffered() const { return rbuf.size() - rhead; }

  bool send_pending() const {
    if (closed || send_reset || send_stopped) return false;
    return sent < queued || (fin_queued && !fin_sent);
  }

  // The unsent bytes as vectors; `all` tells whether they cover everything.
  size_t unsent_vecs(ngtcp2_vec* v, size_t max, bool& all) const {
    size_t n = 0;
    std::uint64_t off = chunks_base;
    all = true;
    for (const auto& c : chunks) {
      std::uint64_t end = off + c.size();
      if (end > sent) {
        if (n == max) {
          all = false;
          break;
        }
        size_t start = sent > off ? static_cast<size_t>(sent - off) : 0;
        v[n].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(c.data())) + start;
        v[n].len = c.size() - start;
        ++n;
      }
      off = end;
    }
    return n;
  }

  void on_acked(std::uint64_t upto) {
    while (!chunks.empty() && chunks_base + chunks.front().size() <= upto) {
      chunks_base += chunks.front().size();
      chunks.pop_front();
    }
  }

  void drop_everything() {
    read_op.reset();
    write_op.reset();
    chunks.clear();
    rbuf.clear();
    rhead = 0;
  }
};

// ---------------------------------------------------------------------------
// Connection state.

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  ConnCore(EndpointCore& ep, bool server);
  ~ConnCore();

  void init_client(const sockaddr_in& remote, in_addr local, std::string server_name);
  // `odcid`: the client's first destination id when its Initial came back
  // with a valid Retry token (nullptr otherwise).
  void init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const sockaddr_in& remote,
                   in_addr local);

  void on_packet(const std::uint8_t* data, size_t len, const sockaddr_in& remote, in_addr local,
                 ngtcp2_tstamp ts);
  void write();
  // Writes once the operations already queued on the strand have run, so
  // that what they queue leaves together (one packet for a request's data
  // and its FIN, several streams' frames in one packet).
  void schedule_write();
  void close_local(std::uint64_t code, const char* why);
  void drop_everything();
  void remove();
  // Never registered (the endpoint closed first): fail what waits.
  void abandon(const char* why) {
    set_error(Error(why));
    state = State::closed;
    fail_all();
  }

  // Application operations (on the strand).
  void start_read(const std::shared_ptr<StreamCore>& s, std::uint8_t* dst, size_t len, bool exact,
                  ngtcp2_tstamp deadline, Completion<std::exception_ptr, size_t> done);
  void start_write(const std::shared_ptr<StreamCore>& s, std::string data, bool fin,
                   Completion<std::exception_ptr> done);
  void start_finish(const std::shared_ptr<StreamCore>& s, Completion<std::exception_ptr> done);
  void reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void release_stream(const std::shared_ptr<StreamCore>& s);
  void start_open(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done);
  void start_accept(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done);
  void start_handshake_wait(Completion<std::exception_ptr> done);

  bool alive() const { return state == State::handshaking || state == State::open; }
  // Closed but kept for a while, so that late packets are recognised.
  bool lingering() const { return state == State::closing || state == State::draining; }
  // What admission sees of the connection.
  admission::Place place() const;
  // Lets an incoming connection go to make room for another: at once,
  // without a word to a peer still in its handshake (answering would only
  // feed a flood); a peer that completed it is told with a CONNECTION_CLOSE.
  void give_way(const char* why);
  // The peer logged in: no more login deadline, its full stream limit, and
  // a larger bound on the request bytes it may make us hold.
  void log_in();
  // Every method that touches `conn` runs on the endpoint's strand.
  void assert_on_strand() const;
  Error current_error() const { return error ? *error : Error("connection closed"); }

  // ngtcp2 callbacks (thin trampolines below call these).
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data,
                          size_t len, StreamCore* s);
  int on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len, StreamCore* s);
  int on_stream_open(std::int64_t sid);
  int on_stream_close(std::int64_t sid, StreamCore* s);
  int on_stream_reset(std::int64_t sid, std::uint64_t code, StreamCore* s);
  int on_stream_stop_sending(std::int64_t sid, std::uint64_t code, StreamCore* s);
  int on_extend_max_stream_data(std::int64_t sid, StreamCore* s);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);

  // Request bytes held for the peer: counted as they arrive, given back
  // when the stream is released, stopped or reset, or the connection ends.
  size_t held_limit() const;
  // Stops the newest holding stream; false when none holds anything.
  bool stop_newest_holder();

  EndpointCore& ep;
  const bool server;
  std::uint64_t seq = 0;  // order of arrival in the endpoint's table
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<TlsSession> tls;
  sockaddr_in remote{};
  sockaddr_in local{};
  State state = State::handshaking;
  std::optional<Error> error;
  std::optional<std::string> callback_error;
  bool handshake_done = false;
  // The remote address is proved: the handshake completed, or the first
  // Initial carried our Retry token.
  bool address_proved = false;
  // The application accepted a login request of the peer (incoming).
  bool logged_in = false;
  // When an incoming connection that has not logged in is closed.
  ngtcp2_tstamp login_deadline = UINT64_MAX;
  // Peer streams that closed before the login: their credit comes with it.
  std::uint64_t streams_closed_before_login = 0;
  // Bytes held for the peer's requests, and the streams that hold them
  // (by id: the newest last).
  size_t held = 0;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> holders;
  bool open_credit = false;  // the peer granted more streams: retry opens
  bool dirty = false;

  std::vector<Completion<std::exception_ptr>> handshake_waiters;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  struct StreamWaiter {
    std::shared_ptr<ConnRef> ref;
    Completion<std::exception_ptr, Stream> done;
  };
  std::deque<StreamWaiter> accept_waiters;
  std::deque<StreamWaiter> open_waiters;
  std::deque<std::shared_ptr<StreamCore>> sendq;
  std::vector<std::string> cids;

  asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  int immediate_expiries = 0;
  std::vector<std::uint8_t> close_pkt;
  int close_resends = 0;
  size_t deadline_reads = 0;  // reads with a deadline (at least)

 private:
  ngtcp2_path path_for(const sockaddr_in& remote, in_addr local_ip, sockaddr_in& ls, sockaddr_in& rs);
  void set_error(Error e);
  void fail(int liberr);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void enter_draining();
  void arm_close_timer();
  void fail_all();
  void update_timer();
  void on_timer(std::uint64_t gen);
  void give_credit(std::int64_t sid, size_t n);
  // Drops what the stream has received and not been read, and gives its
  // connection-level credit back (its stream will never be read again).
  void discard_unread(StreamCore& s);
  void peer_stopped(StreamCore& s);
  void hold(StreamCore& s, size_t n);
  void unhold(StreamCore& s);
  void unhold_all();
  void stop_holder(const std::shared_ptr<StreamCore>& s);
  void try_complete_read(StreamCore& s);
  // Reads with a deadline share the connection's timer.
  ngtcp2_tstamp next_read_deadline();
  void expire_reads(ngtcp2_tstamp ts);
  void check_write_done(StreamCore& s);
  void enqueue_send(const std::shared_ptr<StreamCore>& s);
  void process_opens();
  Stream make_stream(const std::shared_ptr<ConnRef>& ref, std::shared_ptr<StreamCore> s);
};

// ---------------------------------------------------------------------------
// Endpoint state.

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& ex, std::uint16_t port, TlsIdentity identity,
               EndpointTuning tuning)
      : strand(asio::make_strand(ex)),
        sock(ex, port),
        tls(std::move(identity)),
        tuning(tuning),
        rxbuf(kRxBufSize),
        txbuf(UdpSocket::kMaxBatchBytes + 2048) {
    random::fill(retry_secret);
  }

  void start();
  void on_readable();
  void handle_datagram(const std::uint8_t* data, size_t len, const DatagramInfo& info,
                       ngtcp2_tstamp ts);
  void flush_dirty();
  void mark_dirty(ConnCore& c);
  // flush_dirty() as a handler of its own on the strand, posted once.
  void schedule_flush();
  // Sends a batch for `c`; false when the socket is full (the batch is kept
  // and sent first once writable).
  bool send(const sockaddr_in& remote, in_addr local, const std::uint8_t* data, size_t len,
            size_t segment);
  void register_cid(const std::string& key, ConnCore* c) { by_cid[key] = c; }
  void unregister_cid(const std::string& key, ConnCore* c) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  void add_conn(std::shared_ptr<ConnCore> c) {
    c->seq = ++arrivals;
    conns.emplace(c.get(), std::move(c));
    conn_count.store(conns.size());
  }
  void remove_conn(ConnCore* c);
  // Decides about an Initial for an unknown connection id: Retry, refuse,
  // or admit, perhaps in place of another connection (see admission.h).
  void accept_initial(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, size_t len,
                      const DatagramInfo& info, ngtcp2_tstamp ts);
  void deliver_incoming(Connection conn);
  // After a packet of `c` was read: keeps what the connection and the
  // endpoint hold within their bounds.
  void check_held(ConnCore& c);
  void close_now();
  void shutdown_now();  // the runtime is going away

  asio::strand<asio::any_io_executor> strand;
  UdpSocket sock;
  TlsIdentity tls;
  EndpointTuning tuning;
  HeldBounds bounds;
  std::atomic<bool> closed{false};
  std::atomic<size_t> conn_count{0};

  std::unordered_map<std::string, ConnCore*> by_cid;
  std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> conns;
  std::deque<Connection> incoming;
  std::deque<Completion<std::exception_ptr, Connection>> accept_waiters;
  std::vector<std::shared_ptr<ConnCore>> dirty;
  bool flush_posted = false;
  std::vector<std::uint8_t> rxbuf;
  std::vector<std::uint8_t> txbuf;
  // Key material of this endpoint's Retry tokens; never leaves the process.
  std::array<std::uint8_t, 32> retry_secret{};
  std::uint64_t arrivals = 0;
  size_t held = 0;  // request bytes held over all connections
  std::atomic<size_t> held_seen{0};  // the same, for tests on other threads

  bool send_blocked = false;
  std::vector<std::uint8_t> blocked_batch;
  sockaddr_in blocked_remote{};
  in_addr blocked_local{};
  size_t blocked_segment = 0;

 private:
  void wait_writable();
  void send_version_negotiation(const ngtcp2_version_cid& vc, const DatagramInfo& info);
  void send_retry(const ngtcp2_pkt_hd& hd, const DatagramInfo& info, ngtcp2_tstamp ts);
  admission::Limits limits() const {
    return {tuning.max_connections, tuning.retry_from, tuning.max_per_address,
            tuning.max_unproved_per_address};
  }
  // Scratch lists for the admission choices, kept to spare allocations.
  std::vector<admission::Place> places;
  std::vector<admission::Holding> holdings;
  std::vector<ConnCore*> listed;
};

// The user-level reference to a connection: the last one closes it.
struct ConnRef {
  ConnRef(std::shared_ptr<EndpointCore> e, std::shared_ptr<ConnCore> c)
      : ep(std::move(e)), core(std::move(c)) {}
  ~ConnRef() {
    asio::post(ep->strand, [ep = ep, core = core] {
      core->close_local(0, "connection closed locally");
    });
  }
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnCore> core;
};

}  // namespace kavri::net::detail
