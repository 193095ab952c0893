#pragma once
// Which volume a directory lies on, told by the volume itself rather than
// by the device number it happens to be reached through. A device number
// names a slot (a loop device, a USB port, a place in the disk order):
// another stick in the same slot gets the same number, the same stick in
// another port gets another one. Inode numbers repeat across volumes too
// (every fresh ext4 volume has its root at 2 and its first folder at 12),
// so the device and inode alone cannot tell two sticks apart.

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::storage {

// The id of the volume that holds `path` (links followed):
// - "fsid:<16 hex digits>" from statfs where the file system derives its
//   fsid from the volume's own UUID (ext2/3/4, btrfs);
// - "uuid:<UUID or serial>" for a file system on a block device whose
//   fsid is only the device number (vfat, exFAT, XFS, ...): read from the
//   volume's superblock, else from the system's by-uuid links;
// - nullopt where no such id can be found (a memory or network file
//   system, a device that cannot be read): the device number is all there
//   is then.
std::optional<std::string> volume_id_of(const std::filesystem::path& path);

// The mount through which `path` (links followed) is reached, as
// "<boot id>/<mount id>", where the system gives every mount an id of its
// own that it never gives again before the next boot; nullopt where it does
// not (kernels before 6.8). One mount is one file system for its whole
// life, so the same directory (device and inode) under the same mount id is
// the same directory, with or without a volume id; a volume taken out and
// put back, even the same one, comes back under another mount.
std::optional<std::string> mount_id_of(const std::filesystem::path& path);

}  // namespace kavri::storage
