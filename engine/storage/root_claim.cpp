#include "engine/storage/root_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/storage/catalog.h"
#include "engine/storage/volume_id.h"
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

// The directory at `path` as a folder's record knows it.
std::optional<DirIdentity> directory_identity(const std::string& path) {
  std::optional<FileId> file = file_id_of(path);
  if (!file) return std::nullopt;
  return DirIdentity{*file, volume_id_of(path), mount_id_of(path)};
}

bool same_directory(const DirIdentity& a, const DirIdentity& b) {
  if (a.volume && b.volume) return *a.volume == *b.volume && a.file.ino == b.file.ino;
  return a.file == b.file;
}

// The same directory, and known to be: by its volume's id, or by the mount
// that it is reached through (one file system for the mount's whole life).
bool confirmed_directory(const DirIdentity& held, const DirIdentity& now) {
  if (!same_directory(held, now)) return false;
  if (held.volume && now.volume) return true;
  return held.mount && now.mount && *held.mount == *now.mount && held.file == now.file;
}

// A record: the root's text, then (from records that know it) a NUL and the
// directory's device and inode as "<dev>-<ino>", then (where the volume's
// id is known) a NUL and that id; where no volume's id is known but the
// mount's is, a NUL, nothing, a NUL and the mount's id. A path never holds
// a NUL, so a record without one is an older record of the text alone; one
// without the second is an older record without the volume's id.
struct Record {
  std::string root;
  std::optional<DirIdentity> id;
};

Record parse_record(const std::string& text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string::npos) return Record{text, std::nullopt};
  Record r{text.substr(0, nul), std::nullopt};
  const std::size_t second = text.find('\0', nul + 1);
  std::uint64_t dev = 0, ino = 0;
  const char* p = text.data() + nul + 1;
  const char* end = text.data() + (second == std::string::npos ? text.size() : second);
  auto [q, e1] = std::from_chars(p, end, dev);
  if (e1 == std::errc() && q != end && *q == '-') {
    auto [t, e2] = std::from_chars(q + 1, end, ino);
    if (e2 == std::errc() && t == end) {
      r.id = DirIdentity{FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)}, std::nullopt, std::nullopt};
      if (second != std::string::npos) {
        const std::size_t third = text.find('\0', second + 1);
        std::string volume = text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
        if (!volume.empty()) r.id->volume = std::move(volume);
        if (third != std::string::npos && third + 1 < text.size()) r.id->mount = text.substr(third + 1);
      }
    }
  }
  return r;
}

// The directory `ours` as its record keeps it: a volume id that cannot be
// read this time (the device is busy, or this user may not read it) is
// not forgotten.
DirIdentity as_recorded(DirIdentity ours, const Record& recorded) {
  if (!ours.volume && recorded.id && recorded.id->file == ours.file) ours.volume = recorded.id->volume;
  return ours;
}

// The mount is kept only where no volume's id is: the volume's id says
// more, and a record of a volume with an id keeps the form that earlier
// versions read.
std::string record_text(const std::string& root, const std::optional<DirIdentity>& id) {
  if (!id) return root;
  std::string text = fmt::format("{}{}{}-{}", root, '\0', static_cast<std::uint64_t>(id->file.dev),
                                 static_cast<std::uint64_t>(id->file.ino));
  if (id->volume)
    text += '\0' + *id->volume;
  else if (id->mount)
    text += std::string(2, '\0') + *id->mount;
  return text;
}

// The same folder: the directory that the record names, by whatever path.
// A record without the directory's identity, or a root that does not exist
// (nothing is recorded or scanned for it), goes by the text, and by two
// names of one existing directory.
bool same_folder(const Record& recorded, const std::string& ours, const std::optional<DirIdentity>& our_id) {
  if (recorded.id && our_id) return same_directory(*recorded.id, *our_id);
  if (recorded.root == ours) return true;
  if (recorded.id) return false;
  auto theirs = directory_identity(recorded.root);
  return theirs && our_id && same_directory(*theirs, *our_id);
}

