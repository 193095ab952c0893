#include "engine/drop/service.h"

namespace kavri::drop {

// Quick Drop serving is not built yet: every drop request is refused.
std::optional<records::WireMessage> serve_drop_request(const records::WireMessage&, DropRegistry&,
                                                       ConnectionGrants&) {
  return std::nullopt;
}

}  // namespace kavri::drop
