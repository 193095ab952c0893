/*
 * Turns one UDP datagram into a discovered drop sender, checking the JSON field by field and
 * returning nullopt for any malformed or incomplete beacon.
 */
#include "engine/drop/beacon_reader.h"

#include <nlohmann/json.hpp>

namespace kavri::drop::detail {

std::optional<DiscoveredDrop> parse_drop_beacon(std::span<const std::uint8_t> datagram,
                                                const std::array<std::uint8_t, 4>& source_ip) {
  // Parsing without exceptions gives a discarded value for invalid JSON, so arbitrary bytes are
  // rejected here instead of throwing.
  auto j = nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto marker = j.find("kavri_drop_beacon");
  if (marker == j.end() || !marker->is_boolean() || !marker->get<bool>()) return std::nullopt;
  auto node_id = j.find("node_id");
  auto drop_id = j.find("drop_id");
  auto port = j.find("quic_port");
  if (node_id == j.end() || !node_id->is_string()) return std::nullopt;
  if (drop_id == j.end() || !drop_id->is_string()) return std::nullopt;
  if (port == j.end() || !port->is_number_integer()) return std::nullopt;
  std::uint64_t p;
  // The port may be held as an unsigned or a signed integer; only a negative signed one is
  // rejected.
  if (port->is_number_unsigned()) {
    p = port->get<std::uint64_t>();
  } else {
    std::int64_t v = port->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    p = static_cast<std::uint64_t>(v);
  }
  // A port out of range wraps instead of failing; for example, 70000 becomes 4464.
  return DiscoveredDrop{records::SocketAddress::v4(source_ip, static_cast<std::uint16_t>(p % 65536)),
                        node_id->get<std::string>(), drop_id->get<std::string>()};
}

}  // namespace kavri::drop::detail
