/*
 * Runs QUIC with ngtcp2 over one UDP socket per endpoint, with a TLS session per connection.
 * EndpointCore reads datagrams and routes each by destination connection id to its ConnCore, or
 * builds a server ConnCore from a new Initial. After each receive batch it lets every connection
 * that got packets write once. ConnCore wraps one ngtcp2_conn: its callbacks fill StreamCore
 * buffers and return credit, its write loop packs queued stream chunks into GSO batches, and a
 * generation-checked timer drives expiries and the close wait. The public handles post their work
 * to the endpoint's strand and wait on Completions; ConnRef closes a connection when its last
 * holder goes.
 */
#include "engine/net/quic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <asio/bind_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/net/completion.h"
#include "engine/net/tls_session.h"
#include "engine/net/udp_socket.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/random.h"

namespace kavri::net {
namespace detail {
namespace {

// Length of the source ids this endpoint picks. handle_datagram decodes short-header packets with
// it, because their destination id carries no length of its own.
constexpr size_t kScidLen = 16;
constexpr size_t kClientDcidLen = 18;
// Per-stream receive window, used both as the initial stream limit offered to the peer and as
// ngtcp2's cap for growing it. Credit is only returned as readers take bytes, so this also bounds
// what one stream's rbuf holds unread.
constexpr std::uint64_t kStreamWindow = 1'250'000;
// Initial connection-wide receive limit; kMaxConnWindow is the most ngtcp2 may grow it to.
constexpr std::uint64_t kConnWindow = 16ull << 20;
constexpr std::uint64_t kMaxConnWindow = 64ull << 20;
// How many bidirectional streams the peer may have open at once; on_stream_close grants one more
// for each peer stream that closes.
constexpr std::uint64_t kMaxPeerBidiStreams = 100;
// Limits on new incoming connections: handle_datagram ignores a fresh Initial once the endpoint
// holds kMaxConnections, or has kMaxPendingAccept connections not yet taken by accept().
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMaxPendingAccept = 128;
// One receive buffer, large enough for a GRO train that on_readable splits into packets.
constexpr size_t kRxBufSize = 65536;
// Datagrams (each possibly a GRO train of up to ~44 packets) read before
// the connections write: small enough that ACKs and credit leave promptly
// (a larger batch inflated the RTT seen by the sender and halved throughput).
constexpr int kRecvBatch = 4;
// Most CONNECTION_CLOSE repeats sent while closing, one per packet received from the peer.
constexpr int kMaxCloseResends = 8;

// Nanoseconds since the steady clock's epoch. to_time_point maps the same value back, so ngtcp2
// expiries can arm an asio steady_timer directly.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

// Raw id bytes used as a map key; std::string keeps any zero bytes among them.
std::string cid_key(const std::uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

void random_bytes(std::uint8_t* p, size_t n) { random::fill(std::span<std::uint8_t>(p, n)); }

ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

sockaddr_in make_sockaddr(in_addr ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ip;
  sa.sin_port = htons(port);
  return sa;
}

records::SocketAddress to_socket_address(const sockaddr_in& sa) {
  std::array<std::uint8_t, 4> ip;
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return records::SocketAddress::v4(ip, ntohs(sa.sin_port));
}

// The local address the system would use to reach `remote`: connecting a
// UDP socket sends nothing.
in_addr route_source(const sockaddr_in& remote) {
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  // Any failure leaves the wildcard address, so the socket picks the source itself.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return any;
  in_addr out = any;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) out = sa.sin_addr;
  }
  ::close(fd);
  return out;
}

// Accepts an IPv4 or IPv6 literal. Otherwise it accepts a name of at most 253 characters made of
// dot-separated labels, each 1 to 63 letters, digits, '-' or '_'. Examples: "node." passes because
// a trailing dot may end the name; "a..b" and "." fail on an empty label; "a b" fails on the
// space.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  unsigned char buf[16];
  std::string s(name);
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return true;
  }
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0 || name.back() == '.';
}

// Completions carry errors as exception_ptr; this wraps a kavri::Error for them.
std::exception_ptr error_ptr(const Error& e) { return std::make_exception_ptr(e); }

}  // namespace

class EndpointCore;
class ConnCore;

// ---------------------------------------------------------------------------
// Stream state. Touched on the endpoint's strand only.

class StreamCore {
 public:
  // One stream's buffers and pending operations, shared by its Stream handle and the connection's
  // streams map. ngtcp2 holds the raw pointer as stream user data, so a shared owner must keep it
  // alive while callbacks can arrive.
  explicit StreamCore(std::int64_t sid) : id(sid) {}

  std::int64_t id;

  // Receiving side.
  std::vector<std::uint8_t> rbuf;
  // Bytes of rbuf already given to readers; buffered() is what remains. Data is appended at the
  // end and taken from rhead, which try_complete_read moves back to zero when it can.
  size_t rhead = 0;
  bool fin_received = false;
  // The peer's reset code. on_stream_close also stores 0 here so that a read left waiting fails
  // instead of hanging.
  std::optional<std::uint64_t> recv_reset;
  // An exact read waits for len bytes. Any other read ends as soon as at least one byte, or the
  // stream's end, is there.
  struct ReadOp {
    std::uint8_t* dst;
    size_t len;
    size_t got;
    bool exact;
    Completion<std::exception_ptr, size_t> done;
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
    // The value of queued after this write's chunk. The write completes once sent reaches it, that
    // is when ngtcp2 has taken the bytes, not when the peer acknowledges them.
    std::uint64_t target;
    Completion<std::exception_ptr> done;
  };
  std::optional<WriteOp> write_op;
  // Set while the stream sits in the connection's sendq, so it is queued at most once.
  bool in_sendq = false;

  bool closed = false;    // ngtcp2 has closed the stream
  bool released = false;  // the application dropped it

  size_t buffered() const { return rbuf.size() - rhead; }

  // Nothing more is sent once ngtcp2 closed the stream, or once either side stopped the sending
  // direction.
  bool send_pending() const {
    if (closed || send_reset || send_stopped) return false;
    return sent < queued || (fin_queued && !fin_sent);
  }

