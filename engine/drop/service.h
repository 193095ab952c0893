#pragma once
// The serving side of Quick Drop: DropHello, DropRequestChunk and
// DropComplete against the node's open drops.

#include <optional>
#include <set>
#include <string>

#include "engine/drop/registry.h"
#include "engine/records/wire.h"

namespace kavri::drop {

// Answers one drop request. Returns the reply, or nullopt for a refusal,
// which sends nothing. An accepted DropHello adds the drop to
// `granted_drops`, the drops the requesting connection may now use.
std::optional<records::WireMessage> serve_drop_request(const records::WireMessage& request,
                                                       DropRegistry& registry,
                                                       std::set<std::string>& granted_drops);

// Removes the drop from the registry, if it is still there, and notes why it
// ended. Releasing the session ends its beacon.
void end_drop(DropRegistry& registry, const std::string& drop_id, DropEnd why);

}  // namespace kavri::drop
