#include "engine/net/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kavri::net {

std::vector<records::SocketAddress> list_direct_addresses(std::uint16_t port) {
  return list_direct_addresses(port, route_probe_address);
}

std::vector<records::SocketAddress> list_direct_addresses(std::uint16_t port,
                                                          std::string_view probe) {
  std::vector<records::SocketAddress> out;
  auto target = records::SocketAddress::parse(probe);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // An unparsable or IPv6 probe skips the lookup, leaving only loopback.
    if (target && !target->is_v6 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, target->ip.data(), 4);
      to.sin_port = htons(target->port);
      // A UDP connect sends no packet; it only fixes the route and the local address.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
          std::array<std::uint8_t, 4> ip;
          std::memcpy(ip.data(), &local.sin_addr, 4);
          bool unspecified = ip == std::array<std::uint8_t, 4>{0, 0, 0, 0};
          bool loopback = ip[0] == 127;
          if (!unspecified && !loopback) out.push_back(records::SocketAddress::v4(ip, port));
        }
      }
    }
    ::close(fd);
  }
  auto lo = records::SocketAddress::v4({127, 0, 0, 1}, port);
  if (std::find(out.begin(), out.end(), lo) == out.end()) out.push_back(lo);
  return out;
}

}  // namespace kavri::net