  // The unsent bytes as vectors; `all` tells whether they cover everything.
  size_t unsent_vecs(ngtcp2_vec* v, size_t max, bool& all) const {
    // Walks the chunks from chunks_base, skipping those wholly sent and starting a partly sent one
    // at sent - off. Example: chunks of 10 and 20 bytes at base 100 with sent = 105 give the last
    // 5 bytes of the first chunk and all 20 of the second. The vectors point into the chunks,
    // which stay queued until acknowledged.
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

  // upto is the end of an acknowledged range. Only chunks ending at or before it are dropped, so a
  // partly acknowledged chunk stays and chunks_base keeps the offset of the first one left.
  void on_acked(std::uint64_t upto) {
    while (!chunks.empty() && chunks_base + chunks.front().size() <= upto) {
      chunks_base += chunks.front().size();
      chunks.pop_front();
    }
  }

  // Destroys pending completions without calling them and frees the buffers, for the runtime's
  // shutdown.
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
  // handshaking and open are alive. closing means our CONNECTION_CLOSE went out and draining means
  // the peer closed; both become closed when the close timer fires. remove() and abandon() also
  // set closed.
  enum class State { handshaking, open, closing, draining, closed };

  ConnCore(EndpointCore& ep, bool server);
  ~ConnCore();

  void init_client(const sockaddr_in& remote, in_addr local, std::string server_name);
  void init_server(const ngtcp2_pkt_hd& hd, const sockaddr_in& remote, in_addr local);

  void on_packet(const std::uint8_t* data, size_t len, const sockaddr_in& remote, in_addr local,
                 ngtcp2_tstamp ts);
  void write();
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
                  Completion<std::exception_ptr, size_t> done);
  void start_write(const std::shared_ptr<StreamCore>& s, std::string data,
                   Completion<std::exception_ptr> done);
  void start_finish(const std::shared_ptr<StreamCore>& s, Completion<std::exception_ptr> done);
  void reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code);
  void release_stream(const std::shared_ptr<StreamCore>& s);
  void start_open(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done);
  void start_accept(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done);
  void start_handshake_wait(Completion<std::exception_ptr> done);

  bool alive() const { return state == State::handshaking || state == State::open; }
  // Every method that touches `conn` runs on the endpoint's strand.
  void assert_on_strand() const;
  // The first recorded error, or a generic one when none was set.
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

  EndpointCore& ep;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<TlsSession> tls;
  sockaddr_in remote{};
  sockaddr_in local{};
  State state = State::handshaking;
  std::optional<Error> error;
  // Reason given by a callback that returned NGTCP2_ERR_CALLBACK_FAILURE; fail() reports it
  // instead of ngtcp2's generic text.
  std::optional<std::string> callback_error;
  bool handshake_done = false;
  bool open_credit = false;  // the peer granted more streams: retry opens
  bool dirty = false;

  std::vector<Completion<std::exception_ptr>> handshake_waiters;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  // Streams the peer opened that no accept_bi() has taken yet.
  std::deque<std::shared_ptr<StreamCore>> incoming;
  struct StreamWaiter {
    std::shared_ptr<ConnRef> ref;
    Completion<std::exception_ptr, Stream> done;
  };
  std::deque<StreamWaiter> accept_waiters;
  std::deque<StreamWaiter> open_waiters;
  // Streams with bytes or a FIN to send, served front first by write().
  std::deque<std::shared_ptr<StreamCore>> sendq;
  // Keys this connection registered in the endpoint's by_cid, so remove() can unregister each one.
  std::vector<std::string> cids;

  asio::steady_timer timer;
  // Expiry the timer is armed for, or UINT64_MAX when none; update_timer only rearms for an
  // earlier one.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  // Bumped whenever the timer is rearmed or abandoned. A wake-up carrying an older value does
  // nothing, which covers both cancelled asio waits and posted immediate expiries.
  std::uint64_t timer_gen = 0;
  // Consecutive expiries that were already due and were handled by a post. After 8 in a row the
  // next one goes through the real timer, and that resets the count.
  int immediate_expiries = 0;
  // The CONNECTION_CLOSE packet, kept to be repeated while closing; close_resends counts the
  // repeats.
  std::vector<std::uint8_t> close_pkt;
  int close_resends = 0;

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
  void peer_stopped(StreamCore& s);
  void try_complete_read(StreamCore& s);
  void check_write_done(StreamCore& s);
  void enqueue_send(const std::shared_ptr<StreamCore>& s);
  void process_opens();
  Stream make_stream(const std::shared_ptr<ConnRef>& ref, std::shared_ptr<StreamCore> s);
};

// ---------------------------------------------------------------------------
// Endpoint state.

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // The strand serialises the work the handles post and the socket waits; txbuf holds the one send
  // batch ConnCore::write is building.
  EndpointCore(const asio::any_io_executor& ex, std::uint16_t port, TlsIdentity identity,
               EndpointTuning tuning)
      : strand(asio::make_strand(ex)),
        sock(ex, port),
        tls(std::move(identity)),
        tuning(tuning),
        rxbuf(kRxBufSize),
        txbuf(UdpSocket::kMaxBatchBytes + 2048) {}

  void start();
  void on_readable();
  void handle_datagram(const std::uint8_t* data, size_t len, const DatagramInfo& info,
                       ngtcp2_tstamp ts);
  void flush_dirty();
  void mark_dirty(ConnCore& c);
  // Sends a batch for `c`; false when the socket is full (the batch is kept
  // and sent first once writable).
  bool send(const sockaddr_in& remote, in_addr local, const std::uint8_t* data, size_t len,
            size_t segment);
  // A later registration of the same key replaces the earlier owner.
  void register_cid(const std::string& key, ConnCore* c) { by_cid[key] = c; }
  // Erases only while the key still maps to c, so a connection never removes another connection's
  // entry.
  void unregister_cid(const std::string& key, ConnCore* c) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  void add_conn(std::shared_ptr<ConnCore> c) {
    conns.emplace(c.get(), std::move(c));
    // Atomic, so connection_count_for_testing can read it from outside the strand.
    conn_count.store(conns.size());
  }
  void remove_conn(ConnCore* c);
  void deliver_incoming(Connection conn);
  void close_now();
  void shutdown_now();  // the runtime is going away

  asio::strand<asio::any_io_executor> strand;
  UdpSocket sock;
  TlsIdentity tls;
  EndpointTuning tuning;
  // Atomic, because connect() reads it on the caller's thread before posting.
  std::atomic<bool> closed{false};
  std::atomic<size_t> conn_count{0};

  std::unordered_map<std::string, ConnCore*> by_cid;
  std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> conns;
  // Incoming connections not yet taken by accept(). deliver_incoming hands a new one straight to
  // the oldest waiter when there is one.
  std::deque<Connection> incoming;
  std::deque<Completion<std::exception_ptr, Connection>> accept_waiters;
  // Connections that received packets in the current batch; flush_dirty lets each write once.
  std::vector<std::shared_ptr<ConnCore>> dirty;
  std::vector<std::uint8_t> rxbuf;
  std::vector<std::uint8_t> txbuf;

  // While set, send() refuses every batch and ConnCore::write returns early. The batch kept in
  // blocked_* is the one sent first once the socket becomes writable.
  bool send_blocked = false;
  std::vector<std::uint8_t> blocked_batch;
  sockaddr_in blocked_remote{};
  in_addr blocked_local{};
  size_t blocked_segment = 0;

 private:
  void wait_writable();
  void send_version_negotiation(const ngtcp2_version_cid& vc, const DatagramInfo& info);
};

// The user-level reference to a connection: the last one closes it.
struct ConnRef {
  ConnRef(std::shared_ptr<EndpointCore> e, std::shared_ptr<ConnCore> c)
      : ep(std::move(e)), core(std::move(c)) {}
  // Posts the close rather than closing here, since this may run off the strand. The lambda copies
  // both pointers, which keeps the endpoint and the core alive until close_local runs. Stream
  // handles hold a ConnRef too, so the connection closes only after its last Connection and Stream
  // are gone.
  ~ConnRef() {
    asio::post(ep->strand, [ep = ep, core = core] {
      core->close_local(0, "connection closed locally");
    });
  }
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnCore> core;
};

// Ties endpoints to their io_context: when the context is destroyed, the
// operations parked in the QUIC layer (suspended coroutines waiting for
// stream data, handshakes, accepts) are destroyed with the rest of its work.
class QuicService : public asio::execution_context::service {
 public:
  using key_type = QuicService;
  static inline asio::execution_context::id id;
  explicit QuicService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Expired entries are pruned on each add, so the list tracks only live endpoints.
  void add(const std::shared_ptr<EndpointCore>& ep) {
    std::lock_guard lock(mu_);
    std::erase_if(eps_, [](const auto& w) { return w.expired(); });
    eps_.push_back(ep);
  }

 private:
  // Takes the list under the lock and calls shutdown_now outside it; endpoints already destroyed
  // are skipped.
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> eps;
    {
      std::lock_guard lock(mu_);
      eps.swap(eps_);
    }
    for (auto& w : eps) {
      if (auto ep = w.lock()) ep->shutdown_now();
    }
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<EndpointCore>> eps_;
};

// ---------------------------------------------------------------------------
// ngtcp2 callback trampolines.

