/*
 * Keeps the per-folder record of volumes mounted below the root as a small text file beside the
 * catalog. parse and format convert between the NUL-separated text and MountSeen values.
 * read_mount_record treats a missing or empty file as no volumes and any text that does not parse
 * as damage. update_mount_record locks the record file, merges new sightings into what it holds,
 * and swaps in a complete new file through a temporary file and rename. mount_seen_at builds one
 * sighting from an lstat result, the volume id and statx.
 */
#include "engine/storage/mounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/storage/catalog.h"
#include "engine/storage/volume_id.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"

namespace kavri::storage {
namespace {

// statx's unique mount id (Linux 6.8); older headers lack the name, older
// kernels leave the bit out of the answer.
constexpr unsigned kMountIdUnique = 0x4000U;

// The record: this first line, then per volume five fields, each ended by
// a NUL (a path never holds one): mount point, device, inode, volume id
// (empty when none), mount id.
constexpr std::string_view kHeader = "kavri mounts 1\n";

// Writes until every byte is out: a short write continues where it stopped, and EINTR retries
// instead of failing.
void write_fd(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Succeeds only when the whole field is a number: "12x" and "" fail because `end` must reach the
// field's end, and a value too large for T fails through the error code.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Gives nullopt for anything malformed so that callers can report damage. A record holding only
// the header gives an empty list.
std::optional<std::vector<MountSeen>> parse(std::string_view text) {
  std::vector<MountSeen> out;
  if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  text.remove_prefix(kHeader.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    // Bytes after the last NUL mean the record was cut short.
    if (nul == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  // A record cut between fields leaves a count that is not a multiple of five. For example, the
  // fields "Media/usb", "2049", "128", "" and "0" make one mount with no volume id and mount id 0.
  if (fields.size() % 5 != 0) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); i += 5) {
    MountSeen m;
    m.path = std::string(fields[i]);
    std::uint64_t dev = 0, ino = 0;
    if (m.path.empty() || !parse_number(fields[i + 1], dev) || !parse_number(fields[i + 2], ino) ||
        !parse_number(fields[i + 4], m.mount))
      return std::nullopt;
    m.root = FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    // An empty field reads back as no volume id, so an empty id string and a missing one cannot be
    // told apart.
    if (!fields[i + 3].empty()) m.volume = std::string(fields[i + 3]);
    out.push_back(std::move(m));
  }
  return out;
}

std::string format(const std::vector<MountSeen>& mounts) {
  std::string out(kHeader);
  for (const MountSeen& m : mounts)
    out += fmt::format("{}{}{}{}{}{}{}{}{}{}", m.path, '\0', static_cast<std::uint64_t>(m.root.dev), '\0',
                       static_cast<std::uint64_t>(m.root.ino), '\0', m.volume.value_or(""), '\0', m.mount, '\0');
  return out;
}

Error damaged(const std::filesystem::path& file) {
  return Error(fmt::format(
      "The record {} of the volumes mounted in the folder is damaged: without it, the files of a volume that "
      "is out would be taken as deleted",
      debug_str(file.native())));
}

}  // namespace

MountSeen mount_seen_at(const std::string& path, std::string relative_path, const struct stat& st) {
  MountSeen m;
  m.path = std::move(relative_path);
  m.root = FileId{st.st_dev, st.st_ino};
  m.volume = volume_id_of(path);
  // Asks only for the unique mount id; when the call fails or the kernel leaves the bit out,
  // `mount` stays 0.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kMountIdUnique, &sx) == 0 &&
      (sx.stx_mask & kMountIdUnique) != 0)
    m.mount = sx.stx_mnt_id;
  return m;
}

// "Media/usb" covers "Media/usb" and "Media/usb/a" but not "Media/usbx", because the byte after
// the prefix must be '/'.
bool at_or_below(std::string_view path, std::string_view mount) {
  return path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

std::filesystem::path mount_record_path(const std::filesystem::path& data_dir, std::string_view folder_id) {
  // Swaps the catalog's ".db" for ".mounts", so the same folder-id checks apply.
  return catalog_path(data_dir, folder_id).replace_extension(".mounts");
}

std::vector<MountSeen> read_mount_record(const std::filesystem::path& file) {
  detail::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    throw os_error(errno).context(fmt::format("Failed to read the record {}", debug_str(file.native())));
  }
  std::string text;
  try {
    text = detail::read_all(fd.get());
  } catch (const Error& e) {
    throw e.context(fmt::format("Failed to read the record {}", debug_str(file.native())));
  }
  // An update in progress creates the file before it writes the record.
  if (text.empty()) return {};
  auto mounts = parse(text);
  if (!mounts) throw damaged(file);
  return std::move(*mounts);
}

void update_mount_record(const std::filesystem::path& file, const std::vector<MountSeen>& seen,
                         const std::vector<std::string>& dropped) {
  const auto failed = [&](int err) {
    return os_error(err).context(fmt::format("Failed to update the record {}", debug_str(file.native())));
  };
  // The lock is the record file's own; an update replaces the file, so a
  // lock taken on one that has been replaced meanwhile is taken again.
  detail::Fd fd;
  // After locking, checks that the locked file is still the one at the path. If another update has
  // renamed a new file into place, or stat fails, it opens and locks again. Reassigning `fd`
  // closes the old descriptor, which releases its lock.
  for (;;) {
    fd = detail::Fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw failed(errno);
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) throw failed(errno);
    struct stat held, now;
    if (::fstat(fd.get(), &held) != 0) throw failed(errno);
    if (::stat(file.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) break;
  }
  std::string text = detail::read_all(fd.get());
  std::vector<MountSeen> mounts;
  if (!text.empty()) {
    auto parsed = parse(text);
    if (!parsed) throw damaged(file);
    mounts = std::move(*parsed);
  }
  // Removes the dropped mount points and every entry that `seen` replaces, keeping what other
  // scans recorded. Sorting by path then gives a stable order.
  std::erase_if(mounts, [&](const MountSeen& m) {
    return std::find(dropped.begin(), dropped.end(), m.path) != dropped.end() ||
           std::any_of(seen.begin(), seen.end(), [&](const MountSeen& s) { return s.path == m.path; });
  });
  mounts.insert(mounts.end(), seen.begin(), seen.end());
  std::sort(mounts.begin(), mounts.end(), [](const MountSeen& a, const MountSeen& b) { return a.path < b.path; });

  // The temporary file lies in the same directory, so rename replaces the record in one step.
  // fsync runs first so the new name never points at unwritten data. fchmod is needed because
  // mkstemp creates the file with mode 0600.
  std::string temp = file.native() + ".XXXXXX";
  detail::Fd out(::mkstemp(temp.data()));
  if (!out) throw failed(errno);
  try {
    write_fd(out.get(), format(mounts));
    if (::fsync(out.get()) != 0) throw os_error(errno);
    if (::fchmod(out.get(), 0644) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) throw os_error(errno);
  } catch (const Error& e) {
    ::unlink(temp.c_str());
    throw e.context(fmt::format("Failed to update the record {}", debug_str(file.native())));
  }
}

}  // namespace kavri::storage
