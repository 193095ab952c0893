#pragma once
// The engine object: a started node with its identity, its QUIC transport,
// its open Quick Drops and its shared folders.
//
// A Node has no stop operation. Its accept loop, connection handlers and
// beacons hold their own references to the shared parts and run until the
// runtime that runs them shuts down.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "engine/drop/host.h"
#include "engine/net/framing.h"
#include "engine/records/records.h"
#include "engine/sync/host.h"
#include "engine/sync/shared_folder.h"

namespace kavri {

struct FolderEntry {
  std::shared_ptr<SharedFolder> folder;
  std::string auth_token;
};

// Folder id -> shared folder and its auth token, behind a reader-writer lock
// that is held only for lookups and insertions.
struct FolderMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, FolderEntry> entries;
  // The chunk plans of every shared folder of the node.
  std::shared_ptr<storage::ChunkPlanCache> plans = std::make_shared<storage::ChunkPlanCache>();

  std::optional<FolderEntry> find(const std::string& folder_id);
};

// What the peer of one connection has authenticated for.
struct ConnectionGrants {
  std::set<std::string> granted_folders;
  std::set<std::string> granted_drops;
};

// A started node. Quick Drop and folder sync see it only through the small
// interfaces they declare (DropHost, SyncHost).
struct Node final : drop::DropHost, sync::SyncHost {
  Node() = default;
  Node(std::string id, std::filesystem::path dir, std::shared_ptr<net::QuicTransport> quic,
       std::shared_ptr<DropRegistry> open_drops, std::shared_ptr<FolderMap> shared)
      : node_id(std::move(id)),
        data_dir(std::move(dir)),
        transport(std::move(quic)),
        drops(std::move(open_drops)),
        folders(std::move(shared)) {}

  std::string node_id;
  std::filesystem::path data_dir;  // as passed to start_node
  std::shared_ptr<net::QuicTransport> transport;
  std::shared_ptr<DropRegistry> drops;
  std::shared_ptr<FolderMap> folders;

  const net::QuicTransport& quic_transport() const override { return *transport; }
  DropRegistry& drop_registry() const override { return *drops; }
  const std::filesystem::path& data_directory() const override { return data_dir; }
};

// Creates the data directory, loads or makes the node id (node_id.txt),
// builds the TLS identity, binds the QUIC endpoint on 0.0.0.0:`port` and
// starts the accept loop on the calling coroutine's executor.
asio::awaitable<Node> start_node(std::string data_dir, std::uint16_t port);

// Shares the folder at `path` under `folder_id`: opens and scans its
// catalog, registers it (replacing an earlier share of the same id), starts
// its LAN beacon and returns the pairing ticket text (valid for 86400 s).
// Fails before anything is scanned, leaving the folder id's record and
// catalog as they were, when the catalog belongs to another folder
// (claim_catalog_root), or when the folder is not confirmed to be the one
// whose files the catalog tracks (RootClaim::check_folder). While the share
// runs, the same rule holds before every rescan of the folder: a manifest
// request that finds the folder's path leading to another directory, or a
// folder that nothing confirms, is refused (no reply; the log says why),
// and served again once the folder is back.
asio::awaitable<std::string> share_folder(const Node& node, std::string path, std::string folder_id,
                                          records::AccessMode access, records::SyncMode sync_mode,
                                          std::string auth_token);

// Serves the endpoint's incoming connections, one task each.
asio::awaitable<void> accept_loop(std::shared_ptr<net::QuicTransport> transport,
                                  std::shared_ptr<DropRegistry> drops,
                                  std::shared_ptr<FolderMap> folders);

// Serves one connection's streams, one request and at most one reply each,
// strictly one after another.
asio::awaitable<void> handle_connection(net::Connection conn, std::shared_ptr<DropRegistry> drops,
                                        std::shared_ptr<FolderMap> folders);

}  // namespace kavri
