// The endpoint: one UDP socket, demultiplexing by connection id, accepting
// incoming connections, sending with back-pressure, and the public
// QuicEndpoint handle.
#include "engine/net/quic.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio/bind_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/net/quic_detail.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"

namespace kavri::net {
namespace detail {
namespace {

// The local address the system would use to reach `remote`: connecting a
// UDP socket sends nothing.
in_addr route_source(const sockaddr_in& remote) {
  // Every failure path falls back to INADDR_ANY: a socket that cannot be created, a connect that
  // fails (no route), or a getsockname that fails.
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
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

// Accepts IPv4 and IPv6 literals as they are. Otherwise a host name must be at most 253
// characters, made of dot-separated labels of 1 to 63 letters, digits, '-' or '_', with one
// trailing dot allowed. So "a.b." passes, while "a..b" and ".a" fail.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  unsigned char buf[16];
  std::string s(name);
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy
  // into `s`.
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
    // Counts the label's length, so the 64th character of a single label fails at once.
    if (!ok || ++label > 63) return false;
  }
  return label != 0 || name.back() == '.';
}

}  // namespace

// Ties endpoints to their io_context: when the context is destroyed, the
// operations parked in the QUIC layer (suspended coroutines waiting for
// stream data, handshakes, accepts) are destroyed with the rest of its work.
class QuicService : public asio::execution_context::service {
 public:
  using key_type = QuicService;
  // The service is keyed by its own type, so each io_context holds exactly one QuicService, and it
  // is shared by all endpoints bound on it.
  static inline asio::execution_context::id id;
  explicit QuicService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Holds only weak references, so the service never keeps an endpoint alive. Expired entries are
  // pruned on each add, which keeps the list from growing with every bind.
  void add(const std::shared_ptr<EndpointCore>& ep) {
    std::lock_guard lock(mu_);
    std::erase_if(eps_, [](const auto& w) { return w.expired(); });
    eps_.push_back(ep);
  }

 private:
  // Swaps the list out under the lock and shuts endpoints down outside it, so shutdown_now never
  // runs while `mu_` is held.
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
// EndpointCore

void EndpointCore::start() {
  // Waits for readability rather than receiving, so on_readable can drain many datagrams per
  // wakeup. The handler re-arms itself after each batch and stops for good on a socket error or
  // once the endpoint is closed.
  sock.asio_socket().async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed) return;
        self->on_readable();
        self->start();
      }));
}

void EndpointCore::on_readable() {
  assert(strand.running_in_this_thread());
  // Reads at most kRecvBatch datagrams per wakeup so one busy socket cannot monopolise the strand.
  // Anything left over triggers the next readiness wait.
  for (int i = 0; i < kRecvBatch; ++i) {
    DatagramInfo info;
    long n = sock.receive(rxbuf.data(), rxbuf.size(), info);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // A non-EAGAIN error still uses up one of the batch's iterations, so a socket that keeps
      // failing cannot loop forever here.
      continue;  // e.g. an ICMP error reported on the socket
    }
    ngtcp2_tstamp ts = now_ts();
    size_t total = static_cast<size_t>(n);
    // With receive offload, one read can hold several datagrams of `segment` bytes each. Example:
    // 3000 bytes with segment 1200 are handled as 1200, 1200 and 600. A segment of 0 means a
    // single datagram.
    size_t seg = info.segment ? info.segment : total;
    for (size_t off = 0; off < total; off += seg) {
      handle_datagram(rxbuf.data() + off, std::min(seg, total - off), info, ts);
    }
  }
  // Connections touched by the whole batch write once here, so their replies are coalesced instead
  // of being sent after every packet.
  flush_dirty();
}

// The `dirty` flag keeps a connection in the list at most once. The list holds shared ownership
// until the flush.
void EndpointCore::mark_dirty(ConnCore& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty.push_back(c.shared_from_this());
}

// Coalesces requests: while one flush is posted, further calls do nothing, and that flush picks up
// every connection marked in the meantime.
void EndpointCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush_dirty();
  });
}

