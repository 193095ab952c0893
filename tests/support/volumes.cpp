#include "tests/support/volumes.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace kavri::testing {
namespace {

bool private_mounts = false;

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Where this process makes the device nodes that /dev lacks: a memory file
// system mounted in its own mount namespace, so that no node is made in the
// host's /dev or seen outside the process. Made on first use.
const std::string& private_device_dir() {
  // Plain storage: the exit handler runs after static strings are gone.
  static char at[] = "/tmp/kavri_devices_XXXXXX";
  static const std::string dir = []() -> std::string {
    if (::mkdtemp(at) == nullptr) throw system_error("making a directory for device nodes");
    if (::mount("none", at, "tmpfs", MS_NOEXEC | MS_NOSUID, "mode=0700") != 0) {
      const int err = errno;
      ::rmdir(at);
      errno = err;
      throw system_error("mounting a tmpfs for device nodes");
    }
    // Gone from the mount table with the process; the directory is taken
    // away at exit.
    std::atexit([] {
      ::umount2(at, MNT_DETACH);
      ::rmdir(at);
    });
    return at;
  }();
  return dir;
}

// mkfs programs live in the system's sbin directories, which an ordinary
// PATH may leave out.
const char kPath[] = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void enter_private_mount_namespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return;
  private_mounts = ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string mount_skip_reason(const std::string& type) {
  if (::geteuid() != 0) return "mounting file systems needs root";
  if (!private_mounts) return "the test process could not enter a private mount namespace";
  // A file system that the kernel has not loaded is not loaded for a test:
  // that would change the host.
  const std::string known = read_file("/proc/filesystems");
  if (known.find("\t" + type + "\n") == std::string::npos)
    return "this kernel has no " + type + " loaded (tests load no kernel modules)";
  // A file system without a device is tried: a container may refuse mounts
  // that the kernel could make.
  if (known.find("nodev\t" + type + "\n") != std::string::npos) {
    char at[] = "/tmp/kavri_mount_trial_XXXXXX";
    if (::mkdtemp(at) == nullptr) return std::string("no directory to try a mount on: ") + std::strerror(errno);
    std::string why;
    if (::mount("none", at, type.c_str(), 0, nullptr) != 0)
      why = "mounting a " + type + " fails here: " + std::strerror(errno);
    else
      ::umount2(at, MNT_DETACH);
    ::rmdir(at);
    return why;
  }
  return "";
}

std::string volume_skip_reason(const std::string& type) {
  if (std::string why = mount_skip_reason(type); !why.empty()) return why;
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "this machine has no loop devices";
  const std::string mkfs = "mkfs." + type;
  if (std::system((std::string(kPath) + "command -v " + mkfs + " >/dev/null 2>&1").c_str()) != 0)
    return mkfs + " is not installed";
  // A loop device is tried: the machine may have the control device but
  // no device that it can attach.
  char image[] = "/tmp/kavri_loop_trial_XXXXXX";
  const int fd = ::mkstemp(image);
  if (fd < 0) return std::string("no file to try a loop device with: ") + std::strerror(errno);
  std::string why;
  if (::ftruncate(fd, 1 << 20) != 0) why = std::string("no file to try a loop device with: ") + std::strerror(errno);
  ::close(fd);
  if (why.empty()) {
    try {
      LoopDevice trial(image);
    } catch (const std::exception& e) {
      why = std::string("no loop device can be attached here: ") + e.what();
    }
  }
  ::unlink(image);
  return why;
}

void make_volume_image(const std::filesystem::path& image, const std::string& mkfs_command, int size_mb,
                       const VolumeEntries& entries) {
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw system_error("creating " + image.native());
    const int rc = ::ftruncate(fd, static_cast<off_t>(size_mb) << 20);
    ::close(fd);
    if (rc != 0) throw system_error("sizing " + image.native());
  }
  run_command(std::string(kPath) + mkfs_command + " " + quoted(image.native()) + " >/dev/null 2>&1");
  if (entries.empty()) return;
  const std::filesystem::path at = image.native() + ".fill";
  std::filesystem::create_directories(at);
  {
    LoopDevice device(image, /*read_only=*/false);
    std::string type = mkfs_command.substr(0, mkfs_command.find(' '));
    type = type.substr(type.find('.') + 1);
    MountedVolume mounted(device, at, type, /*read_only=*/false);
    put_entries(at, entries);
  }
  std::filesystem::remove(at);
}

