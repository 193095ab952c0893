/*
 * Wraps one non-blocking IPv4 UDP socket that asio waits on, while the calls here do the transfers
 * with recvmsg and sendmsg. receive returns one datagram or GRO train and reads its local address
 * and segment size from control messages. send groups same-sized packets into one UDP_SEGMENT call
 * while gso_ allows it; once the kernel refuses segmentation, gso_ stays false and every later
 * send goes out one packet per call.
 */
#include "engine/net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/util/error.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kavri::net::detail {

UdpSocket::UdpSocket(const asio::any_io_executor& ex, std::uint16_t port) : socket_(ex) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved before close so that close cannot overwrite the error reported.
    int e = errno;
    ::close(fd);
    throw os_error(e);
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks a port; getsockname reads the one actually bound.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw os_error(e);
  }
  port_ = ntohs(sa.sin_port);
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  // Room for bursts: a 4 MiB exchange arrives faster than one wake-up.
  int buf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // asio takes ownership of fd here and closes it with the socket.
  socket_.assign(asio::ip::udp::v4(), fd);
}

long UdpSocket::receive(std::uint8_t* buf, size_t cap, DatagramInfo& info) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &info.remote;
  msg.msg_namelen = sizeof info.remote;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // Reset for each datagram so values from an earlier call never carry over when a control message
  // is absent.
  info.segment = 0;
  info.local.s_addr = htonl(INADDR_ANY);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      info.local = pi.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      // With GRO, n may span several packets of seg bytes each, the last possibly shorter.
      info.segment = static_cast<size_t>(seg);
    }
  }
  return static_cast<long>(n);
}

int UdpSocket::send_one(const sockaddr_in& remote, const in_addr& local, const std::uint8_t* data,
                        size_t len, size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&remote);
  msg.msg_namelen = sizeof remote;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  size_t controllen = 0;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (local.s_addr != htonl(INADDR_ANY)) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = local;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    controllen += CMSG_SPACE(sizeof(in_pktinfo));
    c = reinterpret_cast<cmsghdr*>(control + controllen);
  }
  // One packet needs no segmentation: with segment 1200, len 3000 goes out as 1200, 1200 and 600,
  // while len 1000 gets no UDP_SEGMENT message.
  if (segment != 0 && len > segment) {
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    controllen += CMSG_SPACE(sizeof(std::uint16_t));
  }
  msg.msg_controllen = controllen;
  if (controllen == 0) msg.msg_control = nullptr;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

int UdpSocket::send(const sockaddr_in& remote, const in_addr& local, const std::uint8_t* data,
                    size_t len, size_t segment) {
  // Takes the single-call path while segmentation is allowed, or when there is nothing to split.
  if (gso_ || len <= segment || segment == 0) {
    int e = send_one(remote, local, data, len, gso_ ? segment : 0);
    // Falls back only for EIO, EINVAL or ENOPROTOOPT on a send that needed splitting; any other
    // result goes back to the caller as it is.
    if (e == 0 || !(e == EIO || e == EINVAL || e == ENOPROTOOPT) || len <= segment || segment == 0) {
      return e;
    }
    // The kernel or device refuses segmentation offload: send packets one
    // by one from now on.
    gso_ = false;
  }
  // Packet by packet: len 2500 with segment 1200 sends 1200, 1200 and 100; on the first error the
  // earlier packets have already gone out.
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    if (int e = send_one(remote, local, data + off, n, 0); e != 0) return e;
  }
  return 0;
}

}  // namespace kavri::net::detail
