#pragma once
// The joining side of folder sync: pull a shared folder's entries and
// deletions from the node named in a pairing ticket.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/sync/host.h"
#include "engine/records/tickets.h"

namespace kavri::sync {

// An entry of the folder that was not stored because the destination cannot
// hold its name (a name longer than its file system allows).
struct NotStored {
  std::string relative_path;
  std::string reason;  // the system's error, e.g. "File name too long (os error 36)"
  bool operator==(const NotStored&) const = default;
};

struct SyncSummary {
  std::uint64_t files_transferred = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t bytes_transferred = 0;
  // Entries passed over, in the manifest's order; when there are any, the
  // sync stored less than it was offered.
  std::vector<NotStored> not_stored{};
  bool operator==(const SyncSummary&) const = default;
};

// The folder id's catalog is held for `destination` throughout; when it is
// held for another folder, the sync fails before anything is created. Paths
// the peer names in the node's own data directory (when that lies in
// `destination`) are passed over.
//
// Connects to the first reachable direct address of `ticket`, authenticates,
// applies the received deletion records (not in Archive mode), fetches every
// file that is missing locally or has another content hash, and rescans
// `destination` into its catalog. Each file is written under a temporary
// name and replaces the local file only when it is complete and has the
// manifest's content hash; a plan that does not cover its file exactly, or
// that does not fit on the destination's file system, is refused. An entry
// whose name the destination cannot hold is passed over (not fetched) and
// listed in `not_stored`; the others are fetched. Any other failure ends the
// sync with its error; what was done before stays done.
asio::awaitable<SyncSummary> sync_from_ticket(const SyncHost& node, records::PairingTicket ticket,
                                              std::filesystem::path destination);

}  // namespace kavri::sync
