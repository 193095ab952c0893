#pragma once
// Reading what other devices say about themselves: a presence beacon (ours,
// or the engine's folder and drop beacons) and an /api/info answer. Pure,
// so that the fuzz target reads the same bytes the socket would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::app_net {

// The values a nearby entry is made of.
struct PresenceValues {
  std::string node_id;
  std::string name;
  std::string kind;
  std::int64_t port = 0;
};

// A UDP datagram from `sender`: a UTF-8 JSON object whose "kavri_beacon" or
// "kavri_drop_beacon" is true. The port is "quic_port", else "port", else
// 45455, and must be an integer. None for anything else.
std::optional<PresenceValues> read_beacon(std::string_view payload, const std::string& sender);

// Whether `payload` can be a beacon at all, by its bytes alone and without
// parsing it: a JSON object text starts with "{" (after a byte order mark
// and whitespace) and ends with "}" (before whitespace), and a beacon's
// marker is the literal true. False only for datagrams that read_beacon
// refuses; it is what a listener checks first under a flood.
bool may_be_beacon(std::string_view payload);

// Whether `payload` parses as a JSON object whose "kavri_beacon" or
// "kavri_drop_beacon" is true: the parse read_beacon makes, without the
// byte check before it. Strict JSON, so a NUL byte anywhere (a beacon
// followed by one included) makes it no beacon, as it does for the byte
// check.
bool is_beacon_object(std::string_view payload);

// The body of a 200 answer to GET /api/info from `address`: a UTF-8 JSON
// object whose "kavri" is true; the port is "port" (default 45455) and must
// be an integer. None for anything else.
std::optional<PresenceValues> read_info(std::string_view body, const std::string& address);

// The presence beacon of this device, compact JSON with its keys in order.
std::string presence_beacon(std::string_view device_name, std::string_view lan_address,
                            std::uint16_t port, const std::optional<std::string>& node_id);

}  // namespace kavri::app_net
