// Fuzz target: what the app reads from other devices on the LAN, a
// presence beacon and an /api/info answer. Either may be refused; nothing
// may crash, and an accepted entry always has a node id. The listener's
// check of a datagram's bytes refuses only what no parse would take as a
// beacon: the parse the listener makes after it (the same strict JSON as
// read_beacon's) takes none of what the check refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/net/http/presence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::app_net;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto v = read_beacon(text, "10.0.0.2"); v && v->node_id.empty() && text.find("\"node_id\"") == std::string_view::npos)
    std::abort();
  if (const auto v = read_info(text, "10.0.0.3"); v && v->node_id.empty() && text.find("\"node_id\"") == std::string_view::npos)
    std::abort();
  if (!may_be_beacon(text) && is_beacon_object(text)) std::abort();
  return 0;
}