namespace {

// user_data is the ConnCore passed as `this` when the ngtcp2 connection was created. sud is the
// StreamCore set with ngtcp2_conn_set_stream_user_data, or null when none was set.
ConnCore* cc(void* user_data) { return static_cast<ConnCore*>(user_data); }

// Lets the TLS layer reach the ngtcp2 connection through the crypto conn ref, whose user data is
// this ConnCore.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return cc(ud)->on_handshake_completed(); }

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, size_t len, void* ud, void* sud) {
  return cc(ud)->on_recv_stream_data(flags, sid, data, len, static_cast<StreamCore*>(sud));
}

int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud,
             void* sud) {
  return cc(ud)->on_acked(sid, offset, len, static_cast<StreamCore*>(sud));
}

int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) { return cc(ud)->on_stream_open(sid); }

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                    void* sud) {
  return cc(ud)->on_stream_close(sid, static_cast<StreamCore*>(sud));
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud,
                    void* sud) {
  return cc(ud)->on_stream_reset(sid, code, static_cast<StreamCore*>(sud));
}

int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud,
                           void* sud) {
  return cc(ud)->on_stream_stop_sending(sid, code, static_cast<StreamCore*>(sud));
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void* sud) {
  return cc(ud)->on_extend_max_stream_data(sid, static_cast<StreamCore*>(sud));
}

// Only records that more streams may be opened; the next write() retries the queued opens.
int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  cc(ud)->open_credit = true;
  return 0;
}

void cb_rand(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t len, void* ud) {
  return cc(ud)->on_new_cid(cid, token, len);
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return cc(ud)->on_remove_cid(cid);
}

// A server handles the client's Initial; a client sends its own Initial and handles Retry. The
// crypto and stream callbacks are shared by both sides.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// Both sides use the same limits: stream and connection windows from the constants above, no
// unidirectional streams, and the tuning's idle time-out as both the idle limit and the handshake
// limit. Example: an idle_timeout of 30 s gives 30,000,000,000 ns for both.
void make_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const EndpointTuning& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kStreamWindow;
  auto idle = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.idle_timeout).count());
  // The idle time-out also bounds the handshake.
  s.handshake_timeout = idle;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxPeerBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = idle;
}

// Describes the peer's CONNECTION_CLOSE in one of three ways. An application close shows its code.
// A transport code in NGTCP2_CRYPTO_ERROR's block of 256 shows a TLS alert, taken from the low
// byte (0x128 gives alert 40). Any other transport code is shown in hex. A non-empty reason is
// appended.
std::string remote_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string out;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    out = fmt::format("connection closed by peer: application error {}", cc.error_code);
  } else if ((cc.error_code & ~0xffull) == NGTCP2_CRYPTO_ERROR) {
    auto alert = static_cast<std::uint8_t>(cc.error_code & 0xff);
    out = fmt::format("connection closed by peer: TLS alert {} ({})", alert, tls_alert_name(alert));
  } else {
    out = fmt::format("connection closed by peer: transport error {:#x}", cc.error_code);
  }
  if (!reason.empty()) out += fmt::format(" ({})", debug_str(reason));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(EndpointCore& e, bool is_server) : ep(e), server(is_server), timer(e.strand) {}

void ConnCore::assert_on_strand() const { assert(ep.strand.running_in_this_thread()); }

// The ngtcp2 connection is deleted before the TLS session it was given as native handle.
ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  tls.reset();
}

// ngtcp2_path only points at addresses, so they are written into the caller's ls and rs, which
// must outlive its use. The local port is the socket's; the local IP is the packet's destination
// or the routed source.
ngtcp2_path ConnCore::path_for(const sockaddr_in& r, in_addr local_ip, sockaddr_in& ls,
                               sockaddr_in& rs) {
  ls = make_sockaddr(local_ip, ep.sock.local_port());
  rs = r;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ls);
  path.local.addrlen = sizeof ls;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&rs);
  path.remote.addrlen = sizeof rs;
  return path;
}

// The client picks a random 18-byte initial destination id and a 16-byte source id. Only the
// source id goes into cids, and connect() registers it later on the strand.
void ConnCore::init_client(const sockaddr_in& r, in_addr local_ip, std::string server_name) {
  ngtcp2_cid dcid = random_cid(kClientDcidLen);
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = path_for(r, local_ip, local, remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, ep.tuning);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw Error(ngtcp2_strerror(rv));
  tls = TlsSession::client(*ep.tls.client, std::move(server_name), get_conn, this);
  ngtcp2_conn_set_tls_native_handle(conn, tls->native_handle());
  cids.push_back(cid_key(scid.data, scid.datalen));
}

// Registers both the new source id and the client's original destination id, so the client's later
// packets, still addressed to the id it picked, reach this connection. original_dcid is echoed in
// the server's transport parameters.
void ConnCore::init_server(const ngtcp2_pkt_hd& hd, const sockaddr_in& r, in_addr local_ip) {
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = path_for(r, local_ip, local, remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, ep.tuning);
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw Error(ngtcp2_strerror(rv));
  tls = TlsSession::server(*ep.tls.server, get_conn, this);
  ngtcp2_conn_set_tls_native_handle(conn, tls->native_handle());
  cids.push_back(cid_key(scid.data, scid.datalen));
  cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
}

// The first error wins: later errors do not replace the reason reported to waiters.
void ConnCore::set_error(Error e) {
  if (!error) error = std::move(e);
}

// Feeds one packet to ngtcp2. On success the connection is only marked dirty: on_readable writes
// once after its whole batch, so replies to several packets leave together.
void ConnCore::on_packet(const std::uint8_t* data, size_t len, const sockaddr_in& r,
                         in_addr local_ip, ngtcp2_tstamp ts) {
  assert_on_strand();
  if (state == State::closing) {
    // The peer has not seen our CONNECTION_CLOSE yet: repeat it, a few times.
    if (!close_pkt.empty() && close_resends < kMaxCloseResends) {
      ++close_resends;
      ep.send(remote, local.sin_addr, close_pkt.data(), close_pkt.size(), 0);
    }
    return;
  }
  // Draining and closed connections ignore packets; a draining side sends nothing.
  if (!alive()) return;
  sockaddr_in ls, rs;
  ngtcp2_path path = path_for(r, local_ip, ls, rs);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  ep.mark_dirty(*this);
}

// Maps an ngtcp2 error to how the connection ends. A peer close (DRAINING) waits out the drain
// period silently. An idle or handshake time-out, or a dropped connection, is removed at once
// without a packet. Anything else sends our CONNECTION_CLOSE, carrying the TLS alert for a crypto
// failure and the library error otherwise.
void ConnCore::fail(int liberr) {
  if (!alive()) return;
  log::debug(log::kNet, "QUIC connection ({}) failed: {}", server ? "incoming" : "outgoing",
             ngtcp2_strerror(liberr));
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      set_error(Error(remote_close_text(conn)));
      enter_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_error(Error("timed out"));
      remove();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_error(Error("connection dropped"));
      remove();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    set_error(Error(fmt::format("TLS handshake failed: alert {} ({})", alert, tls_alert_name(alert))));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    // A callback failure, such as a missing ALPN agreement, reports the callback's own reason.
    if (callback_error) {
      set_error(Error(*callback_error));
    } else {
      set_error(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(liberr))));
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(ccerr);
}

// The state becomes closing before fail_all, so the completions it calls see a connection that is
// no longer alive. If no close packet could be written, the connection is removed at once instead
// of waiting for the close timer.
void ConnCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!alive()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[1500];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  state = State::closing;
  fail_all();
  if (n > 0) {
    close_pkt.assign(buf, buf + n);
    ep.send(remote, local.sin_addr, close_pkt.data(), close_pkt.size(), 0);
    arm_close_timer();
  } else {
    remove();
  }
}

// The peer closed: nothing more is sent, and the ids stay registered until the close timer removes
// the connection.
void ConnCore::enter_draining() {
  state = State::draining;
  fail_all();
  arm_close_timer();
}