// The files SQLite keeps beside a catalog file, the longest last.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Fails, naming the catalog, when the names of the catalog's files are too
// long for the data directory's file system: SQLite would fail later with a
// text that names nothing, after making some of them.
void check_name_length(const std::filesystem::path& data_dir, const std::filesystem::path& catalog) {
  long max = ::pathconf(data_dir.empty() ? "." : data_dir.c_str(), _PC_NAME_MAX);
  if (max <= 0) max = NAME_MAX;
  if (catalog.filename().native().size() + kCompanions[2].size() > static_cast<std::size_t>(max))
    throw os_error(ENAMETOOLONG).context(fmt::format("Failed to open the catalog {}", debug_str(catalog.native())));
}

// Removes every row of `folder_id` from the catalog `file`, when there is
// one.
void clear_rows(const std::filesystem::path& file, std::string_view folder_id) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return;
  try {
    Catalog catalog = open_catalog(file);
    clear_folder_rows(catalog, folder_id);
  } catch (const Error& e) {
    throw e.context(fmt::format("Failed to open the catalog {}", debug_str(file.native())));
  }
}

}  // namespace

std::filesystem::path root_claim_path(const std::filesystem::path& data_dir,
                                      std::string_view folder_id) {
  return catalog_path(data_dir, folder_id).replace_extension(".root");
}

namespace {

// What the ways on that a refusal names cost: the folder is shared anew,
// with no deletion record for what was there before.
constexpr std::string_view kStartsAfresh =
    "either way it starts afresh as a new folder, and joiners keep their copies of the files shared before";

// The refusal of `ours` as another folder than the one recorded for the id.
// Where both have the same text the path now leads to another directory
// (another volume in the same slot, a folder made anew), and the message
// says so rather than name the path twice.
std::string another_folder_message(std::string_view folder_id, const std::string& recorded,
                                   const std::string& ours, const std::filesystem::path& file) {
  if (recorded == ours)
    return fmt::format(
        "The folder {} is now another directory than the one shared as {} in this data directory: share it "
        "under another folder ID (-f ID), or remove the record {} to give the ID to it; {}",
        debug_str(lossy_utf8(ours)), debug_str(folder_id), debug_str(file.native()), kStartsAfresh);
  return fmt::format(
      "Folder ID {} belongs to the folder {} in this data directory, not to {}: share {} under another "
      "folder ID (-f ID), or remove the record {} to give the ID to {}; {}",
      debug_str(folder_id), debug_str(lossy_utf8(recorded)), debug_str(lossy_utf8(ours)),
      debug_str(lossy_utf8(ours)), debug_str(file.native()), debug_str(lossy_utf8(ours)), kStartsAfresh);
}

std::string in_use_message(std::string_view folder_id, const std::string& recorded, const std::string& ours) {
  if (recorded == ours)
    return fmt::format(
        "Folder ID {} is in use for another directory than the one now at {}; this data directory cannot use "
        "it for both at the same time",
        debug_str(folder_id), debug_str(lossy_utf8(ours)));
  return fmt::format(
      "Folder ID {} is in use for the folder {}; this data directory cannot use it for {} at "
      "the same time",
      debug_str(folder_id), debug_str(lossy_utf8(recorded)), debug_str(lossy_utf8(ours)));
}

// Opens the record file, making it when `create`; `made` tells whether this
// call made it. Without `create`, an empty Fd when there is none.
detail::Fd open_record(const std::filesystem::path& file, bool create, bool& made) {
  made = false;
  detail::Fd fd;
  if (create) {
    fd = detail::Fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    made = static_cast<bool>(fd);
  }
  if (!fd && (!create || errno == EEXIST)) {
    fd = detail::Fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && !create && errno == ENOENT) return fd;
  }
  if (!fd)
    throw os_error(errno).context(fmt::format("Failed to open the folder record {}", debug_str(file.native())));
  return fd;
}

