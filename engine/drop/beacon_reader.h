#pragma once
// Reading a drop beacon heard on the LAN, without I/O: the PIN receive
// listens and hands each datagram here; the fuzz target feeds it anything.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/records/socket_address.h"

namespace kavri::drop {

// A sender heard during the PIN receive's listening window.
struct DiscoveredDrop {
  records::SocketAddress address;  // the datagram's source IP with the beacon's quic_port
  std::string node_id;
  std::string drop_id;
  bool operator==(const DiscoveredDrop&) const = default;
};

namespace detail {

// Reads one datagram as a drop beacon: a JSON object with
// "kavri_drop_beacon": true, string node_id and drop_id, and a non-negative
// integer quic_port (taken modulo 65536). Anything else yields nullopt.
std::optional<DiscoveredDrop> parse_drop_beacon(std::span<const std::uint8_t> datagram,
                                                const std::array<std::uint8_t, 4>& source_ip);

}  // namespace detail
}  // namespace kavri::drop