void EndpointCore::flush_dirty() {
  // The list is taken out first because write() may mark connections dirty again; those go into
  // the fresh list and wait for a later flush. The clear() leaves the moved-from vector in a known
  // empty state.
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& c : list) {
    c->dirty = false;
    c->write();
  }
}

void EndpointCore::handle_datagram(const std::uint8_t* data, size_t len, const DatagramInfo& info,
                                   ngtcp2_tstamp ts) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  // kScidLen tells the decoder how long our destination ids are in short-header packets, which
  // carry no length field.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  // An unsupported version gets a Version Negotiation reply and no state.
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
  // Once closed, packets for known connections are still processed (above), but no new connection
  // is started.
  if (closed) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects anything that cannot start a connection, such as non-Initial packets or
  // packets too short to qualify.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  accept_initial(hd, data, len, info, ts);
}

void EndpointCore::accept_initial(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, size_t len,
                                  const DatagramInfo& info, ngtcp2_tstamp ts) {
  const auto* remote_sa = reinterpret_cast<const ngtcp2_sockaddr*>(&info.remote);
  ngtcp2_cid odcid{};
  bool validated = false;
  // A token beginning with the retry magic byte is checked as a Retry token. Verification also
  // recovers into `odcid` the destination id the client first used, which init_server needs.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The client answers our Retry: its token must be ours, recent, and
    // made for this address and this destination id.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, remote_sa,
                                         sizeof info.remote, &hd.dcid, kRetryTokenLifetime,
                                         ts) != 0) {
      return;
    }
    validated = true;
  }
  // Anyone can send first packets under another host's address, and their
  // answers go to that host: such packets never hold the address's place,
  // and whoever would take a place from someone proves the address first
  // (a Retry costs us no state).
  places.clear();
  // `places` is a reused scratch vector: one entry per live connection, handed to the admission
  // policy together with this arrival's address and whether that address is proved.
  for (const auto& [p, c] : conns) places.push_back(c->place());
  const admission::Verdict verdict =
      admission::admit(places, admission::Arrival{info.remote.sin_addr.s_addr, validated}, limits());
  if (verdict.action == admission::Verdict::Action::retry) {
    send_retry(hd, info, ts);
    return;
  }
  // Any verdict other than retry or admit drops the packet silently.
  if (verdict.action != admission::Verdict::Action::admit) return;
  // Bounds the connections waiting for accept(). Dead entries are purged only when the bound is
  // reached, and if the queue is still full, the arrival is dropped.
  if (incoming.size() >= kMaxPendingAccept) {
    // Connections that ended while waiting to be accepted hold no place
    // (under a flood, the failure of such a handshake goes unreported).
    std::erase_if(incoming, [](const Connection& queued) { return !queued.ref_->core->alive(); });
    if (incoming.size() >= kMaxPendingAccept) return;
  }
  auto c = std::make_shared<ConnCore>(*this, true);
  // init_server reports failures by throwing Error. The connection is not yet registered anywhere,
  // so dropping it here leaves no trace.
  try {
    c->init_server(hd, validated ? &odcid : nullptr, info.remote, info.local);
  } catch (const Error& e) {
    log::debug(log::kNet, "Dropping incoming connection: {}", e.message());
    return;
  }
  c->address_proved = validated;
  // The ids are registered before the first packet is processed, so anything the packet triggers
  // already routes back to this connection.
  for (const auto& k : c->cids) register_cid(k, c.get());
  c->on_packet(data, len, info.remote, info.local, ts);
  // A first packet that does not even decrypt drops the connection at once:
  // the application never hears of it, and nobody gave way for it. (A
  // handshake refused by TLS is still handed over, so that its failure is
  // reported.)
  if (c->state == ConnCore::State::closed) return;
  if (verdict.evict) {
    // Only now is the newcomer sure to stay: the one it replaces goes.
    for (const auto& [p, o] : conns) {
      // The verdict names its victim by `seq`, so the table is scanned for the matching entry. At
      // most one connection is evicted.
      if (o->seq != *verdict.evict) continue;
      auto victim = o;  // may leave the table at once
      if (verdict.cause == admission::Verdict::Cause::address) {
        victim->give_way("connection dropped: its address was proved by another");
      } else if (victim->lingering()) {
        victim->remove();
      } else if (victim->state == ConnCore::State::handshaking) {
        log::debug(log::kNet, "Connection table full: dropping the oldest incoming handshake");
        victim->give_way("connection dropped: too many incoming handshakes");
      } else {
        log::debug(log::kNet, "Connection table full: closing the oldest connection that has not logged in");
        victim->give_way("connection closed: too many connections that have not logged in");
      }
      break;
    }
  }
  // Registration and delivery happen only after the eviction, so the table briefly holds both the
  // newcomer and its victim at most.
  add_conn(c);
  deliver_incoming(Connection(std::make_shared<ConnRef>(shared_from_this(), c)));
}

