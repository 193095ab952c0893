#include "engine/storage/volume_id.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace kavri::storage {
namespace {

// File systems whose statfs fsid is made from the volume's UUID, so that it
// follows the volume from slot to slot. Elsewhere (vfat, exFAT, XFS, f2fs)
// it is the device number, which says nothing more than st_dev.
bool fsid_names_the_volume(decltype(statfs::f_type) type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The UUID (or serial) in the superblock of the block device `dev`;
// nullopt when the device cannot be found or read (reading a disk takes
// rights an ordinary user seldom has) or holds none.
std::optional<std::string> probe_uuid(dev_t dev) {
  std::unique_ptr<char, decltype(&std::free)> name(blkid_devno_to_devname(dev), &std::free);
  if (!name) return std::nullopt;
  std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(name.get()), &blkid_free_probe);
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
  const char* uuid = nullptr;
  std::size_t length = 0;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &uuid, &length) != 0 || uuid == nullptr) return std::nullopt;
  std::string out(uuid, ::strnlen(uuid, length));
  if (out.empty()) return std::nullopt;
  return out;
}

// The name of the link in the system's by-uuid directory (kept by udev,
// readable by everyone) that leads to the block device `dev`.
std::optional<std::string> by_uuid_link(dev_t dev) {
  const std::string dir = "/dev/disk/by-uuid";
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return name;
  }
  return std::nullopt;
}

// Asks statx for the mount's id that is never given again before the next
// boot (headers older than the kernel may not name it).
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The id of this boot, read once: mount ids start again at every boot.
const std::optional<std::string>& boot_id() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    if (!std::getline(in, text) || text.empty()) return std::nullopt;
    return text;
  }();
  return id;
}

}  // namespace

std::optional<std::string> mount_id_of(const std::filesystem::path& path) {
  if (path.empty() || !boot_id()) return std::nullopt;
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID_UNIQUE, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID_UNIQUE) == 0) return std::nullopt;
  return fmt::format("{}/{}", *boot_id(), static_cast<std::uint64_t>(stx.stx_mnt_id));
}

std::optional<std::string> volume_id_of(const std::filesystem::path& path) {
  struct statfs fs;
  struct stat st;
  if (path.empty() || ::statfs(path.c_str(), &fs) != 0 || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (fsid_names_the_volume(fs.f_type)) {
    const auto a = static_cast<std::uint32_t>(fs.f_fsid.__val[0]);
    const auto b = static_cast<std::uint32_t>(fs.f_fsid.__val[1]);
    if (a != 0 || b != 0) return fmt::format("fsid:{:08x}{:08x}", a, b);
  }
  // Major 0: an anonymous device (memory, network and FUSE file systems),
  // no disk behind it.
  if (::major(st.st_dev) == 0) return std::nullopt;
  std::optional<std::string> uuid = probe_uuid(st.st_dev);
  if (!uuid) uuid = by_uuid_link(st.st_dev);
  if (!uuid) return std::nullopt;
  return "uuid:" + *uuid;
}

}  // namespace kavri::storage
