#include "engine/storage/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/records/base64url.h"
#include "engine/util/blake3.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"

namespace kavri::storage {
namespace {

constexpr std::size_t kNameMax = 255;
// Bounds on the search for a free name; far beyond any real use.
constexpr unsigned kMaxTempNumber = 1000;
constexpr unsigned kMaxStoredNumber = 100000;

// Every PartialFile of the process, so that abandon_partial_files can reach
// their temporary files; the mutex also orders commits against it.
struct Registry {
  std::mutex mutex;
  std::unordered_set<PartialFile*> live;
  bool abandoned = false;
  // Per final name while files of it are open: how many, and the temporary
  // name number to try first for the next, so that many files of one name
  // waiting together (a batch) do not each try every number before theirs.
  struct TempNumbers {
    std::size_t open = 0;
    unsigned next = 0;
  };
  std::unordered_map<std::string, TempNumbers> temp_numbers;
  // The files of this process whose record entries name each directory
  // reference (see directory_ref): the last one removes it.
  std::unordered_map<std::string, std::size_t> ref_users;
};

// For tests: the error that a store is to fail with after as many more
// stores succeed (see fail_stores_for_testing). Apart from the registry: a
// store reads one flag, before it takes the registry's mutex.
struct StoreFailure {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  int error = 0;
  unsigned stores_before = 0;
};

StoreFailure& store_failure() {
  static StoreFailure f;
  return f;
}

// The error the store about to be tried fails with, for tests (0: none).
int injected_store_failure() noexcept {
  StoreFailure& f = store_failure();
  if (!f.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(f.mutex);
  if (f.error == 0) return 0;
  if (f.stores_before > 0) {
    --f.stores_before;
    return 0;
  }
  f.armed.store(false, std::memory_order_relaxed);
  return std::exchange(f.error, 0);
}

Registry& registry() {
  static Registry r;
  return r;
}

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

// Temporary name number `n` for `final_name`: the plain form, then with
// "-n" before the suffix.
std::string temp_candidate(std::string_view final_name, unsigned n) {
  if (n == 0) return partial_file_name(final_name);
  std::string number = "-" + std::to_string(n);
  std::size_t room = kNameMax - 1 - kPartialSuffix.size() - number.size();
  std::string out = ".";
  out += cut(final_name, room);
  out += number;
  out += kPartialSuffix;
  return out;
}

// File systems whose syncfs writes back every dirty page and inode, waits
// for them, commits the journal and flushes the device's cache: on these one
// syncfs makes a whole batch durable. Elsewhere (network and FUSE file
// systems, among others) each file is synced on its own.
bool syncfs_makes_durable(int fd) {
#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What tells a temporary file from a later file that got its inode number
// when it was gone (file systems give freed numbers out again, ext4 at once
// to the next file made in the same directory): its birth time where the
// file system keeps one ("b<seconds>.<nanoseconds>", hex), else its inode
// generation ("g<generation>"), which the file system changes each time it
// gives the number out. Empty where there is neither (ramfs, NFSv3, many
// FUSE file systems): there the inode number is all. Read from the file
// itself each time, never from a clock, so that it is the same for the
// writer that made the file and for any sweep after, on whatever file
// system the record lives. Entries of earlier versions hold it in this
// form.
std::string file_identity_text(int fd) noexcept {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return fmt::format("b{:x}.{:x}", static_cast<std::uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  // The kernel writes an int where the request's type says long: a zeroed
  // long holds it whatever its size, read the same way every time.
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    return fmt::format("g{:x}", static_cast<unsigned long>(generation));
  return {};
}

// The same in the fixed short form that entries hold now: "i" and the
// first 48 bits of the BLAKE3 digest of that text, in base64url (9 bytes in
// all, where the text takes up to 19). A later file is told apart unless
// its identity's digest starts with the same 48 bits: once in 2^48. Empty
// where the file has no identity.
constexpr std::size_t kCompactIdentitySize = 9;

std::string compact_file_identity(int fd) {
  const std::string text = file_identity_text(fd);
  if (text.empty()) return {};
  const Hash digest = blake3(text);
  return "i" + records::base64url_encode(std::span(digest.data(), 6));
}

// Whether the open file is the one whose identity an entry recorded as
// `recorded` (in either form; empty: nothing to tell it by).
bool has_identity(int fd, const std::string& recorded) {
  if (recorded.empty()) return true;
  if (recorded[0] == 'i') return compact_file_identity(fd) == recorded;
  return file_identity_text(fd) == recorded;
}

enum class Stale {
  removed,   // the file was ours and nobody held it: removed
  not_ours,  // another file that got the recorded one's inode: kept, the record is wrong
  kept,      // held by a writer, or no longer the file seen
};

// Removes `name` in `dir` when it is still the regular file `seen`, is the
// file its record entry was made for (`identity`, see has_identity; a file
// with the inode and name of the recorded one but another identity is the
// user's, kept), and no writer holds it: the lock is taken before the
// unlink, and the name must still lead to the file that was locked.
Stale remove_if_stale(int dir, const std::string& name, const struct stat& seen, const std::string& identity) noexcept {
  detail::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Stale::kept;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(opened, seen)) return Stale::kept;
  try {
    if (!has_identity(fd.get(), identity)) return Stale::not_ours;
  } catch (...) {
    return Stale::kept;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Stale::kept;
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return Stale::kept;
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? Stale::removed : Stale::kept;
}

// The names in `dir` (a descriptor that stays open, and whose position is
// left alone).
std::vector<std::string> list(int dir) noexcept {
  std::vector<std::string> out;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  try {
    while (dirent* ent = ::readdir(d)) {
      std::string_view n(ent->d_name);
      if (n != "." && n != "..") out.emplace_back(n);
    }
  } catch (...) {
  }
  ::closedir(d);
  return out;
}

constexpr const char* kRecordsDir = "receiving";

// The record entry of the file `st`.
std::string entry_name(const struct stat& st) {
  return fmt::format("{}-{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// The device and inode an entry name stands for.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_entry_name(const std::string& name) {
  std::uint64_t dev = 0, ino = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, dev);
  if (ec != std::errc() || p == end || *p != '-') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, ino);
  if (ec2 != std::errc() || q != end) return std::nullopt;
  return std::make_pair(dev, ino);
}

// The text of the entry `entry`, or nullopt when there is none.
std::optional<std::string> read_entry(int records, const std::string& entry) {
  std::string text(4096, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(records, entry.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// An entry's text: "i" and the 8 characters of its file's identity (see
// compact_file_identity), or "n" for a file without one, then where the
// file is (see PartialRecords), its temporary name without the leading "."
// and the suffix that every temporary name has:
// "iAbC-_xYzd2049-131074/IMG_0001.JPG" for ".../DCIM/.IMG_0001.JPG.kavri-part"
// when DCIM has the reference "d2049-131074". That keeps the text of
// a name of up to 31 bytes within the 59 bytes that ext4 keeps inside the
// entry itself, as a longer text takes a block of the disk, written when a
// file is created and freed (and discarded, on file systems mounted so)
// when it is stored.
//
// Texts of earlier versions are read as they were written: the place
// alone, with the whole temporary name (from the first version, starting
// with "d", "/" or "."), or the identity's long form and a colon before it
// ("b...:" or "g...:"). Read, every form gives the identity (either form, see
// has_identity) and the place with the whole temporary name.
struct EntryText {
  std::string identity;
  std::string place;
};

// `place` ends in a temporary name (see temp_candidate).
std::string entry_text(const std::string& identity, const std::string& place) {
  const std::size_t slash = place.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::string out = identity.empty() ? "n" : identity;
  out.append(place, 0, name);
  out.append(place, name + 1, place.size() - name - 1 - kPartialSuffix.size());
  return out;
}

EntryText parse_entry_text(std::string text) {
  if (!text.empty() && (text[0] == 'i' || text[0] == 'n')) {
    const bool identified = text[0] == 'i';
    const std::size_t at = identified ? kCompactIdentitySize : 1;
    if (text.size() <= at) return EntryText{};
    std::string place = text.substr(at);
    const std::size_t slash = place.rfind('/');
    place.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    place += kPartialSuffix;
    return EntryText{identified ? text.substr(0, at) : std::string(), std::move(place)};
  }
  if (!text.empty() && (text[0] == 'b' || text[0] == 'g')) {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) return EntryText{text.substr(0, colon), text.substr(colon + 1)};
  }
  return EntryText{{}, std::move(text)};
}

// The entry of the directory entry `name` whose own (unfollowed) metadata
// is `st`, when it is a temporary file recorded in `records`.
std::optional<EntryText> entry_of(int records, std::string_view name, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !is_partial_file_name(name)) return std::nullopt;
  std::optional<std::string> text = read_entry(records, entry_name(st));
  if (!text) return std::nullopt;
  EntryText entry = parse_entry_text(std::move(*text));
  const std::size_t slash = entry.place.rfind('/');
  if (std::string_view(entry.place).substr(slash == std::string::npos ? 0 : slash + 1) != name) return std::nullopt;
  return entry;
}

// Splits an entry's place into its directory and its name.
std::optional<std::pair<std::string, std::string>> split_entry(const std::string& text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) return std::nullopt;
  std::string dir = text.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = "/";
  return std::make_pair(std::move(dir), text.substr(slash + 1));
}

// The absolute path of the open directory `dir`.
std::optional<std::string> path_of(int dir) {
  std::string link = "/proc/self/fd/" + std::to_string(dir);
  std::string text(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      if (text.front() != '/') return std::nullopt;
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The record names a directory by a short entry of its own, "d<dev>-<ino>",
// whose text is the directory's path, so that the entry of each file (the
// reference, "/" and the file's name) is short enough for the file system
// to keep inside the entry itself: a path-long text takes a block of the
// disk, written when a file is created and freed (and, on file systems
// mounted to discard, discarded) when it is stored, for every file.
std::string directory_ref_name(const struct stat& st) { return "d" + entry_name(st); }

bool is_directory_ref(const std::string& name) {
  return name.size() > 1 && name[0] == 'd' && parse_entry_name(name.substr(1)).has_value();
}

// The reference for the open directory `dir` with its text `path`, made or
// brought up to date (a directory that moved); nullopt when it cannot be.
std::optional<std::string> directory_ref(int records, int dir, const std::string& path) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return std::nullopt;
  std::string ref = directory_ref_name(st);
  for (int tries = 0; tries < 3; ++tries) {
    std::optional<std::string> text = read_entry(records, ref);
    if (text == path) return ref;
    if (text) ::unlinkat(records, ref.c_str(), 0);
    if (::symlinkat(path.c_str(), records, ref.c_str()) != 0 && errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the directory `dir` is `root`, or (with `below`) lies under it.
bool within(const std::string& dir, const std::string& root, bool below) {
  if (dir == root) return true;
  if (!below) return false;
  if (root == "/") return true;
  return dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/';
}

// Whether an open file can be linked under a name (through /proc/self/fd,
// which needs no privilege); checked once.
bool can_link_open_files() {
  static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
  return yes;
}

// The error that making an unnamed file fails with, for tests (0: none).
std::atomic<int> g_unnamed_failure{0};

}  // namespace

bool held_by_writer(int fd) noexcept {
  int r;
  while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

bool held_by_writer(const std::filesystem::path& path) noexcept {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && held_by_writer(fd.get());
}

std::shared_ptr<const PartialRecords> PartialRecords::open(const std::filesystem::path& data_dir) {
  const std::filesystem::path where = data_dir / kRecordsDir;
  if (::mkdir(where.c_str(), 0700) != 0 && errno != EEXIST)
    throw os_error(errno).context(fmt::format("Failed to create {}", debug_str(where.native())));
  detail::Fd dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw os_error(errno).context(fmt::format("Failed to open {}", debug_str(where.native())));
  return std::make_shared<const PartialRecords>(std::move(dir));
}

std::shared_ptr<const PartialRecords> PartialRecords::existing(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return nullptr;
  const std::filesystem::path where = data_dir / kRecordsDir;
  detail::Fd dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return nullptr;
  return std::make_shared<const PartialRecords>(std::move(dir));
}

bool PartialRecords::holds(std::string_view name, const struct stat& st) const {
  return entry_of(dir_.get(), name, st).has_value();
}

void PartialRecords::remove_stale(const std::filesystem::path& dir, bool below) const noexcept {
  try {
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return;
    const std::string root(resolved);
    std::free(resolved);
    const std::vector<std::string> listed = list(dir_.get());
    std::unordered_set<std::string> refs_in_use;
    for (const std::string& entry : listed) {
      auto id = parse_entry_name(entry);
      if (!id) continue;  // not an entry of a file
      std::optional<std::string> text = read_entry(dir_.get(), entry);
      if (!text) continue;
      const EntryText recorded = parse_entry_text(std::move(*text));
      auto parts = split_entry(recorded.place);
      std::string ref;
      if (parts && parts->first.front() != '/') {
        // A directory named by its reference, which stays while an entry
        // that this sweep does not remove names it.
        ref = parts->first;
        std::optional<std::string> path = read_entry(dir_.get(), ref);
        if (!path) continue;
        parts->first = std::move(*path);
      }
      if (!parts || !within(parts->first, root, below)) {
        if (!ref.empty()) refs_in_use.insert(ref);
        continue;
      }
      const std::string& name = parts->second;
      detail::Fd at(::open(parts->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      bool gone;
      if (!at) {
        gone = errno == ENOENT || errno == ENOTDIR;
      } else if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT;
      } else {
        // Another file under that name now: ours was stored or removed.
        gone = static_cast<std::uint64_t>(st.st_dev) != id->first ||
               static_cast<std::uint64_t>(st.st_ino) != id->second || !S_ISREG(st.st_mode) ||
               remove_if_stale(at.get(), name, st, recorded.identity) != Stale::kept;
      }
      if (gone) ::unlinkat(dir_.get(), entry.c_str(), 0);
      else if (!ref.empty()) refs_in_use.insert(ref);
    }
    // References that no file's entry left names. A writer that makes a
    // file's entry checks its reference afterwards.
    for (const std::string& entry : listed)
      if (is_directory_ref(entry) && !refs_in_use.count(entry)) ::unlinkat(dir_.get(), entry.c_str(), 0);
  } catch (...) {
  }
}

namespace {

// "stem" + `number` + ".ext" of `name`, within NAME_MAX: the stem gives way
// first, then the extension.
std::string with_number(const std::string& name, std::string_view number) {
  std::string_view whole(name);
  std::size_t dot = whole.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = whole.size();
  std::string_view stem = whole.substr(0, dot);
  std::string_view ext = whole.substr(dot);
  if (stem.size() + number.size() + ext.size() > kNameMax) {
    std::size_t keep_ext = std::min(ext.size(), kNameMax / 2);
    ext = cut(ext, keep_ext);
    stem = cut(stem, kNameMax - number.size() - ext.size());
  }
  std::string out(stem);
  out += number;
  out += ext;
  return out;
}

}  // namespace

std::string numbered_name(const std::string& name, unsigned n) {
  return with_number(name, " (" + std::to_string(n) + ")");
}

std::string fitted_name(const std::string& name) { return name.size() <= kNameMax ? name : with_number(name, ""); }

PartialFile::PartialFile(int dir, std::string final_name, mode_t mode,
                         std::shared_ptr<const PartialRecords> records,
                         const std::unordered_set<std::string>* reserved, Form form)
    : final_name_(std::move(final_name)), records_(std::move(records)) {
  if (final_name_.empty() || final_name_ == "." || final_name_ == ".." ||
      final_name_.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    throw Error(fmt::format("Invalid file name {}", debug_str(final_name_)));
  if (!records_) throw Error("Files being received need the record of their node");
  dir_ = detail::Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dir_) throw os_error(errno);

  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.abandoned) throw Error("No new files are written: the program is ending");
  if (form == Form::unnamed_when_free && can_link_open_files()) {
    struct stat there;
    const std::string stored = fitted_name(final_name_);
    if (::fstatat(dir_.get(), stored.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // Where that fails (a file system without such files says
      // EOPNOTSUPP, EISDIR or EINVAL) the file is made named, which
      // reports any error of its own.
      if (g_unnamed_failure.load() == 0)
        file_ = detail::Fd(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
      if (file_) {
        reg.live.insert(this);
        return;
      }
    }
  }
  auto known = reg.temp_numbers.find(final_name_);
  unsigned n = known == reg.temp_numbers.end() ? 0 : known->second.next;
  n = take_temp_name(n, reserved, [&](const std::string& name) {
    return detail::Fd(::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  });
  reg.live.insert(this);
  Registry::TempNumbers& numbers = reg.temp_numbers[final_name_];
  ++numbers.open;
  numbers.next = n + 1;
  numbered_ = true;
}

unsigned PartialFile::take_temp_name(unsigned n, const std::unordered_set<std::string>* reserved,
                                     const std::function<detail::Fd(const std::string&)>& make) {
  Registry& reg = registry();
  for (unsigned tries = 0;; ++tries) {
    std::string name = temp_candidate(final_name_, n);
    if (reserved != nullptr && reserved->count(name) != 0) {
      ++n;
      continue;
    }
    detail::Fd fd = make(name);
    if (!fd) {
      int e = errno;
      if (e != EEXIST || tries >= 2 * kMaxTempNumber)
        throw os_error(e).context(fmt::format("Failed to create {}", debug_str(name)));
      // A dead writer's file is removed and its name used; a live writer's
      // name, and a file of the user's, are left alone.
      struct stat there;
      Stale stale = Stale::kept;
      if (::fstatat(dir_.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        if (std::optional<EntryText> recorded = entry_of(records_->fd(), name, there))
          stale = remove_if_stale(dir_.get(), name, there, recorded->identity);
      if (stale != Stale::kept) ::unlinkat(records_->fd(), entry_name(there).c_str(), 0);
      if (stale != Stale::removed) ++n;
      continue;
    }
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat mine, now;
    if (locked != 0 || ::fstat(fd.get(), &mine) != 0) {
      Error failure = os_error(errno).context(fmt::format("Failed to lock {}", debug_str(name)));
      ::unlinkat(dir_.get(), name.c_str(), 0);
      throw failure;
    }
    // Whatever took the name from under us (the user, another program):
    // then the name leads elsewhere, or nowhere.
    if (::fstatat(dir_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, now)) continue;
    // The record, before anything is written: a sweep takes a file for
    // ours only when it finds it there. Without the directory's path (no
    // /proc) the entry holds the name alone: the file is still known for
    // ours, but a sweep cannot find it should its writer die.
    // A directory that a live file of this process is in has its
    // reference already.
    std::optional<std::string> where, ref;
    struct stat dir_st;
    if (::fstat(dir_.get(), &dir_st) == 0 && reg.ref_users.count(directory_ref_name(dir_st)) != 0)
      ref = directory_ref_name(dir_st);
    const bool reused = ref.has_value();
    if (!reused) {
      where = path_of(dir_.get());
      if (where) ref = directory_ref(records_->fd(), dir_.get(), *where);
    }
    const std::string place =
        ref ? *ref + "/" + name : !where ? name : *where == "/" ? "/" + name : *where + "/" + name;
    const std::string text = entry_text(compact_file_identity(fd.get()), place);
    std::string entry = entry_name(mine);
    int recorded = ::symlinkat(text.c_str(), records_->fd(), entry.c_str());
    // An entry left for a file that was stored or removed since.
    if (recorded != 0 && errno == EEXIST && ::unlinkat(records_->fd(), entry.c_str(), 0) == 0)
      recorded = ::symlinkat(text.c_str(), records_->fd(), entry.c_str());
    // A sweep that began before the entry was made may have taken the
    // reference for unused.
    if (recorded == 0 && ref) {
      if (!reused) directory_ref(records_->fd(), dir_.get(), *where);
      ++reg.ref_users[*ref];
      ref_ = *ref;
    }
    if (recorded != 0) {
      Error failure = os_error(errno).context(fmt::format("Failed to record {}", debug_str(name)));
      ::unlinkat(dir_.get(), name.c_str(), 0);
      throw failure;
    }
    file_ = std::move(fd);
    temp_name_ = std::move(name);
    entry_ = std::move(entry);
    return n;
  }
}

int PartialFile::link_as(const std::string& name) const {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file_.get());
  return ::linkat(AT_FDCWD, path, dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

void PartialFile::forget() noexcept {
  if (entry_.empty()) return;
  ::unlinkat(records_->fd(), entry_.c_str(), 0);
  entry_.clear();
  if (ref_.empty()) return;
  Registry& reg = registry();
  auto users = reg.ref_users.find(ref_);
  if (users != reg.ref_users.end() && --users->second == 0) {
    reg.ref_users.erase(users);
    ::unlinkat(records_->fd(), ref_.c_str(), 0);
  }
  ref_.clear();
}

PartialFile::~PartialFile() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.live.erase(this);
  if (!done_ && !unnamed()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  forget();
  if (!numbered_) return;
  auto numbers = reg.temp_numbers.find(final_name_);
  if (numbers != reg.temp_numbers.end() && --numbers->second.open == 0) reg.temp_numbers.erase(numbers);
}

void PartialFile::sync_data() {
  if (::fsync(file_.get()) != 0)
    throw os_error(errno).context(fmt::format("Failed to write {}", debug_str(final_name_)));
}

void PartialFile::commit_replacing() {
  sync_data();
  rename_replacing();
}

void PartialFile::rename_replacing() {
  if (const int e = injected_store_failure())
    throw os_error(e).context(fmt::format("Failed to store {}", debug_str(final_name_)));
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (done_) throw Error(fmt::format("{} was not stored: the program is ending", debug_str(final_name_)));
  if (unnamed()) {
    const int e = link_as(final_name_);
    if (e == 0) {
      done_ = true;
      stored_name_ = final_name_;
      reg.live.erase(this);
      return;
    }
    if (e != EEXIST) throw os_error(e).context(fmt::format("Failed to store {}", debug_str(final_name_)));
    // A file took the name meanwhile: it is replaced as a named file
    // replaces, from a temporary name. That name lives only until the
    // rename below, while no other file of this receive is stored, so no
    // final name of a file received with this one needs keeping free.
    take_temp_name(0, nullptr, [&](const std::string& name) {
      const int linked = link_as(name);
      if (linked == 0) return detail::Fd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
      errno = linked;
      return detail::Fd();
    });
  }
  // The file that is replaced keeps its permissions.
  struct stat old;
  if (::fstatat(dir_.get(), final_name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    ::fchmod(file_.get(), old.st_mode & 07777);
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), final_name_.c_str()) != 0)
    throw os_error(errno).context(fmt::format("Failed to store {}", debug_str(final_name_)));
  done_ = true;
  stored_name_ = final_name_;
  reg.live.erase(this);
  forget();
}

std::string PartialFile::commit_keeping_existing() {
  sync_data();
  return rename_keeping_existing(nullptr);
}

std::string PartialFile::rename_keeping_existing(std::unordered_map<std::string, unsigned>* taken) {
  if (const int e = injected_store_failure())
    throw os_error(e).context(fmt::format("Failed to store {}", debug_str(fitted_name(final_name_))));
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (done_) throw Error(fmt::format("{} was not stored: the program is ending", debug_str(final_name_)));
  unsigned first = 0;
  unsigned& next = taken ? (*taken)[final_name_] : first;
  for (unsigned n = next; n <= kMaxStoredNumber; ++n) {
    std::string name = n == 0 ? fitted_name(final_name_) : numbered_name(final_name_, n);
    const char* from = temp_name_.c_str();
    int e = 0;
    if (unnamed()) {
      e = link_as(name);
    } else if (::renameat2(dir_.get(), from, dir_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno;
      if (e == EINVAL || e == ENOSYS) {
        // A file system without RENAME_NOREPLACE: a hard link never
        // replaces anything either.
        e = ::linkat(dir_.get(), from, dir_.get(), name.c_str(), 0) == 0 ? 0 : errno;
        if (e == 0) ::unlinkat(dir_.get(), from, 0);
      }
    }
    if (e == 0) {
      done_ = true;
      stored_name_ = name;
      reg.live.erase(this);
      forget();
      next = n + 1;
      return name;
    }
    if (e != EEXIST) throw os_error(e).context(fmt::format("Failed to store {}", debug_str(name)));
  }
  throw Error(fmt::format("Failed to store {}: no free name", debug_str(final_name_)));
}

CommitBatch::CommitBatch(std::size_t max_files, std::uint64_t max_bytes, Naming naming)
    : max_files_(std::max<std::size_t>(max_files, 1)), max_bytes_(max_bytes), naming_(naming) {}

CommitBatch::~CommitBatch() = default;  // the PartialFiles remove what was not renamed

void CommitBatch::add(std::unique_ptr<PartialFile> file, std::uint64_t size) {
  files_.push_back(std::move(file));
  bytes_ += size;
  if (full(files_.size(), bytes_)) commit();
}

void CommitBatch::commit() {
  std::vector<std::unique_ptr<PartialFile>> files = std::move(files_);
  files_.clear();
  bytes_ = 0;
  commit(std::move(files));
}

void CommitBatch::commit(std::vector<std::unique_ptr<PartialFile>> files) {
  // Whatever fails from here on: the files not yet renamed are removed with
  // `files`.
  if (files.empty()) return;

  // 1. The data of every file on the disk. Files are grouped by device; the
  // first file of a device (the oldest opened) carries its syncfs.
  struct Device {
    dev_t dev;
    bool by_syncfs;
    bool synced = false;
  };
  std::vector<Device> devices;
  for (const auto& f : files) {
    struct stat st;
    if (::fstat(f->fd(), &st) != 0)
      throw os_error(errno).context(fmt::format("Failed to write {}", debug_str(f->final_name())));
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.dev == st.st_dev; });
    if (it == devices.end()) {
      devices.push_back(Device{st.st_dev, syncfs_makes_durable(f->fd())});
      it = devices.end() - 1;
    }
    if (!it->by_syncfs) {
      if (::fdatasync(f->fd()) != 0)
        throw os_error(errno).context(fmt::format("Failed to write {}", debug_str(f->final_name())));
    } else if (!it->synced) {
      if (::syncfs(f->fd()) != 0)
        throw os_error(errno).context(fmt::format("Failed to write {}", debug_str(f->final_name())));
      it->synced = true;
    }
  }
  // That syncfs also made the renames of earlier batches on those devices
  // durable.
  std::erase_if(renamed_, [&](const Renamed& r) {
    return r.syncfs_covers && std::any_of(devices.begin(), devices.end(), [&](const Device& d) {
             return d.synced && d.dev == r.dev;
           });
  });

  // 2. The renames, in order.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    struct stat dir;
    if (::fstat(f->dir_.get(), &dir) != 0)
      throw os_error(errno).context(fmt::format("Failed to store {}", debug_str(f->final_name())));
    if (naming_ == Naming::replacing) f->rename_replacing();
    else f->rename_keeping_existing(&taken_);
    if (on_stored) on_stored(*f, i);
    bool known = std::any_of(renamed_.begin(), renamed_.end(),
                             [&](const Renamed& r) { return r.dev == dir.st_dev && r.ino == dir.st_ino; });
    if (!known) {
      auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.dev == dir.st_dev; });
      detail::Fd copy(::fcntl(f->dir_.get(), F_DUPFD_CLOEXEC, 0));
      if (!copy) throw os_error(errno).context(fmt::format("Failed to store {}", debug_str(f->final_name())));
      renamed_.push_back(Renamed{dir.st_dev, dir.st_ino, std::move(copy), it != devices.end() && it->by_syncfs});
    }
    f.reset();
  }
  // 3. Directories on file systems that syncfs does not cover: their renames
  // are made durable now, as their files' data was.
  make_renames_durable(/*all=*/false);
}

void CommitBatch::finish() {
  commit();
  make_renames_durable(/*all=*/true);
}

void CommitBatch::make_renames_durable(bool all) {
  std::vector<dev_t> synced;
  while (!renamed_.empty()) {
    auto it = std::find_if(renamed_.begin(), renamed_.end(), [&](const Renamed& r) { return all || !r.syncfs_covers; });
    if (it == renamed_.end()) break;
    if (!it->syncfs_covers) {
      if (::fsync(it->dir.get()) != 0) throw os_error(errno).context("Failed to store the received files");
    } else if (std::find(synced.begin(), synced.end(), it->dev) == synced.end()) {
      if (::syncfs(it->dir.get()) != 0) throw os_error(errno).context("Failed to store the received files");
      synced.push_back(it->dev);
    }
    renamed_.erase(it);
  }
}

void fail_unnamed_files_for_testing(int error) noexcept { g_unnamed_failure.store(error); }

void fail_stores_for_testing(int error, unsigned after) noexcept {
  StoreFailure& f = store_failure();
  std::lock_guard lock(f.mutex);
  f.error = error;
  f.stores_before = after;
  f.armed.store(error != 0, std::memory_order_release);
}

void abandon_partial_files() noexcept {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.abandoned = true;
  for (PartialFile* p : reg.live) {
    if (!p->unnamed()) ::unlinkat(p->dir_.get(), p->temp_name_.c_str(), 0);
    p->forget();
    p->done_ = true;
  }
  reg.live.clear();
}

}  // namespace kavri::storage