void ConnCore::arm_close_timer() {
  // Keep the ids registered for three probe time-outs, so that late packets
  // are recognised instead of starting a new connection.
  ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(3 * pto));
  // A new generation retires any pending expiry wake-up; with no ngtcp2 connection the wait is
  // zero.
  timer_at = UINT64_MAX;
  auto gen = ++timer_gen;
  timer.expires_after(wait);
  timer.async_wait([w = weak_from_this(), gen](std::error_code) {
    if (auto self = w.lock()) self->on_timer(gen);
  });
}

// Closes with an application error code; a second call, or one on a connection already closing,
// does nothing.
void ConnCore::close_local(std::uint64_t code, const char* why) {
  assert_on_strand();
  if (!alive()) return;
  log::debug(log::kNet, "Closing QUIC connection ({}): {}", server ? "incoming" : "outgoing", why);
  set_error(Error(why));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  send_close(ccerr);
}

// Completes every waiter with the connection's error. Pending reads go through try_complete_read,
// so a read that buffered data can satisfy still succeeds; pending writes fail. Streams stay in
// the map until their handles release them.
void ConnCore::fail_all() {
  Error e = current_error();
  auto ep_ptr = error_ptr(e);
  for (auto& w : handshake_waiters) w(ep_ptr);
  handshake_waiters.clear();
  for (auto& w : accept_waiters) w.done(ep_ptr, Stream());
  accept_waiters.clear();
  for (auto& w : open_waiters) w.done(ep_ptr, Stream());
  open_waiters.clear();
  for (auto& [id, s] : streams) {
    try_complete_read(*s);
    if (s->write_op) {
      auto op = std::move(*s->write_op);
      s->write_op.reset();
      op.done(ep_ptr);
    }
  }
  // Unaccepted peer streams and the send queue are dropped; in_sendq is cleared so no stream stays
  // marked as queued.
  incoming.clear();
  for (auto& s : sendq) s->in_sendq = false;
  sendq.clear();
}

// Unlike fail_all, destroys the waiting completions without calling them, for the runtime's
// shutdown. The streams are moved out of the map before each is emptied.
void ConnCore::drop_everything() {
  handshake_waiters.clear();
  accept_waiters.clear();
  open_waiters.clear();
  incoming.clear();
  sendq.clear();
  auto ss = std::move(streams);
  streams.clear();
  for (auto& [id, s] : ss) s->drop_everything();
}

// The final step: marks the state closed, fails what still waits, stops the timer and unregisters
// every id. It then lets the endpoint drop its reference, after which nothing may touch *this.
void ConnCore::remove() {
  if (state == State::closed) return;
  state = State::closed;
  set_error(Error("connection closed"));
  fail_all();
  ++timer_gen;
  timer.cancel();
  for (const auto& k : cids) ep.unregister_cid(k, this);
  cids.clear();
  ep.remove_conn(this);  // may destroy *this when nobody else holds it
}

// Arms the timer for ngtcp2's next expiry only when it is earlier than the one armed; a later
// expiry is picked up by on_timer, which rechecks. Example: armed for 10 ms and the new expiry is
// 15 ms, so the arming is kept. At 10 ms on_timer finds 15 ms not yet due and rearms for it.
void ConnCore::update_timer() {
  if (!alive()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry >= timer_at) return;  // an earlier wake-up is already armed
  timer_at = expiry;
  auto gen = ++timer_gen;
  // At most 8 due expiries in a row are posted; the next one goes through the timer, and that
  // arming resets the count.
  if (expiry <= now_ts() && immediate_expiries < 8) {
    // Already due: handle it on the strand right away instead of a trip
    // through the reactor's timer.
    ++immediate_expiries;
    asio::post(ep.strand, [w = weak_from_this(), gen] {
      if (auto self = w.lock()) self->on_timer(gen);
    });
    return;
  }
  immediate_expiries = 0;
  timer.expires_at(to_time_point(expiry));
  timer.async_wait([w = weak_from_this(), gen](std::error_code) {
    if (auto self = w.lock()) self->on_timer(gen);
  });
}

// Ignores stale generations. A closing or draining connection is removed when its close timer
// fires. An open one hands the expiry to ngtcp2 (retransmissions, ACKs, idle time-out) and then
// writes what that produced.
void ConnCore::on_timer(std::uint64_t gen) {
  assert_on_strand();
  if (gen != timer_gen) return;
  timer_at = UINT64_MAX;
  if (state == State::closing || state == State::draining) {
    remove();
    return;
  }
  if (!alive()) return;
  ngtcp2_tstamp ts = now_ts();
  // Woke before the expiry, for instance because ngtcp2 moved it later after arming: wait again.
  if (ts < ngtcp2_conn_get_expiry(conn)) {
    update_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  write();
}

// Queues a stream only when it has something to send and is not queued already.
void ConnCore::enqueue_send(const std::shared_ptr<StreamCore>& s) {
  if (s->in_sendq || !s->send_pending()) return;
  s->in_sendq = true;
  sendq.push_back(s);
}

void ConnCore::check_write_done(StreamCore& s) {
  if (s.write_op && s.sent >= s.write_op->target) {
    auto op = std::move(*s.write_op);
    s.write_op.reset();
    op.done(nullptr);
  }
}

// Builds packets from queued stream data and ngtcp2's own frames into one buffer of equal-size
// segments, sending each batch with GSO. Pending opens are retried first, because their credit is
// only flagged by a callback.
void ConnCore::write() {
  assert_on_strand();
  if (!alive()) return;
  if (open_credit) {
    open_credit = false;
    process_opens();
  }
  if (ep.send_blocked) return;  // resumed once the socket is writable
  ngtcp2_tstamp ts = now_ts();
  // Packets per batch are bounded by the socket's segment and byte limits and by ngtcp2's send
  // quantum, and are at least 1. Example: 1200-byte packets and a quantum of 12000 allow 10 per
  // batch when the socket limits are higher.
  size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t max_pkts = std::min(UdpSocket::kMaxSegments, UdpSocket::kMaxBatchBytes / max_udp);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  max_pkts = std::max<size_t>(1, std::min(max_pkts, quantum / max_udp));
  std::uint8_t* buf = ep.txbuf.data();
  size_t off = 0, npkts = 0, gso = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  // Sends what is in the buffer and starts a new batch; false when the socket refused it.
  auto flush = [&]() -> bool {
    if (off == 0) return true;
    bool ok = ep.send(remote, local.sin_addr, buf, off, gso);
    off = 0;
    npkts = 0;
    return ok;
  };

  // Each pass asks ngtcp2 for one packet, offering data from the first stream in sendq that still
  // has something to send; streams with nothing left are dropped from the queue.
  for (;;) {
    StreamCore* s = nullptr;
    while (!sendq.empty()) {
      if (sendq.front()->send_pending()) {
        s = sendq.front().get();
        break;
      }
      sendq.front()->in_sendq = false;
      sendq.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    // MORE lets ngtcp2 pack several streams' frames into one packet. It answers
    // NGTCP2_ERR_WRITE_MORE when it took the data and room is left, and the loop then offers the
    // queue's front again into the same packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      bool all = false;
      vcnt = s->unsent_vecs(vec, 16, all);
      // The FIN only goes with the last unsent bytes; when more than 16 vectors remain, it waits
      // for a later packet.
      if (all && s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      sid = s->id;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_udp,
                                                    &ndatalen, flags, sid, vec, vcnt, ts);
    // ndatalen counts the stream bytes ngtcp2 took, even when it returned WRITE_MORE. The FIN
    // counts as sent once all queued bytes were taken with it.
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
      check_write_done(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked by the stream's flow control (extend_max_stream_data puts
        // it back) or no longer writable (the peer stopped it).
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) peer_stopped(*s);
        // s is sendq.front() here, so popping the front removes exactly this stream.
        sendq.front()->in_sendq = false;
        sendq.pop_front();
        continue;
      }
      // Any other error is fatal to the connection; the packets built so far still go out first.
      flush();
      fail(static_cast<int>(nwrite));
      return;
    }
    // Nothing more to send for now: no data, or the congestion or flow limits are reached.
    if (nwrite == 0) break;
    if (npkts > 0 && static_cast<size_t>(nwrite) > gso) {
      // Larger than the batch's segment size (rare: ngtcp2 pads packets to
      // a common size): send the batch, then start a new one with it.
      size_t len = static_cast<size_t>(nwrite);
      bool ok = ep.send(remote, local.sin_addr, buf, off, gso);
      std::memmove(buf, buf + off, len);
      off = len;
      npkts = 1;
      gso = len;
      if (!ok) break;  // the socket is full: this packet counts as lost
      continue;
    }
    // The first packet sets the batch's segment size. A shorter packet can only be the last
    // segment of a GSO batch, so the batch is sent with it. Example: segments of 1200 and then a
    // 900-byte packet, so the batch leaves with 900 as its last segment.
    if (npkts == 0) gso = static_cast<size_t>(nwrite);
    off += static_cast<size_t>(nwrite);
    ++npkts;
    if (npkts >= max_pkts || static_cast<size_t>(nwrite) < gso) {
      if (!flush()) break;
    }
  }
  flush();
  // No ngtcp2_conn_update_pkt_tx_time: ngtcp2's pacing would hold every
  // packet after the first of a burst for a timer wake-up (tens of
  // microseconds each here), which dominated small exchanges. Bursts stay
  // bounded by the congestion window and the send quantum.
  update_timer();
}

