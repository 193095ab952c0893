#include "engine/storage/root_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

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

RootClaim claim_catalog_root(const std::filesystem::path& data_dir, std::string_view folder_id,
                             const std::filesystem::path& root, ClaimFor use) {
  const std::filesystem::path catalog = catalog_path(data_dir, folder_id);
  check_name_length(data_dir, catalog);
  const std::filesystem::path file = root_claim_path(data_dir, folder_id);
  std::string ours = normalised(root);
  bool made = true;
  detail::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && errno == EEXIST) {
    made = false;
    fd = detail::Fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd)
    throw os_error(errno).context(
        fmt::format("Failed to open the folder record {}", debug_str(file.native())));

  lock_range(fd.get(), F_WRLCK, kGate, /*wait=*/true);
  GateHold gate{fd.get()};
  std::string recorded = read_all(fd.get());
  if (!recorded.empty() && same_folder(recorded, ours)) {
    // Nobody holds the holders' range exclusively outside the gate.
    lock_range(fd.get(), F_RDLCK, kHolders, /*wait=*/true);
    return RootClaim(std::move(fd), std::move(recorded), catalog);
  }
  if (!recorded.empty() && use == ClaimFor::sharing)
    throw Error(fmt::format(
        "Folder ID {} belongs to the folder {} in this data directory, not to {}: share {} under another "
        "folder ID (-f ID), or remove the record {} to give the ID to {}",
        debug_str(folder_id), debug_str(lossy_utf8(recorded)), debug_str(lossy_utf8(ours)),
        debug_str(lossy_utf8(ours)), debug_str(file.native()), debug_str(lossy_utf8(ours))));
  if (!lock_range(fd.get(), F_WRLCK, kHolders, /*wait=*/false))
    throw Error(fmt::format(
        "Folder ID {} is in use for the folder {}; this data directory cannot use it for {} at "
        "the same time",
        debug_str(folder_id), debug_str(lossy_utf8(recorded)), debug_str(lossy_utf8(ours))));
  // The record comes to name this folder: whatever the catalog holds for the
  // id was recorded for another folder, or for none that is known.
  try {
    clear_rows(catalog, folder_id);
    try {
      replace_all(fd.get(), ours);
    } catch (const Error& e) {
      throw e.context(fmt::format("Failed to write the folder record {}", debug_str(file.native())));
    }
  } catch (...) {
    if (made) {
      ::unlink(file.c_str());
    } else {
      try {
        replace_all(fd.get(), recorded);
      } catch (const Error&) {
      }
    }
    throw;
  }
  lock_range(fd.get(), F_RDLCK, kHolders, /*wait=*/true);
  RootClaim claim(std::move(fd), std::move(ours), catalog);
  claim.recorded_now_ = true;
  claim.record_ = file;
  claim.made_record_ = made;
  claim.previous_ = std::move(recorded);
  return claim;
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
