#pragma once
// Volumes mounted below a folder's root (a stick at Media/usb), as the
// folder's scans saw them. A volume taken out leaves an empty mount point
// (or none) where its files were, and another volume in its place shows
// other files under the same names: a scan that took either at face value
// would record the volume's files as deleted, or as changed, and every peer
// would delete or overwrite its copies. So a scan remembers each volume it
// finds mounted below the root, beside the folder's catalog in the data
// directory ("<folder id>.mounts"; the catalog itself keeps its schema), and
// while a remembered volume is not at its place, the rows at and below its
// mount point are kept as they were: no deletion is recorded for them, and
// they are not served (see scan_folder).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/paths.h"

namespace kavri::storage {

// A volume mounted below a folder's root.
struct MountSeen {
  // The mount point: its relative path in the folder.
  std::string path;
  // Device and inode of the directory at the mount point (the volume's
  // root, or the folder of it that is mounted there).
  FileId root;
  // The volume's own id where one is found (volume_id_of).
  std::optional<std::string> volume;
  // The kernel's id of this one mount, never given to another mount while
  // the system runs (Linux 6.8 and later); 0 where the kernel gives none.
  std::uint64_t mount = 0;
  bool operator==(const MountSeen&) const = default;
};

// What is mounted at `path` now: the directory `st` (lstat of `path`) that
// lies on another device than its parent.
MountSeen mount_seen_at(const std::string& path, std::string relative_path, const struct stat& st);

// Whether `path` is `mount` or lies below it ("/"-separated relative paths).
bool at_or_below(std::string_view path, std::string_view mount);

// The record of the volumes seen mounted in the folder of `folder_id`:
// "<data_dir>/<folder_id>.mounts". Refuses the folder ids catalog_path
// refuses.
std::filesystem::path mount_record_path(const std::filesystem::path& data_dir, std::string_view folder_id);

// The volumes recorded in `file`; none when there is no such file. A
// record that cannot be read or is damaged is an error naming it: without
// it, a volume that is out could not be told from files deleted.
std::vector<MountSeen> read_mount_record(const std::filesystem::path& file);

// Adds or replaces (by mount point) the volumes `seen` in the record
// `file` and removes those at the mount points `dropped`, leaving what
// other scans of the folder recorded meanwhile. The record is replaced
// whole (a reader sees the old one or the new one); updates are taken one
// at a time.
void update_mount_record(const std::filesystem::path& file, const std::vector<MountSeen>& seen,
                         const std::vector<std::string>& dropped);

}  // namespace kavri::storage
