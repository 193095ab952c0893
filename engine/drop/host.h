#pragma once
// What Quick Drop needs from the node it runs in. The node implements it
// (engine/node.h); the drop side never sees the node itself.

#include <filesystem>

#include "engine/drop/registry.h"
#include "engine/net/framing.h"

namespace kavri::drop {

class DropHost {
 public:
  // The node's QUIC side: its id (named in tickets and beacons), the
  // endpoint that dials senders and serves drops, and its port.
  virtual const net::QuicTransport& quic_transport() const = 0;
  // Where a new drop is registered for the drop service to find.
  virtual DropRegistry& drop_registry() const = 0;
  // The node's data directory: where a receive records its files in
  // progress.
  virtual const std::filesystem::path& data_directory() const = 0;

 protected:
  ~DropHost() = default;
};

}  // namespace kavri::drop
