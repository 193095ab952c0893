#pragma once
// The endpoint's UDP socket: bound to 0.0.0.0, non-blocking, with
// IP_PKTINFO (the local address each datagram arrived on, and the source
// address to send from), UDP_GRO on receive and UDP_SEGMENT on send so that
// a burst of same-sized QUIC packets costs one system call.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

namespace kavri::net::detail {

struct DatagramInfo {
  sockaddr_in remote{};
  in_addr local{};   // the address the datagram was sent to
  size_t segment = 0;  // GRO segment size; 0 when not coalesced
};

class UdpSocket {
 public:
  // Binds 0.0.0.0:`port`; throws kavri::Error with the system's message.
  UdpSocket(const asio::any_io_executor& ex, std::uint16_t port);

  std::uint16_t local_port() const { return port_; }
  asio::ip::udp::socket& asio_socket() { return socket_; }

  // One datagram (or a GRO train of them). Returns its length, or -1 with
  // errno set (EAGAIN when nothing is pending).
  long receive(std::uint8_t* buf, size_t cap, DatagramInfo& info);

  // Sends `len` bytes as packets of `segment` bytes (the last may be
  // shorter), from `local` to `remote`. Returns 0 or an errno value.
  int send(const sockaddr_in& remote, const in_addr& local, const std::uint8_t* data, size_t len,
           size_t segment);

  // Largest number of packets one send may carry.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBatchBytes = 65000;

 private:
  int send_one(const sockaddr_in& remote, const in_addr& local, const std::uint8_t* data,
               size_t len, size_t segment);

  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  bool gso_ = true;
};

}  // namespace kavri::net::detail
