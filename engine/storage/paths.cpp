/*
 * Checks peer-named relative paths and reaches them from an opened root with openat and
 * O_NOFOLLOW, so that no link below the root is followed. Whatever is found is checked again after
 * it is opened, since it may change between a check and an open. open_regular_below hands a final
 * link to open_link_target_below, which resolves it, checks it against the resolved root and walks
 * to it again with final_link off, so there is at most one such round. Temporary names are built
 * and recognised here. Fd owns each descriptor, so an early return or a throw closes it.
 */
#include "engine/storage/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "engine/util/debug_format.h"
#include "engine/util/error.h"

namespace kavri::storage {

// Splitting at both separators checks each component whichever separator another system would
// split at. An empty path gives one empty component and is refused, as are "a//b" and a trailing
// slash. "a/./b" fails at "." and "c:x" fails on the colon.
bool is_safe_relative_path(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view comp =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (comp.find(':') != std::string_view::npos) return false;
    if (comp.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void create_directories_below(const std::filesystem::path& root,
                              std::string_view relative_path) {
  if (!is_safe_relative_path(relative_path))
    throw Error(fmt::format("Refusing to create the unsafe path {}", debug_str(relative_path)));
  // With create, every directory before the last component exists afterwards; only the last is
  // made here.
  auto parent = detail::open_parent_nofollow(root, relative_path, /*create=*/true);
  const char* name = parent->name.c_str();
  if (::mkdirat(parent->dir.get(), name, 0777) == 0) return;
  int e = errno;
  struct stat st;
  // On EEXIST the entry is looked at unfollowed: a directory counts as success and a link is
  // refused as one met on the way. Anything else, or a failing fstatat, throws the original
  // EEXIST.
  if (e == EEXIST && ::fstatat(parent->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode))
      throw detail::LinkRefused(fmt::format("Refusing to follow the symbolic link {} below {}",
                                            debug_str(relative_path), debug_str(root.native())));
  }
  throw os_error(e);
}

std::string partial_file_name(std::string_view final_name) {
  // NAME_MAX bytes at most, suffix and leading dot included.
  constexpr std::size_t kRoom = 255 - 1 - kPartialSuffix.size();
  std::string out = ".";
  out += final_name.substr(0, kRoom);
  out += kPartialSuffix;
  return out;
}

bool is_partial_file_name(std::string_view name) {
  // At least one byte must lie between the dot and the suffix: ".x.kavri-part" (13 bytes) passes,
  // "..kavri-part" (12 bytes) does not.
  return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' &&
         name.substr(name.size() - kPartialSuffix.size()) == kPartialSuffix;
}

bool is_partial_path(std::string_view relative_path) {
  std::size_t sep = relative_path.find_last_of("/\\");
  return is_partial_file_name(sep == std::string_view::npos ? relative_path
                                                            : relative_path.substr(sep + 1));
}

namespace detail {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then take it back closed.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

LinkRefused link_refused(const std::filesystem::path& root, std::string_view walked) {
  return LinkRefused(fmt::format("Refusing to follow the symbolic link {} below {}",
                           debug_str(walked), debug_str(root.native())));
}

}  // namespace

std::optional<ParentDir> open_parent_nofollow(const std::filesystem::path& root,
                                              std::string_view relative_path, bool create) {
  // The root is opened following links, since the root itself may be a link. It is made only when
  // it is missing and create is set, and then opened again.
  Fd dir(::open(root.c_str(), kDirFlags));
  if (!dir && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
      throw os_error(ec).context(fmt::format("Failed to create folder {}", debug_str(root.native())));
    dir = Fd(::open(root.c_str(), kDirFlags));
  }
  if (!dir) {
    int e = errno;
    // Without create, a missing root or a root that is no directory gives nullopt instead of an
    // error.
    if (!create && (e == ENOENT || e == ENOTDIR)) return std::nullopt;
    throw os_error(e).context(fmt::format("Failed to open folder {}", debug_str(root.native())));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative_path.find('/', start);
    // The last component is returned as a name only: it is neither opened nor checked for
    // existence.
    if (slash == std::string_view::npos)
      return ParentDir{std::move(dir), std::string(relative_path.substr(start))};
    std::string comp(relative_path.substr(start, slash - start));
    std::string_view walked = relative_path.substr(0, slash);
    // Mostly the component is a directory that is there: opened at once,
    // never through a link. Anything else goes through the checks below.
    if (Fd next(::openat(dir.get(), comp.c_str(), kDirFlags | O_NOFOLLOW)); next) {
      dir = std::move(next);
      start = slash + 1;
      continue;
    }
    struct stat st;
    if (::fstatat(dir.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e != ENOENT) throw os_error(e);
      if (!create) return std::nullopt;
      // EEXIST is tolerated because another writer may make the directory between the fstatat and
      // the mkdirat.
      if (::mkdirat(dir.get(), comp.c_str(), 0777) != 0 && errno != EEXIST) throw os_error(errno);
    } else if (S_ISLNK(st.st_mode)) {
      throw link_refused(root, walked);
    } else if (!S_ISDIR(st.st_mode) && !create) {
      return std::nullopt;
    }
    // O_NOFOLLOW keeps a link swapped in since the check from being followed.
    Fd next(::openat(dir.get(), comp.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) {
      int e = errno;
      if (e == ELOOP) throw link_refused(root, walked);
      if (!create && (e == ENOENT || e == ENOTDIR)) return std::nullopt;
      throw os_error(e);
    }
    dir = std::move(next);
    start = slash + 1;
  }
}

void remove_tree_at(int dir, const std::string& name) noexcept {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  // If a link has replaced the directory since the fstatat, this open fails and nothing below it
  // is touched.
  int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Names are collected first so that the directory is not read while its entries are being
  // removed. The recursion works through this directory's own descriptor.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) remove_tree_at(::dirfd(d), n);
  ::closedir(d);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread from offset zero leaves the descriptor's offset untouched. EINTR retries the same
    // offset.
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

}  // namespace detail

namespace {

// ELOOP counts as missing because O_NOFOLLOW on a link gives it, so a link on the way reads as "no
// such file".
bool is_missing(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

bool is_excluded(int fd, const std::optional<FileId>& excluded) {
  if (!excluded) return false;
  struct stat st;
  // The identity is taken from the opened descriptor, so it is that of the directory actually
  // reached, not of a path that may have changed.
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return FileId{st.st_dev, st.st_ino} == *excluded;
}

// The fully resolved form of `path`; nullopt when it does not resolve.
std::optional<std::string> resolved(const std::filesystem::path& path) {
  // realpath with nullptr allocates the result, which is freed once it is copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

std::optional<FileId> file_id_of(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a link yields the identity of its target.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<detail::Fd> open_regular_below(const std::filesystem::path& root,
                                             std::string_view relative_path,
                                             const std::optional<FileId>& excluded,
                                             bool final_link) {
  using detail::Fd;
  Fd dir(::open(root.c_str(), detail::kDirFlags));
  if (!dir) {
    if (is_missing(errno)) return std::nullopt;
    throw os_error(errno);
  }
  // The root is checked too: a root that is the excluded directory yields nothing.
  if (is_excluded(dir.get(), excluded)) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative_path.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    std::string comp(relative_path.substr(start, slash - start));
    Fd next(::openat(dir.get(), comp.c_str(), detail::kDirFlags | O_NOFOLLOW));
    if (!next) {
      if (is_missing(errno)) return std::nullopt;
      throw os_error(errno);
    }
    if (is_excluded(next.get(), excluded)) return std::nullopt;
    dir = std::move(next);
  }
  std::string name(relative_path.substr(start));
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return std::nullopt;
    throw os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    if (!final_link) return std::nullopt;
    // The link is passed on by its full path under the unresolved root, and its target is resolved
    // there.
    return open_link_target_below(root, root / std::string(relative_path), excluded);
  }
  // Only a regular file is opened at all: opening a device can have effects
  // of its own, and a pipe would wait for a writer.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK keeps a pipe swapped in since the fstatat from blocking the open; the fstat below
  // then refuses it.
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (is_missing(errno)) return std::nullopt;
    throw os_error(errno);
  }
  struct stat got;
  if (::fstat(fd.get(), &got) != 0) throw os_error(errno);
  if (!S_ISREG(got.st_mode)) return std::nullopt;  // replaced since the check
  return fd;
}

std::optional<detail::Fd> open_link_target_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& link,
                                                 const std::optional<FileId>& excluded) {
  auto real_root = resolved(root);
  auto target = resolved(link);
  if (!real_root || !target) return std::nullopt;
  std::string prefix = *real_root;
  // The trailing slash keeps "/data/ab" from counting as below "/data/a". A target equal to the
  // root itself fails the size test.
  if (prefix.back() != '/') prefix += '/';
  if (target->size() <= prefix.size() || target->compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  // The target is reached again from the resolved root, with no link on the
  // way: whatever changed since the resolution, only a file below the root
  // is opened.
  return open_regular_below(*real_root, std::string_view(*target).substr(prefix.size()), excluded,
                            /*final_link=*/false);
}

}  // namespace kavri::storage
