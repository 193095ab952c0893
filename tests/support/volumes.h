#pragma once
// Real file systems for tests whose fault lives in one: images made with
// mkfs, attached to loop devices and mounted, and file systems without a
// device (ramfs), all in the test process's own mount namespace (entered by
// the test main), so that nothing is seen outside the process and every
// mount goes away with it. Loop devices are taken with LOOP_CTL_GET_FREE
// (tests that run at once never share one), detach themselves when their
// last user lets go, and are let go by scope, also when a test fails. A
// test asks mount_skip_reason or volume_skip_reason first and skips with
// the reason where the machine cannot.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavri::testing {

// Makes the process's mounts its own: a mount namespace with every mount
// private. Called by the test main while the process has one thread (a
// namespace entered later would hold only the thread that entered it).
// Does nothing where that is not allowed (not root).
void enter_private_mount_namespace();

// Why the file system `type` (such as "ramfs") cannot be mounted here; ""
// when it can.
std::string mount_skip_reason(const std::string& type);

// Why loop-mounted images of the file system `type` (such as "ext4"),
// made with the program "mkfs.<type>", cannot be used here; "" when they
// can.
std::string volume_skip_reason(const std::string& type);

// An entry to put in an image: its relative path, and its content or
// "<dir>" for a directory. Entries are made in the order given.
using VolumeEntries = std::vector<std::pair<std::string, std::string>>;

// The modification time of the entries that tests put in file systems, in
// Unix seconds (a whole even second, which every file system keeps).
inline constexpr long kEntryTime = 1700000000;

// Puts `entries` below `at`, each with the modification time kEntryTime.
void put_entries(const std::filesystem::path& at, const VolumeEntries& entries);

// Mounts the file system that is mounted at `at` anew there: the same
// volume under a new mount, as a volume taken out and put back is (a
// memory file system keeps its files, which a real unmount would lose).
void mount_anew(const std::filesystem::path& at);

// Makes the image file `image` of `size_mb` MiB with `mkfs_command` (such
// as "mkfs.ext4 -q -F"; the image's path is appended), and puts `entries`
// in it through a read-write mount of its own. Every entry gets the
// modification time kEntryTime, so that files of two images made apart
// differ by their bytes alone where their sizes match.
void make_volume_image(const std::filesystem::path& image, const std::string& mkfs_command, int size_mb,
                       const VolumeEntries& entries);

// A loop device with an image attached, taken from the free ones. Detached
// when the object goes (and the device's last mount has gone).
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image, bool read_only = true);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  dev_t number() const { return number_; }
  // Puts another image of the same size in this device, which keeps its
  // number (another stick in the same slot); for a read-only device with
  // nothing mounted.
  void change_image(const std::filesystem::path& image);

 private:
  int fd_ = -1;
  std::string path_;
  dev_t number_ = 0;
};

// A file system mounted at a directory (made when missing), unmounted when
// the object goes.
class MountedVolume {
 public:
  // The file system on a loop device.
  MountedVolume(const LoopDevice& device, const std::filesystem::path& at, const std::string& type,
                bool read_only = true);
  // A file system without a device, such as ramfs (which reports no size
  // at all), read-write.
  MountedVolume(const std::filesystem::path& at, const std::string& type);
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  const std::filesystem::path& path() const { return at_; }
  std::filesystem::path operator/(const std::string& rel) const { return at_ / rel; }

 private:
  std::filesystem::path at_;
};

// A directory bind-mounted at another path (a volume mounted elsewhere,
// handed in where a stick would be, so that the same one can come back),
// unmounted when the object goes.
class BindMount {
 public:
  BindMount(const std::filesystem::path& from, const std::filesystem::path& at);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::filesystem::path at_;
};

// Why ext4 images cannot be mounted through FUSE here (the program
// fuse2fs, /dev/fuse); "" when they can.
std::string fuse_skip_reason();

// An ext4 image mounted read-only through FUSE by fuse2fs, in the test
// process's mount namespace: a volume without an id, as phones', network
// and encrypted folders are. Unmounted when the object goes.
class FuseVolume {
 public:
  FuseVolume(const std::filesystem::path& image, const std::filesystem::path& at);
  ~FuseVolume();
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

 private:
  std::filesystem::path at_;
};

// Puts another memory file system of `type`, filled with `entries`, at
// `at` in place of the one that `mounted` holds there, so that `probe`
// (a path below `at` that both hold) has the same device and inode numbers
// on both: another volume in the same slot, as the system gives the number
// of a volume just taken out to the next one. Another process may take the
// number meanwhile: then it tries again, a few times. False when the
// numbers could not be made alike.
bool remount_alike(std::optional<MountedVolume>& mounted, const std::filesystem::path& at, const std::string& type,
                   const VolumeEntries& entries, const std::filesystem::path& probe);

}  // namespace kavri::testing
