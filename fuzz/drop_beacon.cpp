// Fuzz target: the drop beacon reader. Whatever it accepts names the
// datagram's sender and reads back the same from the beacon the sender
// would have built.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/drop/beacon_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::array<std::uint8_t, 4> source{10, 213, 0, 7};
  auto heard = kavri::drop::detail::parse_drop_beacon(std::span<const std::uint8_t>(data, size), source);
  if (!heard) return 0;
  if (!(heard->address == kavri::records::SocketAddress::v4(source, heard->address.port))) std::abort();
  // The same beacon as its sender writes it reads back unchanged.
  nlohmann::json j;
  j["kavri_drop_beacon"] = true;
  j["node_id"] = heard->node_id;
  j["drop_id"] = heard->drop_id;
  j["quic_port"] = heard->address.port;
  std::string again = j.dump();
  auto back = kavri::drop::detail::parse_drop_beacon(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), source);
  if (!back || !(*back == *heard)) std::abort();
  return 0;
}