// The Retry binds the client's address and original destination id into a token under
// `retry_secret`. The new `scid` becomes the id the client must use next. Nothing is stored:
// accept_initial verifies the token when it comes back.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const DatagramInfo& info, ngtcp2_tstamp ts) {
  ngtcp2_cid scid = random_cid(kScidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&info.remote), sizeof info.remote, &scid, &hd.dcid,
      ts);
  if (tokenlen < 0) return;
  std::uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                             token, static_cast<size_t>(tokenlen));
  if (n > 0) send(info.remote, info.local, buf, static_cast<size_t>(n), 0);
}

// First trims this connection to its own limit by stopping its newest holders. Then, while the
// endpoint as a whole is over `bounds.total`, stops streams of whichever connection the policy
// picks. Both loops also end once nothing more can be stopped.
void EndpointCore::check_held(ConnCore& c) {
  while (c.held > c.held_limit() && c.stop_newest_holder()) {
  }
  // Over the endpoint's bound: the connection that holds most gives way,
  // peers that have not logged in before those that have.
  while (held > bounds.total) {
    holdings.clear();
    listed.clear();
    for (const auto& [p, o] : conns) {
      // `holdings` and `listed` share their index, so the victim index chosen from `holdings`
      // addresses the same connection in `listed`.
      holdings.push_back(admission::Holding{o->held, o->logged_in});
      listed.push_back(p);
    }
    auto victim = admission::held_victim(holdings);
    if (!victim || !listed[*victim]->stop_newest_holder()) break;
  }
}

// Waiting accept() calls are served first, in FIFO order. Only when none is waiting is the
// connection queued in `incoming`.
void EndpointCore::deliver_incoming(Connection conn) {
  if (!accept_waiters.empty()) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w(nullptr, std::move(conn));
    return;
  }
  incoming.push_back(std::move(conn));
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const DatagramInfo& info) {
  std::uint8_t buf[256];
  std::uint8_t unused;
  // The first byte of a Version Negotiation packet is arbitrary apart from its form bit, so a
  // random one is passed. The reply offers only QUIC v1.
  random_bytes(&unused, 1);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(info.remote, info.local, buf, static_cast<size_t>(n), 0);
}

// Returns false only when the socket would block or an earlier batch is still blocked. In the
// blocked case the bytes are copied aside and resent once the socket is writable, and every later
// send is refused until then.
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

void EndpointCore::wait_writable() {
  sock.asio_socket().async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed) return;
        self->send_blocked = false;
        // The blocked batch is resent first. If it blocks again, a new wait has been armed by
        // send() and nothing else is tried.
        auto batch = std::move(self->blocked_batch);
        self->blocked_batch.clear();
        if (!self->send(self->blocked_remote, self->blocked_local, batch.data(), batch.size(),
                        self->blocked_segment)) {
          return;
        }
        // Connections whose sends were refused while blocked get a chance to write now. A copy is
        // taken because write() may remove connections from `conns`.
        std::vector<std::shared_ptr<ConnCore>> all;
        all.reserve(self->conns.size());
        for (auto& [p, c] : self->conns) all.push_back(c);
        for (auto& c : all) c->write();
      }));
}

