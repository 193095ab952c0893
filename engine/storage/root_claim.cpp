#include "engine/storage/root_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/storage/catalog.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace kavri::storage {
namespace {

// Two one-byte lock ranges of the record file, as open-file-description
// locks (independent per open, in one process as across processes):
// - the gate, held exclusively for the few steps of checking and recording;
// - the holders' range, held shared by every claim for as long as it lives.
// A claim may rewrite the record only while it can hold the holders' range
// exclusively, that is while nobody else holds the catalog.
constexpr off_t kGate = 0;
constexpr off_t kHolders = 1;

// Sets a lock on one byte at `start`: F_WRLCK, F_RDLCK or F_UNLCK. Without
// `wait`, false when another open of the file holds a conflicting lock.
bool lock_range(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    throw os_error(errno);
  }
  return true;
}

// Releases the gate however the claim ends.
struct GateHold {
  int fd;
  ~GateHold() {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kGate;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

void replace_all(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) throw os_error(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string normalised(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) throw os_error(ec);
  std::string text = abs.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The same folder: the same text, or two names of one existing directory.
bool same_folder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::filesystem::path root_claim_path(const std::filesystem::path& data_dir,
                                      std::string_view folder_id) {
  return catalog_path(data_dir, folder_id).replace_extension(".root");
}

RootClaim claim_catalog_root(const std::filesystem::path& data_dir, std::string_view folder_id,
                             const std::filesystem::path& root) {
  const std::filesystem::path file = root_claim_path(data_dir, folder_id);
  std::string ours = normalised(root);
  detail::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    throw os_error(errno).context(
        fmt::format("Failed to open the folder record {}", debug_str(file.native())));

  lock_range(fd.get(), F_WRLCK, kGate, /*wait=*/true);
  GateHold gate{fd.get()};
  std::string recorded = read_all(fd.get());
  if (!recorded.empty() && same_folder(recorded, ours)) {
    // Nobody holds the holders' range exclusively outside the gate.
    lock_range(fd.get(), F_RDLCK, kHolders, /*wait=*/true);
    return RootClaim(std::move(fd), std::move(recorded));
  }
  if (!lock_range(fd.get(), F_WRLCK, kHolders, /*wait=*/false))
    throw Error(fmt::format(
        "Folder ID {} is in use for the folder {}; this data directory cannot use it for {} at "
        "the same time",
        debug_str(folder_id), debug_str(lossy_utf8(recorded)), debug_str(lossy_utf8(ours))));
  replace_all(fd.get(), ours);
  lock_range(fd.get(), F_RDLCK, kHolders, /*wait=*/true);
  return RootClaim(std::move(fd), std::move(ours));
}

}  // namespace kavri::storage