// Announces n more bytes of room on the stream and on the connection, for bytes consumed by a
// reader or discarded; ngtcp2 sends the new limits with a later write.
void ConnCore::give_credit(std::int64_t sid, size_t n) {
  if (n == 0 || !alive()) return;
  ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

// Moves buffered bytes into the pending read and gives their credit back, then decides. An exact
// read completes when full, and any other read with at least one byte. Otherwise a reset, the
// stream's end or a dead connection ends it; failing all of these, it keeps waiting.
void ConnCore::try_complete_read(StreamCore& s) {
  if (!s.read_op) return;
  auto& op = *s.read_op;
  size_t avail = s.buffered();
  if (avail > 0 && op.got < op.len) {
    size_t n = std::min(avail, op.len - op.got);
    std::memcpy(op.dst + op.got, s.rbuf.data() + s.rhead, n);
    s.rhead += n;
    op.got += n;
    // An emptied buffer restarts at zero. Otherwise, once more than 1 MiB and more than half of
    // rbuf was consumed, the consumed front is erased. Example: rbuf of 1.5 MiB with rhead at 1.2
    // MiB, so the 1.2 MiB are erased and 0.3 MiB remain with rhead at 0.
    if (s.rhead == s.rbuf.size()) {
      s.rbuf.clear();
      s.rhead = 0;
    } else if (s.rhead > (1u << 20) && s.rhead * 2 > s.rbuf.size()) {
      s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rhead));
      s.rhead = 0;
    }
    give_credit(s.id, n);
  }
  std::exception_ptr err;
  if (op.exact ? op.got == op.len : op.got > 0) {
    // complete
  } else if (s.recv_reset) {
    err = error_ptr(Error(fmt::format("stream reset by peer: error code {}", *s.recv_reset)));
  } else if (s.fin_received && s.buffered() == 0) {
    if (op.exact) err = error_ptr(Error("stream finished early"));  // else: end of stream, 0 bytes
  } else if (!alive()) {
    err = error_ptr(current_error());
  } else {
    return;  // wait for more
  }
  auto finished = std::move(*s.read_op);
  s.read_op.reset();
  // An error always reports 0 bytes, even when part of an exact read was filled.
  finished.done(err, err ? 0 : finished.got);
}

Stream ConnCore::make_stream(const std::shared_ptr<ConnRef>& ref, std::shared_ptr<StreamCore> s) {
  return Stream(ref, std::move(s));
}

// One read at a time per stream. It is tried at once against buffered data; otherwise it completes
// from on_recv_stream_data or when the stream or connection ends.
void ConnCore::start_read(const std::shared_ptr<StreamCore>& s, std::uint8_t* dst, size_t len,
                          bool exact, Completion<std::exception_ptr, size_t> done) {
  assert_on_strand();
  if (s->read_op) {
    done(error_ptr(Error("a read is already pending on this stream")), 0);
    return;
  }
  s->read_op = StreamCore::ReadOp{dst, len, 0, exact, std::move(done)};
  try_complete_read(*s);
  if (alive()) write();  // returned credit may need announcing
}

// Checks run from the connection down to the stream's state; an empty write succeeds without
// queuing. The data becomes one chunk whose end offset is the write's target, and write() tries to
// send it at once.
void ConnCore::start_write(const std::shared_ptr<StreamCore>& s, std::string data,
                           Completion<std::exception_ptr> done) {
  assert_on_strand();
  if (!alive()) return done(error_ptr(current_error()));
  if (s->send_stopped) return done(error_ptr(Error("stream stopped by peer")));
  if (s->send_reset || s->closed) return done(error_ptr(Error("stream was reset")));
  if (s->fin_queued) return done(error_ptr(Error("stream already finished")));
  if (s->write_op) return done(error_ptr(Error("a write is already pending on this stream")));
  if (data.empty()) return done(nullptr);
  s->queued += data.size();
  s->chunks.push_back(std::move(data));
  s->write_op = StreamCore::WriteOp{s->queued, std::move(done)};
  enqueue_send(s);
  write();
}

// Only queues the FIN: finishing succeeds before the FIN is sent, and a second finish succeeds
// too.
void ConnCore::start_finish(const std::shared_ptr<StreamCore>& s, Completion<std::exception_ptr> done) {
  assert_on_strand();
  if (s->fin_queued) return done(nullptr);
  if (s->send_stopped) {
    // A peer that has read its whole frame releases its receiving side
    // (STOP_SENDING) without waiting for our FIN. Everything we queued was
    // sent: nothing is lost, so finishing succeeds.
    if (s->sent >= s->queued) return done(nullptr);
    return done(error_ptr(Error("stream stopped by peer")));
  }
  if (!alive()) return done(error_ptr(current_error()));
  if (s->send_reset) return done(error_ptr(Error("stream was reset")));
  if (s->closed) return done(error_ptr(Error("stream already closed")));
  s->fin_queued = true;
  enqueue_send(s);
  write();
  done(nullptr);
}

// Nothing is reset when the FIN went out with all bytes and every chunk was acknowledged.
// Otherwise the sending side is shut with `code` and a pending write fails.
void ConnCore::reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  assert_on_strand();
  if (!alive() || s->closed || s->send_reset) return;
  if (s->fin_sent && s->sent == s->queued && s->chunks.empty()) return;  // all delivered
  s->send_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn, s->id, code);
  if (s->write_op) {
    auto op = std::move(*s->write_op);
    s->write_op.reset();
    op.done(error_ptr(Error("stream was reset")));
  }
  write();
}

// The handle was dropped, so pending completions are destroyed without being called. A sending
// side neither finished nor stopped is reset with code 0. Unread bytes are discarded with their
// credit returned, and an unfinished receiving side is stopped with code 0. The StreamCore stays
// in streams until ngtcp2 closes the stream.
void ConnCore::release_stream(const std::shared_ptr<StreamCore>& s) {
  assert_on_strand();
  if (s->released) return;
  s->released = true;
  s->read_op.reset();
  s->write_op.reset();
  if (!alive() || s->closed) {
    s->rbuf.clear();
    return;
  }
  if (!s->fin_queued && !s->send_reset && !s->send_stopped) {
    s->send_reset = true;
    ngtcp2_conn_shutdown_stream_write(conn, s->id, 0);
  }
  // Unread data is dropped, and its credit given back to the connection.
  size_t unread = s->buffered();
  s->rbuf.clear();
  s->rbuf.shrink_to_fit();
  s->rhead = 0;
  if (unread) ngtcp2_conn_extend_max_offset(conn, unread);
  if (!s->fin_received && !s->recv_reset) ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
  write();
}

