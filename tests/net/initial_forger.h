#pragma once
// Hostile first flights for the admission tests: real QUIC Initial packets
// (a ClientHello inside) that a "client" sends once and never follows up,
// from UDP sockets bound to any loopback address, so that one test can play
// many hosts (127.0.0.0/8 is all on the loopback interface); and genuine
// first flights of our own client, captured and sent again under another
// host's source address through a raw socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/net/quic.h"
#include "engine/net/tls.h"
#include "engine/net/tls_session.h"
#include "engine/util/error.h"
#include "engine/util/random.h"

namespace kavri::net::testing {

inline sockaddr_in ipv4(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  sa.sin_port = htons(port);
  return sa;
}

// A UDP socket bound to `ip` with a port chosen by the system.
class RawUdp {
 public:
  explicit RawUdp(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw errno_error("socket");
    local_ = ipv4(ip, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0) {
      int e = errno;
      ::close(fd_);
      throw os_error(e);
    }
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  const sockaddr_in& local() const { return local_; }
  void send_to(const sockaddr_in& to, std::span<const std::uint8_t> bytes) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram that arrives within `timeout` (empty if none does).
  std::vector<std::uint8_t> receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::vector<std::uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
};

// Sends UDP datagrams under any source address: a raw socket that writes
// the IPv4 and UDP headers itself, so that the receiver cannot tell them
// from the named host's own. Needs CAP_NET_RAW, which the tests have as
// root inside their private network namespace.
class SpoofingSender {
 public:
  SpoofingSender() {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) throw errno_error("raw UDP socket (needs CAP_NET_RAW)");
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    // A raw UDP socket also gets a copy of every UDP datagram; it is never
    // read, so let it hold as little as the system allows.
    int small = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SpoofingSender() { ::close(fd_); }
  SpoofingSender(const SpoofingSender&) = delete;
  SpoofingSender& operator=(const SpoofingSender&) = delete;

  void send(const sockaddr_in& from, const sockaddr_in& to, std::span<const std::uint8_t> payload) const {
    std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = sizeof(iphdr) / 4;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->saddr = from.sin_addr.s_addr;
    ip->daddr = to.sin_addr.s_addr;  // the system fills in the id and the checksum
    udp->source = from.sin_port;
    udp->dest = to.sin_port;
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    udp->check = udp_checksum(*ip, std::span<const std::uint8_t>(packet).subspan(sizeof(iphdr)));
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  // The one's-complement sum over the pseudo-header and the datagram.
  static std::uint16_t udp_checksum(const iphdr& ip, std::span<const std::uint8_t> datagram) {
    std::uint32_t sum = 0;
    auto add = [&](std::span<const std::uint8_t> bytes) {
      for (size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t hi = bytes[i];
        std::uint32_t lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        sum += (hi << 8) | lo;
      }
    };
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, &ip.saddr, 4);
    std::memcpy(pseudo + 4, &ip.daddr, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    pseudo[10] = static_cast<std::uint8_t>(datagram.size() >> 8);
    pseudo[11] = static_cast<std::uint8_t>(datagram.size() & 0xff);
    add(pseudo);
    add(datagram);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    std::uint16_t folded = static_cast<std::uint16_t>(~sum);
    if (folded == 0) folded = 0xffff;
    return htons(folded);
  }
  int fd_ = -1;
};

// The first datagrams of `count` connection attempts of our own client
// towards a node named `server_name`, each of another connection: what a
// host on the path would see of honest peers starting handshakes. The
// attempts go to a local socket that only records them.
inline std::vector<std::vector<std::uint8_t>> capture_first_flights(const asio::any_io_executor& ex,
                                                                    const std::string& server_name,
                                                                    size_t count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errno_error("socket");
  sockaddr_in at = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto client = QuicEndpoint::bind(ex, 0, make_tls_identity("node_ca97ca97ca97ca97"));
  std::vector<Connection> attempts;
  for (size_t i = 0; i < count; ++i) {
    attempts.push_back(client->connect(records::SocketAddress::v4({127, 0, 0, 1}, ntohs(at.sin_port)), server_name));
  }
  std::vector<std::vector<std::uint8_t>> flights;
  std::set<std::string> seen;
  std::vector<std::uint8_t> buf(65536);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (flights.size() < count && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A long header: flags, version (4), destination id length, the id.
    if (n < 7 || (buf[0] & 0x80) == 0 || 6 + size_t{buf[5]} > static_cast<size_t>(n)) continue;
    if (!seen.insert(std::string(reinterpret_cast<const char*>(buf.data()) + 6, buf[5])).second) continue;
    flights.emplace_back(buf.begin(), buf.begin() + n);
  }
  attempts.clear();
  client->close();
  ::close(fd);
  if (flights.size() < count) throw Error("not every connection attempt was captured");
  return flights;
}

// A first packet of an unknown QUIC version, padded as a client's first
// datagram must be: a server answers it with a Version Negotiation packet,
// and keeps no state for it.
inline std::vector<std::uint8_t> unknown_version_packet() {
  std::vector<std::uint8_t> p(1200, 0);
  size_t k = 0;
  p[k++] = 0xc0;
  for (std::uint8_t b : {0x1a, 0x2a, 0x3a, 0x4a}) p[k++] = b;  // a reserved version
  p[k++] = 8;
  random::fill(std::span<std::uint8_t>(p.data() + k, 8));
  k += 8;
  p[k++] = 8;
  random::fill(std::span<std::uint8_t>(p.data() + k, 8));
  return p;
}

// Builds first Initial packets of fresh client connections.
class InitialForger {
 public:
  InitialForger() : identity_(make_tls_identity("node_f0f0f0f0f0f0f0f0")) {}

  // The first datagram a client at `from` sends to start a handshake with
  // `server_name` at `to`, carrying `token` when one is given.
  std::vector<std::uint8_t> initial(const sockaddr_in& from, const sockaddr_in& to,
                                    const std::string& server_name,
                                    std::span<const std::uint8_t> token = {}) const {
    Holder h;
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      random::fill(std::span<std::uint8_t>(dest, len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* reset_token,
                                  size_t len, void*) {
      cid->datalen = len;
      random::fill(std::span<std::uint8_t>(cid->data, len));
      random::fill(std::span<std::uint8_t>(reset_token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    ngtcp2_cid dcid = random_cid(18), scid = random_cid(16);
    sockaddr_in local = from, remote = to;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = sizeof local;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = sizeof remote;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    if (!token.empty()) {
      settings.token.base = const_cast<std::uint8_t*>(token.data());
      settings.token.len = token.size();
    }
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    int rv = ngtcp2_conn_client_new(&h.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                    &settings, &params, nullptr, &h);
    if (rv != 0) throw Error(ngtcp2_strerror(rv));
    h.tls = detail::TlsSession::client(*identity_.client, server_name, get_conn, &h);
    ngtcp2_conn_set_tls_native_handle(h.conn, h.tls->native_handle());
    std::vector<std::uint8_t> out(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(h.conn, &ps.path, &pi, out.data(), 1452, now());
    if (n <= 0) throw Error("no Initial packet was written");
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  struct Holder {
    ngtcp2_conn* conn = nullptr;
    std::unique_ptr<detail::TlsSession> tls;
    ~Holder() {
      if (conn) ngtcp2_conn_del(conn);
    }
  };
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Holder*>(ref->user_data)->conn;
  }
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  static ngtcp2_cid random_cid(size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    random::fill(std::span<std::uint8_t>(cid.data, len));
    return cid;
  }

  TlsIdentity identity_;
};

}  // namespace kavri::net::testing
