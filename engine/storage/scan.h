#pragma once
// Reconciling a folder tree on disk with its catalog, and carrying out
// deletion records that came from a peer.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/records/records.h"
#include "engine/storage/catalog.h"
#include "engine/storage/paths.h"

namespace kavri::storage {

class ChunkPlanCache;

// A file whose content hash is known without reading it: one this node has
// just written and verified, with its stat taken after it got its name.
struct KnownFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  Hash hash{};
};
using KnownFiles = std::unordered_map<std::string, KnownFile>;  // by relative path
KnownFile known_file(const struct stat& st, const Hash& hash);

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
// device and inode), and so are the temporary files that its record names
// (PartialRecords): files being received, or left behind by a receive that
// died; and so are files of the temporary form that a writer holds now (of
// another data directory: held_by_writer). Every other file is scanned,
// whatever its name. Rows are committed in groups of a few hundred as the
// scan goes; a scan that fails part-way keeps what it wrote.
//
// A regular file listed in `known` under its relative path is not read when
// it is still the same file, unchanged: same device and inode, size,
// modification and change time. It is recorded with the known hash, which
// is what reading it would give. (A write within the file system's timestamp
// granularity of the stat that leaves the size alone goes unseen, as it
// would by any comparison of times; `known` holds files this node wrote
// moments before, or files an earlier scan read once they had been still
// for kSettledFor.)
//
// With `hashed`, the scan fills it for the next scan: the files it took from
// `known`, and the regular files it read that had not changed for
// kSettledFor before it read them, each with its stat from just before the
// read (a change during the read shows as another stat next time). At most
// kMaxHashed files.
//
// With `plans`, a file that the scan reads after it had settled (by the
// cache's rule) is read for its chunk plan in the same pass, and the plan
// goes to the cache, by its rules, as one that plan_for read: a joiner's
// plan request for the file then needs no second read. Each plan is handed
// over as soon as it is read; the cache's capacity bounds what is kept.
//
// With `data_dir`, volumes mounted below the root (a directory on another
// device than its parent) are remembered beside the catalog (see mounts.h).
// A remembered volume that is not at its mount point (taken out: an empty
// directory or nothing there) or whose place another volume took (by its
// volume id; without one, by device and root inode and a tracked file found
// as its row has it, or the very same mount) is not visited: its rows, and
// those of the directories on the way to it, are kept as they were, and no
// deletion is recorded for them. `held_mounts` receives those mount points:
// the rows at and below them describe files that are not there now, and
// are not to be offered. Once the volume is back, the scan goes on as
// before.
inline constexpr std::uint64_t kSettledForNs = 2'000'000'000;
inline constexpr std::size_t kMaxHashed = 262'144;
std::vector<records::TrackedFile> scan_folder(Catalog& catalog, std::string_view folder_id,
                                              const std::filesystem::path& root,
                                              const std::filesystem::path& data_dir = {},
                                              const KnownFiles* known = nullptr, KnownFiles* hashed = nullptr,
                                              ChunkPlanCache* plans = nullptr,
                                              std::vector<std::string>* held_mounts = nullptr);

// Carries out a peer's deletion record: removes the path below `root` (a
// directory with everything in it; a link itself, never its target) and
// records the deletion, deleting the path's tracked row. File-system failures
// of the removal are ignored; database errors are thrown. A path that fails
// is_safe_relative_path, or whose way from the root passes a symbolic link,
// is refused with an error and nothing is removed or recorded.
void apply_tombstone(Catalog& catalog, const std::filesystem::path& root,
                     const records::Tombstone& tombstone);


}  // namespace kavri::storage