// Queues the open behind earlier ones, so streams are handed out in the order they were requested.
void ConnCore::start_open(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done) {
  assert_on_strand();
  if (!alive()) return done(error_ptr(current_error()), Stream());
  open_waiters.push_back(StreamWaiter{std::move(ref), std::move(done)});
  process_opens();
  write();
}

// Opens streams for waiters in order. When the peer's stream limit is reached, the first waiter
// stays queued until cb_extend_max_local_streams_bidi sets open_credit and write() calls this
// again. Any other error fails only that waiter.
void ConnCore::process_opens() {
  while (!open_waiters.empty() && alive()) {
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // wait for more credit
    auto w = std::move(open_waiters.front());
    open_waiters.pop_front();
    if (rv != 0) {
      w.done(error_ptr(Error(ngtcp2_strerror(rv))), Stream());
      continue;
    }
    auto s = std::make_shared<StreamCore>(sid);
    ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
    streams.emplace(sid, s);
    w.done(nullptr, make_stream(w.ref, s));
  }
}

// fail_all clears incoming, so on a dead connection this reaches the error branch.
void ConnCore::start_accept(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done) {
  assert_on_strand();
  if (!incoming.empty()) {
    auto s = std::move(incoming.front());
    incoming.pop_front();
    return done(nullptr, make_stream(ref, std::move(s)));
  }
  if (!alive()) return done(error_ptr(current_error()), Stream());
  accept_waiters.push_back(StreamWaiter{std::move(ref), std::move(done)});
}

// Waiters are completed by on_handshake_completed or, on failure, by fail_all.
void ConnCore::start_handshake_wait(Completion<std::exception_ptr> done) {
  assert_on_strand();
  if (handshake_done && alive()) return done(nullptr);
  if (!alive()) return done(error_ptr(current_error()));
  handshake_waiters.push_back(std::move(done));
}

// A handshake without the agreed ALPN fails through NGTCP2_ERR_CALLBACK_FAILURE;
// ngtcp2_conn_read_pkt then returns an error, and fail() reports callback_error.
int ConnCore::on_handshake_completed() {
  if (!tls->alpn_agreed()) {
    callback_error = fmt::format("peer did not agree on the application protocol {}",
                                 debug_str(kAlpn));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  handshake_done = true;
  state = State::open;
  for (auto& w : handshake_waiters) w(nullptr);
  handshake_waiters.clear();
  return 0;
}

// Without stream user data the stream is looked up in the map. Data for an unknown, released or
// reset stream is discarded with its credit returned, so the connection window does not shrink for
// good.
int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data,
                                  size_t len, StreamCore* s) {
  if (s == nullptr) {
    auto it = streams.find(sid);
    if (it == streams.end()) {
      give_credit(sid, len);
      return 0;
    }
    s = it->second.get();
  }
  if (s->released || s->recv_reset) {
    give_credit(sid, len);
  } else {
    // Straight into a waiting reader's buffer when nothing is queued before.
    if (s->read_op && s->buffered() == 0 && len > 0) {
      auto& op = *s->read_op;
      size_t n = std::min(len, op.len - op.got);
      std::memcpy(op.dst + op.got, data, n);
      op.got += n;
      // Bytes copied straight to the reader are credited at once; buffered bytes are credited only
      // when a read takes them.
      give_credit(sid, n);
      data += n;
      len -= n;
    }
    if (len > 0) s->rbuf.insert(s->rbuf.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  try_complete_read(*s);
  return 0;
}

int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t len, StreamCore* s) {
  if (s) s->on_acked(offset + len);
  return 0;
}

// Handles only peer-opened bidirectional streams; local ones are created by process_opens. A new
// stream goes to the oldest accept_bi() waiter, or waits in incoming.
int ConnCore::on_stream_open(std::int64_t sid) {
  if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn, sid)) return 0;
  auto s = std::make_shared<StreamCore>(sid);
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  streams.emplace(sid, s);
  if (!accept_waiters.empty()) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w.done(nullptr, make_stream(w.ref, std::move(s)));
  } else {
    incoming.push_back(std::move(s));
  }
  return 0;
}

// Drops the map's reference (keep holds it to the end of the call) and ends the stream's state. A
// read still waiting without FIN or reset gets reset code 0, so it fails. Each closed peer stream
// grants the peer one more.
int ConnCore::on_stream_close(std::int64_t sid, StreamCore* s) {
  std::shared_ptr<StreamCore> keep;
  auto it = streams.find(sid);
  if (it != streams.end()) {
    keep = std::move(it->second);
    streams.erase(it);
  }
  if (s) {
    // Closed with our sending side neither finished nor reset by us: the
    // peer stopped it.
    if (!s->fin_sent && !s->send_reset) peer_stopped(*s);
    s->closed = true;
    s->chunks.clear();
    if (s->read_op && !s->fin_received && !s->recv_reset) s->recv_reset = 0;
    try_complete_read(*s);
  }
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

// Records the code, discards the buffered bytes with their credit returned, and ends a waiting
// read.
int ConnCore::on_stream_reset(std::int64_t, std::uint64_t code, StreamCore* s) {
  if (!s) return 0;
  s->recv_reset = code;
  // What was buffered will never be read: hand its credit back.
  size_t unread = s->buffered();
  s->rbuf.clear();
  s->rhead = 0;
  if (unread) ngtcp2_conn_extend_max_offset(conn, unread);
  try_complete_read(*s);
  return 0;
}

int ConnCore::on_stream_stop_sending(std::int64_t, std::uint64_t, StreamCore*) {
  // Reports our own shutdown_stream_read; nothing to do. (ngtcp2 0.12 has
  // no callback for the peer's STOP_SENDING: it resets the sending side by
  // itself, which we learn from writes (STREAM_SHUT_WR) or stream_close.)
  return 0;
}

// The peer's code is not known here, so 0 is stored. A pending write whose bytes were all handed
// to ngtcp2 still succeeds.
void ConnCore::peer_stopped(StreamCore& s) {
  if (s.send_reset || s.send_stopped) return;
  s.send_stopped = 0;
  if (s.write_op) {
    bool ok = s.sent >= s.write_op->target;
    auto op = std::move(*s.write_op);
    s.write_op.reset();
    op.done(ok ? nullptr : error_ptr(Error("stream stopped by peer")));
  }
}

// The stream got flow-control credit: put it back in sendq, from which write() dropped it when it
// was blocked.
int ConnCore::on_extend_max_stream_data(std::int64_t sid, StreamCore* s) {
  if (!s) return 0;
  auto it = streams.find(sid);
  if (it != streams.end()) enqueue_send(it->second);
  return 0;
}

// ngtcp2 asks for a new id of `len` bytes and its stateless reset token. Both are random, and the
// id is registered so packets carrying it reach this connection.
int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, size_t len) {
  cid->datalen = len;
  random_bytes(cid->data, len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, len);
  cids.push_back(key);
  ep.register_cid(key, this);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  ep.unregister_cid(key, this);
  std::erase(cids, key);
  return 0;
}

// ---------------------------------------------------------------------------
// EndpointCore

void EndpointCore::start() {
  // Waits until the socket is readable, handles a batch and waits again; an error, such as the
  // socket being closed, or a closed endpoint stops the loop. self keeps the endpoint alive across
  // each wait.
  sock.asio_socket().async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed) return;
        self->on_readable();
        self->start();
      }));
}