// The record of the folder that it names, as it follows the folder `ours`
// now at `path`: it takes the directory's identity as `ours` gives it, and
// the folder's path where the recorded text no longer leads to it (a
// folder moved on its volume); a text that still leads to it (another
// name of the folder) stays. Returns the root's text and the record.
std::pair<std::string, std::string> followed_record(const Record& recorded, const std::string& path,
                                                    const DirIdentity& ours) {
  std::string root = recorded.root;
  if (root != path) {
    const std::optional<DirIdentity> there = directory_identity(root);
    if (!there || !same_directory(*there, ours)) root = path;
  }
  std::string text = record_text(root, ours);
  return {std::move(root), std::move(text)};
}

// What the catalog's files say of the folder at `path`: how many files it
// tracks, whether one of them is there as recorded (the same size and
// modification time), and how many are there by name only.
struct TrackedFilesFound {
  std::size_t tracked = 0;
  std::size_t by_name = 0;
  bool one_as_recorded = false;
};

TrackedFilesFound find_tracked_files(Catalog& catalog, std::string_view folder_id, const std::string& path) {
  TrackedFilesFound found;
  Statement files = catalog.prepare(
      "SELECT relative_path, file_size, mtime_ns FROM tracked_files WHERE folder_id = ?1 AND is_directory = 0");
  files.bind_text(1, folder_id);
  while (files.step()) {
    ++found.tracked;
    struct stat st;
    if (::lstat((path + "/" + files.column_text(0)).c_str(), &st) != 0) continue;
    const std::uint64_t mtime_ns =
        st.st_mtim.tv_sec < 0 ? 0
                              : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    if (!S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == files.column_u64(1) &&
        mtime_ns == files.column_u64(2)) {
      found.one_as_recorded = true;
      return found;
    }
    ++found.by_name;
  }
  return found;
}

// The refusal of a folder that none of its tracked files confirms.
std::string no_file_found_message(std::string_view folder_id, const std::string& path,
                                  const std::filesystem::path& record, const TrackedFilesFound& found) {
  std::string what =
      found.tracked == 1
          ? fmt::format("The one file that {} tracks is not in the folder {}", debug_str(folder_id),
                        debug_str(lossy_utf8(path)))
          : fmt::format("None of the {} files that {} tracks is in the folder {}", found.tracked,
                        debug_str(folder_id), debug_str(lossy_utf8(path)));
  if (found.by_name == 1 && found.tracked == 1)
    what += " (a file of its name is, with another size or modification time)";
  else if (found.by_name == 1)
    what += " (one is there by name, with another size or modification time)";
  else if (found.by_name > 1)
    what += fmt::format(" ({} are there by name, with another size or modification time)", found.by_name);
  return fmt::format(
      "{}, and no volume id tells that it is the folder shared as {} before. If it is, and its files were "
      "deleted, moved or renamed, share it under another folder ID (-f ID), or remove the record {} to give the "
      "ID to it; {}",
      what, debug_str(folder_id), debug_str(record.native()), kStartsAfresh);
}

}  // namespace