void put_entries(const std::filesystem::path& at, const VolumeEntries& entries) {
  for (const auto& [path, content] : entries) {
    if (content == "<dir>")
      std::filesystem::create_directories(at / path);
    else
      write_file(at / path, content);
  }
  // Last to first: a directory's time is set after what is made in it.
  const struct timespec times[2] = {{kEntryTime, 0}, {kEntryTime, 0}};
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (::utimensat(AT_FDCWD, (at / it->first).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      throw system_error("setting the time of " + (at / it->first).native());
}

void mount_anew(const std::filesystem::path& at) {
  char aside[] = "/tmp/kavri_mount_aside_XXXXXX";
  if (::mkdtemp(aside) == nullptr) throw system_error("making a directory to mount aside");
  auto fail = [&](const std::string& what) {
    const std::runtime_error e = system_error(what);
    ::umount2(aside, MNT_DETACH);
    ::rmdir(aside);
    throw e;
  };
  if (::mount(at.c_str(), aside, nullptr, MS_BIND, nullptr) != 0) fail("mounting " + at.native() + " aside");
  if (::umount2(at.c_str(), 0) != 0) fail("unmounting " + at.native());
  if (::mount(aside, at.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("mounting " + at.native() + " anew");
  ::umount2(aside, MNT_DETACH);
  ::rmdir(aside);
}

LoopDevice::LoopDevice(const std::filesystem::path& image, bool read_only) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) throw system_error("opening /dev/loop-control");
  const int backing = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (backing < 0) {
    ::close(control);
    throw system_error("opening " + image.native());
  }
  loop_config config{};
  config.fd = static_cast<__u32>(backing);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
  // Another process may take the free device between asking and attaching:
  // then ask again.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0 || attempt == 100) {
      ::close(backing);
      ::close(control);
      throw system_error("finding a free loop device");
    }
    std::string path = "/dev/loop" + std::to_string(n);
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && private_mounts) {
      // A /dev that the system does not fill: the node is made where only
      // this process sees it.
      path = private_device_dir() + "/loop" + std::to_string(n);
      if (::mknod(path.c_str(), S_IFBLK | 0600, ::makedev(7, n)) == 0 || errno == EEXIST)
        fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    }
    if (fd < 0) {
      ::close(backing);
      ::close(control);
      throw system_error("opening " + path);
    }
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      fd_ = fd;
      path_ = path;
      struct stat st;
      if (::fstat(fd, &st) == 0) number_ = st.st_rdev;
      break;
    }
    const int err = errno;
    ::close(fd);
    if (err != EBUSY) {
      ::close(backing);
      ::close(control);
      errno = err;
      throw system_error("attaching " + image.native() + " to " + path);
    }
  }
  ::close(backing);
  ::close(control);
}

LoopDevice::~LoopDevice() {
  // Auto-clear: the device is detached when this last open of it goes (or
  // when its mount goes, if that is later).
  if (fd_ >= 0) ::close(fd_);
}

void LoopDevice::change_image(const std::filesystem::path& image) {
  const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (backing < 0) throw system_error("opening " + image.native());
  const int rc = ::ioctl(fd_, LOOP_CHANGE_FD, backing);
  const int err = errno;
  ::close(backing);
  if (rc != 0) {
    errno = err;
    throw system_error("putting " + image.native() + " in " + path_);
  }
}

MountedVolume::MountedVolume(const LoopDevice& device, const std::filesystem::path& at, const std::string& type,
                             bool read_only)
    : at_(at) {
  std::filesystem::create_directories(at);
  if (::mount(device.path().c_str(), at.c_str(), type.c_str(), read_only ? MS_RDONLY : 0, nullptr) != 0)
    throw system_error("mounting " + device.path() + " at " + at.native());
}

MountedVolume::MountedVolume(const std::filesystem::path& at, const std::string& type) : at_(at) {
  std::filesystem::create_directories(at);
  if (::mount("none", at.c_str(), type.c_str(), 0, nullptr) != 0)
    throw system_error("mounting a " + type + " at " + at.native());
}

MountedVolume::~MountedVolume() {
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

BindMount::BindMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
  std::filesystem::create_directories(at);
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw system_error("bind-mounting " + from.native() + " at " + at.native());
}

BindMount::~BindMount() {
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

std::string fuse_skip_reason() {
  if (::geteuid() != 0) return "mounting file systems needs root";
  if (!private_mounts) return "the test process could not enter a private mount namespace";
  if (read_file("/proc/filesystems").find("\tfuse\n") == std::string::npos)
    return "this kernel has no fuse loaded (tests load no kernel modules)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no /dev/fuse";
  if (std::system((std::string(kPath) + "command -v fuse2fs >/dev/null 2>&1").c_str()) != 0)
    return "fuse2fs is not installed";
  return "";
}

FuseVolume::FuseVolume(const std::filesystem::path& image, const std::filesystem::path& at) : at_(at) {
  std::filesystem::create_directories(at);
  // fuse2fs returns once the file system is mounted, and serves it from a
  // process of its own until it is unmounted.
  run_command(std::string(kPath) + "fuse2fs -o ro,fakeroot " + quoted(image.native()) + " " + quoted(at.native()) +
              " >/dev/null 2>&1");
}

FuseVolume::~FuseVolume() {
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

bool remount_alike(std::optional<MountedVolume>& mounted, const std::filesystem::path& at, const std::string& type,
                   const VolumeEntries& entries, const std::filesystem::path& probe) {
  struct stat before;
  if (::stat(probe.c_str(), &before) != 0) throw system_error("reading " + probe.native());
  for (int attempt = 0; attempt < 20; ++attempt) {
    mounted.reset();
    mounted.emplace(at, type);
    put_entries(at, entries);
    struct stat now;
    if (::stat(probe.c_str(), &now) != 0) throw system_error("reading " + probe.native());
    if (now.st_dev == before.st_dev && now.st_ino == before.st_ino) return true;
  }
  return false;
}

}  // namespace kavri::testing
