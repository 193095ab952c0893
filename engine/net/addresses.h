#pragma once
// The node's direct addresses, as tickets carry them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/records/socket_address.h"

namespace kavri::net {

// A documentation address (TEST-NET-1) outside every local network. It only
// lets the system choose the outgoing interface: a UDP connect sends nothing.
inline constexpr std::string_view route_probe_address = "192.0.2.1:9";

// [outward-facing IPv4 address:port (when found, not 0.0.0.0, not
// loopback), 127.0.0.1:port]. Never fails.
std::vector<records::SocketAddress> list_direct_addresses(std::uint16_t port);

// Same with another probe address (tests).
std::vector<records::SocketAddress> list_direct_addresses(std::uint16_t port,
                                                          std::string_view probe);

}  // namespace kavri::net
