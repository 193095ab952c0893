#pragma once
// File systems made and mounted for a test: loop-mounted images made by a
// mkfs, and ramfs. A test that mounts runs in a child process of its own,
// inside a private mount namespace, so that nothing it mounts is seen by
// other tests or the machine, and everything it mounts goes when it ends,
// even when it dies.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavri::testing {

// Call first in a test that mounts, and return when it says false:
//   if (!in_private_mounts()) return;
// In the test's own process it runs the same test again in a child inside a
// private mount namespace, passes on what the child reports (its failures,
// or why it skipped) and returns false; in that child it returns true. Where
// the machine cannot give a test its own mounts (not root, no unshare) the
// test is skipped with the reason.
bool in_private_mounts();

// A file system mounted at a directory, unmounted when destroyed (a loop
// device is freed with it).
class Mounted {
 public:
  explicit Mounted(std::filesystem::path at) : at_(std::move(at)) {}
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  const std::filesystem::path& path() const { return at_; }
  std::filesystem::path operator/(const std::string& rel) const { return at_ / rel; }

 private:
  std::filesystem::path at_;
};

// Makes an image file `image` of `mebibytes` MiB, makes a file system on it
// with `mkfs` (the program and its options; the image's path is added) and
// mounts it at `at` (made when missing) through a free loop device. Only
// inside in_private_mounts. Null, with the reason in `why_not`, where the
// machine cannot (no mkfs of that kind, no loop device).
std::unique_ptr<Mounted> mount_image(const std::filesystem::path& image, const std::filesystem::path& at,
                                     const std::vector<std::string>& mkfs, unsigned mebibytes,
                                     std::string* why_not);

// Mounts a ramfs, which reports no size at all, at `at` (made when missing).
// Only inside in_private_mounts. Null, with the reason in `why_not`, where
// it cannot be mounted.
std::unique_ptr<Mounted> mount_ramfs(const std::filesystem::path& at, std::string* why_not);

}  // namespace kavri::testing