// Reads at most kRecvBatch datagrams, then lets the connections that got packets write once. A GRO
// train is split at info.segment: 3000 bytes with a segment of 1200 become packets of 1200, 1200
// and 600.
void EndpointCore::on_readable() {
  assert(strand.running_in_this_thread());
  for (int i = 0; i < kRecvBatch; ++i) {
    DatagramInfo info;
    long n = sock.receive(rxbuf.data(), rxbuf.size(), info);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // e.g. an ICMP error reported on the socket
    }
    ngtcp2_tstamp ts = now_ts();
    size_t total = static_cast<size_t>(n);
    size_t seg = info.segment ? info.segment : total;
    for (size_t off = 0; off < total; off += seg) {
      handle_datagram(rxbuf.data() + off, std::min(seg, total - off), info, ts);
    }
  }
  flush_dirty();
}

// The list holds shared pointers, so a connection removed during the batch lives until its write.
void EndpointCore::mark_dirty(ConnCore& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty.push_back(c.shared_from_this());
}

// The list is taken first, so connections marked during these writes go into a fresh one.
void EndpointCore::flush_dirty() {
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& c : list) {
    c->dirty = false;
    c->write();
  }
}

// Decodes the version and destination id, reading short headers with kScidLen-byte ids.
// Unsupported versions get a Version Negotiation, and known ids go to their connection. Anything
// else may start a new incoming connection unless the endpoint is closed or full.
void EndpointCore::handle_datagram(const std::uint8_t* data, size_t len, const DatagramInfo& info,
                                   ngtcp2_tstamp ts) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, info);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // The connection may remove itself while reading: keep it alive.
    auto keep = it->second->shared_from_this();
    keep->on_packet(data, len, info.remote, info.local, ts);
    return;
  }
  if (closed) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects packets that cannot start a connection.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  size_t pending = incoming.size();
  if (conns.size() >= kMaxConnections || pending >= kMaxPendingAccept) return;
  auto c = std::make_shared<ConnCore>(*this, true);
  try {
    c->init_server(hd, info.remote, info.local);
  } catch (const Error& e) {
    log::debug(log::kNet, "Dropping incoming connection: {}", e.message());
    return;
  }
  for (const auto& k : c->cids) register_cid(k, c.get());
  add_conn(c);
  // The ConnRef exists before the first packet, and the Connection goes to accept() at once, while
  // its handshake is still running; Connection::handshake() waits for that.
  auto ref = std::make_shared<ConnRef>(shared_from_this(), c);
  c->on_packet(data, len, info.remote, info.local, ts);
  deliver_incoming(Connection(std::move(ref)));
}

void EndpointCore::deliver_incoming(Connection conn) {
  if (!accept_waiters.empty()) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w(nullptr, std::move(conn));
    return;
  }
  incoming.push_back(std::move(conn));
}

// Answers with the one supported version. The reply goes to the client's source id and carries the
// client's destination id as its source, with a random unused byte.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const DatagramInfo& info) {
  std::uint8_t buf[256];
  std::uint8_t unused;
  random_bytes(&unused, 1);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(info.remote, info.local, buf, static_cast<size_t>(n), 0);
}

// Returns true when the batch left, or when it failed for a reason other than a full socket, which
// counts as loss. A full socket keeps a copy of the batch, waits for writability and returns
// false; while blocked, every other batch is refused.
bool EndpointCore::send(const sockaddr_in& r, in_addr local_ip, const std::uint8_t* data,
                        size_t len, size_t segment) {
  if (len == 0) return true;
  if (send_blocked) return false;
  int e = sock.send(r, local_ip, data, len, segment);
  if (e == EAGAIN || e == EWOULDBLOCK) {
    send_blocked = true;
    blocked_batch.assign(data, data + len);
    blocked_remote = r;
    blocked_local = local_ip;
    blocked_segment = segment;
    wait_writable();
    return false;
  }
  // Other errors (no route, ...) are packet loss; QUIC recovers or times out.
  return true;
}

// On writability the kept batch is sent first; if it blocks again, send() starts a new wait. Then
// every connection writes, since each one returned early while the socket was blocked.
void EndpointCore::wait_writable() {
  sock.asio_socket().async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed) return;
        self->send_blocked = false;
        auto batch = std::move(self->blocked_batch);
        self->blocked_batch.clear();
        if (!self->send(self->blocked_remote, self->blocked_local, batch.data(), batch.size(),
                        self->blocked_segment)) {
          return;
        }
        std::vector<std::shared_ptr<ConnCore>> all;
        all.reserve(self->conns.size());
        for (auto& [p, c] : self->conns) all.push_back(c);
        for (auto& c : all) c->write();
      }));
}

// keep may hold the last reference, so the ConnCore can be destroyed on return, including the one
// that called this.
void EndpointCore::remove_conn(ConnCore* c) {
  auto it = conns.find(c);
  if (it == conns.end()) return;
  auto keep = std::move(it->second);  // destroyed at the end of this scope at most
  conns.erase(it);
  conn_count.store(conns.size());
}

// Runs once. Each connection sends an application close with code 0 and is removed at once,
// without the close wait. Waiting accepts fail, and closing the socket ends start()'s wait with an
// error.
void EndpointCore::close_now() {
  assert(strand.running_in_this_thread());
  if (closed.exchange(true)) return;
  std::vector<std::shared_ptr<ConnCore>> all;
  for (auto& [p, c] : conns) all.push_back(c);
  for (auto& c : all) {
    c->close_local(0, "endpoint closed");
    c->remove();
  }
  auto waiters = std::move(accept_waiters);
  accept_waiters.clear();
  for (auto& w : waiters) w(error_ptr(Error("endpoint closed")), Connection());
  incoming.clear();
  dirty.clear();
  std::error_code ignored;
  sock.asio_socket().close(ignored);
}

// Sends nothing and calls no completion: the maps are emptied and the cores' waiting operations
// destroyed, because the io_context is going away.
void EndpointCore::shutdown_now() {
  closed = true;
  auto all = std::move(conns);
  conns.clear();
  by_cid.clear();
  auto waiters = std::move(accept_waiters);
  accept_waiters.clear();
  auto queued = std::move(incoming);
  incoming.clear();
  dirty.clear();
  for (auto& [p, c] : all) c->drop_everything();
  // `waiters`, `queued` and `all` die here, with the coroutines they hold.
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public handles.

using detail::async_op;
using detail::Completion;

Stream::Stream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

Stream::Stream(Stream&&) noexcept = default;

// The stream held before is released first, as on destruction.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// The release runs on the strand. The posted lambda holds the ConnRef, so the connection stays
// open at least until the stream is released.
void Stream::release() {
  if (!core_) return;
  auto conn = std::move(conn_);
  auto core = std::move(core_);
  auto& strand = conn->ep->strand;
  asio::post(strand, [conn = std::move(conn), core = std::move(core)] {
    conn->core->release_stream(core);
  });
}

std::int64_t Stream::id() const { return core_ ? core_->id : -1; }

namespace {

Error not_open() { return Error("stream is not open"); }

// The operations below are plain functions returning the awaitable: the
// initiation lambdas live in a normal stack frame. (GCC 12 destroys a
// capturing lambda temporary twice when it appears inside a co_await
// expression, so none may be written there.)

asio::awaitable<size_t> read_op(std::shared_ptr<detail::ConnRef> conn,
                                std::shared_ptr<detail::StreamCore> core,
                                std::span<std::uint8_t> out, bool exact) {
  // out is captured as a span, so its bytes must stay valid until the read completes: data may be
  // copied straight into them from on_recv_stream_data.
  auto init = [conn = std::move(conn), core = std::move(core), out,
               exact](Completion<std::exception_ptr, size_t> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core), out, exact,
                        done = std::move(done)]() mutable {
      conn->core->start_read(core, out.data(), out.size(), exact, std::move(done));
    });
  };
  return async_op<std::exception_ptr, size_t>(std::move(init));
}

