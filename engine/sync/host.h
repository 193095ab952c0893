#pragma once
// What the joining side of folder sync needs from the node it runs in. The
// node implements it (engine/node.h); the sync side never sees the node
// itself.

#include <filesystem>

#include "engine/net/framing.h"

namespace kavri::sync {

class SyncHost {
 public:
  // The node's QUIC side: its id (sent in Hello) and the endpoint that
  // dials the sharing node.
  virtual const net::QuicTransport& quic_transport() const = 0;
  // The node's data directory: where the folder's catalog is kept, and a
  // path never to be written by a sync.
  virtual const std::filesystem::path& data_directory() const = 0;

 protected:
  ~SyncHost() = default;
};

}  // namespace kavri::sync
