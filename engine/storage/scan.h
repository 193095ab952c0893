#pragma once
// Reconciling a folder tree on disk with its catalog, and carrying out
// deletion records that came from a peer.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/records.h"
#include "engine/storage/catalog.h"
#include "engine/storage/paths.h"

namespace kavri::storage {

// Walks the tree below `root` (depth-first, a directory before its contents,
// links below the root recorded as files and never followed) and records
// every entry in `tracked_files`; every row of `folder_id` whose path was not
// seen becomes a "local" deletion record. Returns the entries in walk order.
//
// A root that is missing or cannot be listed fails the scan before any row
// is written. A directory below the root that cannot be listed is recorded
// itself, but nothing below it is turned into a deletion record. Sockets,
// pipes, devices, and links that lead to no regular file (dangling, looping,
// or naming a directory or device) are passed over, since they have no
// content to sync; so are links to files outside the root, whose content is
// not the folder's to hand out. `data_dir`, the node's own data directory,
// is passed over with everything in it when it lies in the tree (known by
// device and inode). Each statement commits on its own; a scan that fails
// part-way keeps what it wrote.
std::vector<records::TrackedFile> scan_folder(Catalog& catalog, std::string_view folder_id,
                                              const std::filesystem::path& root,
                                              const std::filesystem::path& data_dir = {});

// Carries out a peer's deletion record: removes the path below `root` (a
// directory with everything in it; a link itself, never its target) and
// records the deletion, deleting the path's tracked row. File-system failures
// of the removal are ignored; database errors are thrown. A path that fails
// is_safe_relative_path, or whose way from the root passes a symbolic link,
// is refused with an error and nothing is removed or recorded.
void apply_tombstone(Catalog& catalog, const std::filesystem::path& root,
                     const records::Tombstone& tombstone);


}  // namespace kavri::storage