asio::awaitable<void> write_op(std::shared_ptr<detail::ConnRef> conn,
                               std::shared_ptr<detail::StreamCore> core, std::string data) {
  auto init = [conn = std::move(conn), core = std::move(core),
               data = std::move(data)](Completion<std::exception_ptr> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core), data = std::move(data),
                        done = std::move(done)]() mutable {
      conn->core->start_write(core, std::move(data), std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

asio::awaitable<void> finish_op(std::shared_ptr<detail::ConnRef> conn,
                                std::shared_ptr<detail::StreamCore> core) {
  auto init = [conn = std::move(conn),
               core = std::move(core)](Completion<std::exception_ptr> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core),
                        done = std::move(done)]() mutable {
      conn->core->start_finish(core, std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

}  // namespace

// Throws on an empty handle; an empty span succeeds without touching the strand.
asio::awaitable<void> Stream::read_exact(std::span<std::uint8_t> out) {
  if (!core_) throw not_open();
  if (out.empty()) co_return;
  co_await read_op(conn_, core_, out, true);
}

// Returns at least one byte, or 0 at the stream's end or for an empty span.
asio::awaitable<std::size_t> Stream::read(std::span<std::uint8_t> out) {
  if (!core_) throw not_open();
  if (out.empty()) co_return 0;
  co_return co_await read_op(conn_, core_, out, false);
}

asio::awaitable<void> Stream::write_all(std::string data) {
  if (!core_) throw not_open();
  co_await write_op(conn_, core_, std::move(data));
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> data) {
  if (!core_) throw not_open();
  co_await write_op(conn_, core_,
                    std::string(reinterpret_cast<const char*>(data.data()), data.size()));
}

asio::awaitable<void> Stream::finish() {
  if (!core_) throw not_open();
  co_await finish_op(conn_, core_);
}

void Stream::reset(std::uint64_t code) {
  if (!core_) return;
  asio::post(conn_->ep->strand, [conn = conn_, core = core_, code] {
    conn->core->reset_stream(core, code);
  });
}

namespace {

asio::awaitable<void> handshake_op(std::shared_ptr<detail::ConnRef> ref) {
  auto init = [ref = std::move(ref)](Completion<std::exception_ptr> done) mutable {
    auto strand = ref->ep->strand;
    asio::post(strand, [ref = std::move(ref), done = std::move(done)]() mutable {
      ref->core->start_handshake_wait(std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

// The ConnRef goes into the Stream, so an open stream keeps its connection.
asio::awaitable<Stream> stream_op(std::shared_ptr<detail::ConnRef> ref, bool open) {
  auto init = [ref = std::move(ref), open](Completion<std::exception_ptr, Stream> done) mutable {
    auto strand = ref->ep->strand;
    asio::post(strand, [ref = std::move(ref), open, done = std::move(done)]() mutable {
      auto core = ref->core;
      if (open) {
        core->start_open(std::move(ref), std::move(done));
      } else {
        core->start_accept(std::move(ref), std::move(done));
      }
    });
  };
  return async_op<std::exception_ptr, Stream>(std::move(init));
}

}  // namespace

// Completes when the handshake is done (at once if it already is), or fails with the connection's
// error.
asio::awaitable<void> Connection::handshake() {
  if (!ref_) throw Error("connection is not open");
  co_await handshake_op(ref_);
}

asio::awaitable<Stream> Connection::open_bi() {
  if (!ref_) throw Error("connection is not open");
  co_return co_await stream_op(ref_, true);
}

asio::awaitable<Stream> Connection::accept_bi() {
  if (!ref_) throw Error("connection is not open");
  co_return co_await stream_op(ref_, false);
}

records::SocketAddress Connection::remote_address() const {
  if (!ref_) return {};
  return detail::to_socket_address(ref_->core->remote);
}

// Closes with the application code; the later close from ConnRef then finds the connection no
// longer alive.
void Connection::close(std::uint64_t code) {
  if (!ref_) return;
  asio::post(ref_->ep->strand, [ref = ref_, code] {
    ref->core->close_local(code, "connection closed locally");
  });
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::bind(const asio::any_io_executor& ex,
                                                 std::uint16_t port, TlsIdentity identity) {
  return bind(ex, port, std::move(identity), detail::EndpointTuning{});
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::bind(const asio::any_io_executor& ex,
                                                 std::uint16_t port, TlsIdentity identity,
                                                 detail::EndpointTuning tuning) {
  // An endpoint both accepts and connects, so both TLS sides are required.
  if (!identity.server || !identity.client) throw Error("TLS identity is incomplete");
  auto core = std::make_shared<detail::EndpointCore>(ex, port, std::move(identity), tuning);
  auto& ctx = asio::query(ex, asio::execution::context);
  // Registered with the context's QuicService, so shutdown_now runs when the context shuts down.
  asio::use_service<detail::QuicService>(ctx).add(core);
  asio::post(core->strand, [core] { core->start(); });
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

// Posts the close; the lambda holds the core, which outlives this handle.
QuicEndpoint::~QuicEndpoint() { close(); }

std::uint16_t QuicEndpoint::local_port() const { return core_->sock.local_port(); }

void QuicEndpoint::close() {
  asio::post(core_->strand, [core = core_] { core->close_now(); });
}

std::size_t QuicEndpoint::connection_count_for_testing() { return core_->conn_count.load(); }

namespace {
// A queued connection is handed out first; failing that, a closed endpoint fails the call, and an
// open one parks the waiter for deliver_incoming.
asio::awaitable<Connection> accept_op(std::shared_ptr<detail::EndpointCore> core) {
  auto init = [core = std::move(core)](Completion<std::exception_ptr, Connection> done) mutable {
    auto strand = core->strand;
    asio::post(strand, [core = std::move(core), done = std::move(done)]() mutable {
      if (!core->incoming.empty()) {
        auto c = std::move(core->incoming.front());
        core->incoming.pop_front();
        done(nullptr, std::move(c));
      } else if (core->closed) {
        done(detail::error_ptr(Error("endpoint closed")), Connection());
      } else {
        core->accept_waiters.push_back(std::move(done));
      }
    });
  };
  return detail::async_op<std::exception_ptr, Connection>(std::move(init));
}
}  // namespace

asio::awaitable<Connection> QuicEndpoint::accept() {
  co_return co_await accept_op(core_);
}

// Accepts only a non-zero IPv4 address and port and a valid server name. The ngtcp2 connection is
// built on the caller's thread with the routed local IP. Registration and the first write are
// posted to the strand, which checks closed again because close() may have run in between. The
// Connection returns before any packet is sent.
Connection QuicEndpoint::connect(const records::SocketAddress& addr, std::string_view server_name) {
  if (core_->closed) throw Error("endpoint closing");
  if (addr.is_v6 || addr.port == 0 ||
      (addr.ip[0] == 0 && addr.ip[1] == 0 && addr.ip[2] == 0 && addr.ip[3] == 0)) {
    throw Error(fmt::format("invalid remote address: {}", addr.to_string()));
  }
  if (!detail::valid_server_name(server_name)) {
    throw Error(fmt::format("invalid server name: {}", debug_str(server_name)));
  }
  in_addr ip;
  std::memcpy(&ip, addr.ip.data(), 4);
  sockaddr_in remote = detail::make_sockaddr(ip, addr.port);
  in_addr local = detail::route_source(remote);
  auto c = std::make_shared<detail::ConnCore>(*core_, false);
  c->init_client(remote, local, std::string(server_name));
  auto ref = std::make_shared<detail::ConnRef>(core_, c);
  asio::post(core_->strand, [core = core_, c] {
    if (core->closed) {
      c->abandon("endpoint closed");
      return;
    }
    for (const auto& k : c->cids) core->register_cid(k, c.get());
    core->add_conn(c);
    c->write();
  });
  return Connection(std::move(ref));
}

}  // namespace kavri::net