RootClaim claim_catalog_root(const std::filesystem::path& data_dir, std::string_view folder_id,
                             const std::filesystem::path& root, ClaimFor use) {
  const std::filesystem::path catalog = catalog_path(data_dir, folder_id);
  check_name_length(data_dir, catalog);
  const std::filesystem::path file = root_claim_path(data_dir, folder_id);
  std::string ours = normalised(root);
  const std::optional<DirIdentity> our_id = directory_identity(ours);
  const bool joining = use == ClaimFor::joining;
  bool made = false;
  // A join makes no record before it commits.
  detail::Fd fd = open_record(file, /*create=*/!joining, made);
  if (!fd) {
    RootClaim claim(std::move(fd), ours, ours, catalog, folder_id);
    claim.pending_ = true;
    return claim;
  }

  lock_range(fd.get(), F_WRLCK, kGate, /*wait=*/true);
  GateHold gate{fd.get()};
  const std::string text = detail::read_all(fd.get());
  const Record recorded = parse_record(text);
  const bool same = !text.empty() && same_folder(recorded, ours, our_id);
  if (joining) {
    // Refused at once while another folder holds the catalog; otherwise
    // nothing is held or changed until the join commits.
    if (!text.empty() && !same) {
      if (!lock_range(fd.get(), F_WRLCK, kHolders, /*wait=*/false))
        throw Error(in_use_message(folder_id, recorded.root, ours));
      lock_range(fd.get(), F_UNLCK, kHolders, /*wait=*/false);
    }
    RootClaim claim(std::move(fd), ours, ours, catalog, folder_id);
    claim.pending_ = true;
    return claim;
  }
  if (same) {
    // The record stays as it is until the folder is confirmed
    // (check_folder).
    lock_range(fd.get(), F_RDLCK, kHolders, /*wait=*/true);
    RootClaim claim(std::move(fd), recorded.root, ours, catalog, folder_id);
    claim.identity_ = recorded.id;
    return claim;
  }
  if (!text.empty()) throw Error(another_folder_message(folder_id, recorded.root, ours, file));
  if (!lock_range(fd.get(), F_WRLCK, kHolders, /*wait=*/false)) {
    if (made) ::unlink(file.c_str());
    throw Error(in_use_message(folder_id, recorded.root, ours));
  }
  RootClaim claim(std::move(fd), ours, ours, catalog, folder_id);
  claim.record_folder(file, made, text, record_text(ours, our_id));
  claim.identity_ = our_id;
  claim.confirmed_ = true;
  return claim;
}

// With the gate and the holders' range held exclusively: the record comes
// to name this claim's folder. Whatever the catalog holds for the id was
// recorded for another folder, or for none that is known.
void RootClaim::record_folder(const std::filesystem::path& file, bool made, const std::string& previous,
                              const std::string& record) {
  try {
    clear_rows(catalog_file_, folder_id_);
    try {
      replace_all(fd_.get(), record);
    } catch (const Error& e) {
      throw e.context(fmt::format("Failed to write the folder record {}", debug_str(file.native())));
    }
  } catch (...) {
    if (made) {
      ::unlink(file.c_str());
    } else {
      try {
        replace_all(fd_.get(), previous);
      } catch (const Error&) {
      }
    }
    throw;
  }
  lock_range(fd_.get(), F_RDLCK, kHolders, /*wait=*/true);
  recorded_now_ = true;
  record_ = file;
  made_record_ = made;
  previous_ = previous;
}

void RootClaim::commit() {
  if (!pending_) return;
  const std::filesystem::path file = std::filesystem::path(catalog_file_).replace_extension(".root");
  bool made = false;
  if (!fd_) fd_ = open_record(file, /*create=*/true, made);
  lock_range(fd_.get(), F_WRLCK, kGate, /*wait=*/true);
  GateHold gate{fd_.get()};
  const std::string text = detail::read_all(fd_.get());
  const Record recorded = parse_record(text);
  // The destination as it is now: made since the claim, or another
  // directory at its path.
  const std::optional<DirIdentity> our_id = directory_identity(path_);
  if (!text.empty() && same_folder(recorded, path_, our_id)) {
    if (our_id && recorded.id) {
      // The path and the device number follow the folder; what would
      // confirm it later (its volume's id, its mount) stays as recorded.
      DirIdentity followed = *our_id;
      followed.volume = recorded.id->volume;
      followed.mount = recorded.id->mount;
      auto [root, updated] = followed_record(recorded, path_, followed);
      if (updated != text) {
        try {
          replace_all(fd_.get(), updated);
          root_ = std::move(root);
        } catch (const Error&) {
          // The record still names the folder as before.
        }
      } else {
        root_ = std::move(root);
      }
    } else {
      root_ = recorded.root;
    }
    lock_range(fd_.get(), F_RDLCK, kHolders, /*wait=*/true);
    identity_ = recorded.id;
    pending_ = false;
    return;
  }
  if (!lock_range(fd_.get(), F_WRLCK, kHolders, /*wait=*/false)) {
    if (made) ::unlink(file.c_str());
    throw Error(in_use_message(folder_id_, recorded.root, path_));
  }
  try {
    record_folder(file, made, text, record_text(path_, our_id));
  } catch (...) {
    lock_range(fd_.get(), F_UNLCK, kHolders, /*wait=*/false);
    throw;
  }
  identity_ = our_id;
  confirmed_ = true;
  pending_ = false;
}

