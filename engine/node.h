#pragma once
// The engine object: a started node with its identity, its QUIC transport,
// its open Quick Drops and its shared folders.
//
// A Node has no stop operation. Its accept loop, connection handlers and
// beacons hold their own references to the shared parts and run until the
// runtime that runs them shuts down.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "engine/net/framing.h"
#include "engine/records/records.h"
#include "engine/storage/catalog.h"
#include "engine/storage/root_claim.h"

namespace kavri {

namespace drop {
struct DropSession;
}

// A folder's open catalog behind its lock. The lock is never held across a
// network wait, so a plain mutex serves.
struct CatalogLock {
  std::mutex mutex;
  storage::Catalog catalog;
  explicit CatalogLock(storage::Catalog c) : catalog(std::move(c)) {}
};

// One shared folder of a node.
struct SharedFolder {
  std::string folder_id;
  std::filesystem::path root;
  std::shared_ptr<CatalogLock> catalog;
  records::SyncMode sync_mode = records::SyncMode::TwoWay;
  // The node's data directory: passed over by scans, never served, when it
  // lies in the folder.
  std::filesystem::path data_dir;
  // Holds the catalog for `root` as long as the share lives.
  std::shared_ptr<storage::RootClaim> claim;
};

struct FolderEntry {
  std::shared_ptr<SharedFolder> folder;
  std::string auth_token;
};

// Folder id -> shared folder and its auth token, behind a reader-writer lock
// that is held only for lookups and insertions.
struct FolderMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, FolderEntry> entries;

  std::optional<FolderEntry> find(const std::string& folder_id);
};

// Why a Quick Drop left the registry.
enum class DropEnd { completed, too_many_attempts, expired };

// The open Quick Drops of a node by drop id, behind a mutex held only for
// lookups, insertions and removals. `ended` keeps, for the drops removed
// most recently, why each was removed (the console's drop command reports
// it); older notes are forgotten, so a long-running engine does not grow.
struct DropRegistry {
  static constexpr std::size_t kEndedKept = 256;

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<drop::DropSession>> sessions;
  std::unordered_map<std::string, DropEnd> ended;
  std::deque<std::string> ended_order;  // oldest first

  // Notes why `drop_id` ended, forgetting the oldest note beyond kEndedKept.
  // The caller holds `mutex`.
  void note_ended(const std::string& drop_id, DropEnd why);
};

// What the peer of one connection has authenticated for.
struct ConnectionGrants {
  std::set<std::string> granted_folders;
  std::set<std::string> granted_drops;
};

struct Node {
  std::string node_id;
  std::filesystem::path data_dir;  // as passed to start_node
  std::shared_ptr<net::QuicTransport> transport;
  std::shared_ptr<DropRegistry> drops;
  std::shared_ptr<FolderMap> folders;
};

// Creates the data directory, loads or makes the node id (node_id.txt),
// builds the TLS identity, binds the QUIC endpoint on 0.0.0.0:`port` and
// starts the accept loop on the calling coroutine's executor.
asio::awaitable<Node> start_node(std::string data_dir, std::uint16_t port);

// Shares the folder at `path` under `folder_id`: opens and scans its
// catalog, registers it (replacing an earlier share of the same id), starts
// its LAN beacon and returns the pairing ticket text (valid for 86400 s).
// Fails before anything is scanned when the folder id's catalog is in use
// for another folder (claim_catalog_root).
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