void EndpointCore::remove_conn(ConnCore* c) {
  auto it = conns.find(c);
  if (it == conns.end()) return;
  // Moving the pointer out before erase keeps the ConnCore's destructor from running while the map
  // is being modified.
  auto keep = std::move(it->second);  // destroyed at the end of this scope at most
  conns.erase(it);
  // `conn_count` mirrors the table size for reads from outside the strand.
  conn_count.store(conns.size());
}

void EndpointCore::close_now() {
  assert(strand.running_in_this_thread());
  // The exchange makes close idempotent: only the first call does the work.
  if (closed.exchange(true)) return;
  // A copy is taken because remove() erases from `conns` while the loop runs.
  std::vector<std::shared_ptr<ConnCore>> all;
  for (auto& [p, c] : conns) all.push_back(c);
  for (auto& c : all) {
    c->close_local(0, "endpoint closed");
    c->remove();
  }
  auto waiters = std::move(accept_waiters);
  accept_waiters.clear();
  // Pending accept() calls fail with "endpoint closed". Queued but unaccepted connections are
  // dropped with `incoming`.
  for (auto& w : waiters) w(error_ptr(Error("endpoint closed")), Connection());
  incoming.clear();
  dirty.clear();
  std::error_code ignored;
  sock.asio_socket().close(ignored);
}

// Runs from the service shutdown, without the strand. Every container is emptied by moving it out
// first, so the destructors of the connections and coroutines it releases never find the
// endpoint's containers half modified.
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

using detail::async_op;
using detail::Completion;

std::shared_ptr<QuicEndpoint> QuicEndpoint::bind(const asio::any_io_executor& ex,
                                                 std::uint16_t port, TlsIdentity identity) {
  return bind(ex, port, std::move(identity), detail::EndpointTuning{});
}

std::shared_ptr<QuicEndpoint> QuicEndpoint::bind(const asio::any_io_executor& ex,
                                                 std::uint16_t port, TlsIdentity identity,
                                                 detail::EndpointTuning tuning) {
  // Both the server and the client TLS identity are required, since one endpoint both accepts and
  // connects.
  if (!identity.server || !identity.client) throw Error("TLS identity is incomplete");
  auto core = std::make_shared<detail::EndpointCore>(ex, port, std::move(identity), tuning);
  auto& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<detail::QuicService>(ctx).add(core);
  // Reception starts on the strand, so on_readable never races with other endpoint work.
  asio::post(core->strand, [core] { core->start(); });
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

// Close only posts a request. The lambda's copy of the core keeps the endpoint alive until
// close_now has run, even after this handle is gone.
QuicEndpoint::~QuicEndpoint() { close(); }

std::uint16_t QuicEndpoint::local_port() const { return core_->sock.local_port(); }

void QuicEndpoint::close() {
  asio::post(core_->strand, [core = core_] { core->close_now(); });
}

std::size_t QuicEndpoint::connection_count_for_testing() { return core_->conn_count.load(); }

std::size_t QuicEndpoint::held_bytes_for_testing() { return core_->held_seen.load(); }

void QuicEndpoint::set_held_bounds(HeldBounds bounds) {
  asio::post(core_->strand, [core = core_, bounds] { core->bounds = bounds; });
}

namespace {
asio::awaitable<Connection> accept_op(std::shared_ptr<detail::EndpointCore> core) {
  // The completion runs on the strand. A queued connection is handed out first, then a closed
  // endpoint fails the call, and otherwise the completion is parked in `accept_waiters` for
  // deliver_incoming.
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

Connection QuicEndpoint::connect(const records::SocketAddress& addr, std::string_view server_name) {
  if (core_->closed) throw Error("endpoint closing");
  // Only IPv4 is supported, and the port and the address must both be nonzero.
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
  // The source address is looked up on the caller's thread with blocking socket calls. It is then
  // fixed for the connection.
  in_addr local = detail::route_source(remote);
  auto c = std::make_shared<detail::ConnCore>(*core_, false);
  c->init_client(remote, local, std::string(server_name));
  auto ref = std::make_shared<detail::ConnRef>(core_, c);
  // The connection becomes visible to packet routing only on the strand. If the endpoint closed in
  // between, it is abandoned instead, so the returned handle reports the failure.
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
