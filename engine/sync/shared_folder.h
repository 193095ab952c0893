#pragma once
// A folder a node shares, as the folder service serves it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/records/records.h"
#include "engine/storage/catalog.h"
#include "engine/storage/plan_cache.h"
#include "engine/storage/root_claim.h"
#include "engine/storage/scan.h"

namespace kavri {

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
  // The chunk plans of the node's shared files, one store for all its
  // folders; without it every plan is read afresh.
  std::shared_ptr<storage::ChunkPlanCache> plans;
  // The hashes of the files that the folder's last scan read or took over,
  // for the next one (see scan_folder); guarded by the catalog's mutex.
  // Without it every scan reads every file.
  std::shared_ptr<storage::KnownFiles> known_files;
};

}  // namespace kavri