void RootClaim::refresh_record(const DirIdentity& now) {
  if (!fd_) return;
  try {
    lock_range(fd_.get(), F_WRLCK, kGate, /*wait=*/true);
    GateHold gate{fd_.get()};
    const std::string text = detail::read_all(fd_.get());
    const Record recorded = parse_record(text);
    // Another claim may have given the id to another folder meanwhile.
    if (text.empty() || !same_folder(recorded, path_, now)) return;
    auto [root, updated] = followed_record(recorded, path_, as_recorded(now, recorded));
    if (updated != text) replace_all(fd_.get(), updated);
    root_ = std::move(root);
  } catch (const Error&) {
    // The record still names the folder as before; the next confirmation
    // tries again.
  }
}

void RootClaim::check_folder(Catalog& catalog) {
  struct stat st;
  // A folder that is missing, or no directory, is the scan's to report.
  if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::optional<DirIdentity> now = directory_identity(path_);
  if (!now) return;
  if (identity_ && !same_directory(*identity_, *now))
    throw Error(fmt::format("The folder {} is now another directory than the one shared as {}",
                            debug_str(lossy_utf8(path_)), debug_str(folder_id_)));
  const bool by_identity = identity_ && confirmed_directory(*identity_, *now);
  if (!by_identity) {
    TrackedFilesFound found;
    try {
      found = find_tracked_files(catalog, folder_id_, path_);
    } catch (const Error&) {
      return;  // a catalog that cannot be read is the scan's to report
    }
    if (found.tracked != 0 && !found.one_as_recorded)
      throw Error(no_file_found_message(folder_id_, path_,
                                        std::filesystem::path(catalog_file_).replace_extension(".root"), found));
  }
  // Confirmed: from now on the folder is the directory as it is now.
  const DirIdentity confirmed = identity_ ? as_recorded(*now, Record{root_, identity_}) : *now;
  const bool changed = !confirmed_ || !identity_ || identity_->file != confirmed.file ||
                       identity_->volume != confirmed.volume || identity_->mount != confirmed.mount;
  identity_ = confirmed;
  confirmed_ = true;
  if (changed && !pending_) refresh_record(confirmed);
}

void clear_folder_rows(Catalog& catalog, std::string_view folder_id) {
  for (const char* sql : {"DELETE FROM tombstones WHERE folder_id = ?1",
                          "DELETE FROM tracked_files WHERE folder_id = ?1"}) {
    Statement statement = catalog.prepare(sql);
    statement.bind_text(1, folder_id);
    statement.run();
  }
}

void RootClaim::undo() noexcept {
  if (!recorded_now_) return;
  recorded_now_ = false;
  if (made_record_) {
    ::unlink(record_.c_str());
    return;
  }
  try {
    replace_all(fd_.get(), previous_);
  } catch (const Error&) {
  }
}

Catalog open_claimed_catalog(RootClaim& claim) {
  const std::filesystem::path& file = claim.catalog_file();
  auto exists = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  std::vector<std::string> made;
  if (!exists(file.native())) made.push_back(file.native());
  for (std::string_view companion : kCompanions) {
    std::string path = file.native() + std::string(companion);
    if (!exists(path)) made.push_back(std::move(path));
  }
  try {
    return open_catalog(file);
  } catch (const Error& e) {
    // A catalog file that was there before stays, whatever is wrong with it.
    if (!made.empty() && made.front() == file.native())
      for (const std::string& path : made) ::unlink(path.c_str());
    claim.undo();
    throw e.context(fmt::format("Failed to open the catalog {}", debug_str(file.native())));
  }
}

}  // namespace kavri::storage
