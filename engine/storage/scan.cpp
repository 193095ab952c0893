#include "engine/storage/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/storage/chunker.h"
#include "engine/storage/mounts.h"
#include "engine/storage/partial_file.h"
#include "engine/storage/plan_cache.h"
#include "engine/util/clock.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace kavri::storage {
namespace {

constexpr const char* kDeleteTombstone =
    "DELETE FROM tombstones WHERE folder_id = ?1 AND relative_path = ?2";

constexpr const char* kUpsertTracked =
    "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
    "is_directory, sync_status, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'synced', ?7)\n"
    "                 ON CONFLICT(folder_id, relative_path) DO UPDATE SET\n"
    "                     content_hash = excluded.content_hash,\n"
    "                     file_size = excluded.file_size,\n"
    "                     mtime_ns = excluded.mtime_ns,\n"
    "                     updated_at = excluded.updated_at";

constexpr const char* kSelectTracked =
    "SELECT relative_path, content_hash FROM tracked_files WHERE folder_id = ?1";

// The rows at or below a mount point ?2; ?3 and ?4 are the mount point
// followed by "/" and by "0", the character after "/": every path below it
// sorts between them.
constexpr const char* kSelectAtOrBelow =
    "SELECT 1 FROM tracked_files WHERE folder_id = ?1 AND (relative_path = ?2 OR "
    "(relative_path > ?3 AND relative_path < ?4)) LIMIT 1";

constexpr const char* kSelectFilesBelow =
    "SELECT relative_path, file_size, mtime_ns FROM tracked_files WHERE folder_id = ?1 AND is_directory = 0 "
    "AND relative_path > ?2 AND relative_path < ?3";

constexpr const char* kInsertLocalTombstone =
    "INSERT OR REPLACE INTO tombstones (folder_id, relative_path, deleted_hash, deleted_at, "
    "deleted_by_node)\n"
    "                 VALUES (?1, ?2, ?3, ?4, 'local')";

constexpr const char* kDeleteTracked =
    "DELETE FROM tracked_files WHERE folder_id = ?1 AND relative_path = ?2";

constexpr const char* kInsertTombstone =
    "INSERT OR REPLACE INTO tombstones (folder_id, relative_path, deleted_hash, deleted_at, "
    "deleted_by_node)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";

std::uint64_t now_seconds() { return clock::unix_seconds().value_or(0); }

std::uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::uint64_t ctime_ns_of(const struct stat& st) {
  if (st.st_ctim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

bool is_special(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

class Scanner {
 public:
  Scanner(Catalog& catalog, std::string_view folder_id, const std::filesystem::path& root,
          const std::filesystem::path& data_dir, const KnownFiles* known, KnownFiles* hashed,
          ChunkPlanCache* plans, std::vector<std::string>* held)
      : catalog_(catalog),
        folder_id_(folder_id),
        root_(root),
        data_dir_(file_id_of(data_dir)),
        data_dir_path_(data_dir),
        known_(known),
        hashed_(hashed),
        plans_(plans),
        held_out_(held),
        now_ns_(now_seconds() * 1'000'000'000ull) {}

  std::vector<records::TrackedFile> run() {
    // The root is followed when it is a link, and must be listable: a scan
    // that cannot see the tree must not turn its rows into deletions.
    std::vector<std::string> names;
    struct stat root_st;
    if (!list_dir(root_.native(), names) || ::stat(root_.c_str(), &root_st) != 0)
      throw os_error(list_errno_ != 0 ? list_errno_ : errno)
          .context(fmt::format("Failed to read folder {}", debug_str(root_.native())));
    try {
      read_mounts();
      walk_entries(root_.native(), std::string(), names, root_st.st_dev);
      record_deletions();
      end_writes();
      write_mounts();
    } catch (...) {
      // What was written stays written.
      try {
        end_writes();
      } catch (const std::exception&) {
      }
      throw;
    }
    return std::move(result_);
  }

 private:
  // Reads a whole directory listing; false (with list_errno_) when it could
  // not be read to its end.
  bool list_dir(const std::string& path, std::vector<std::string>& names) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      list_errno_ = errno;
      return false;
    }
    bool ok = true;
    while (true) {
      errno = 0;
      dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          list_errno_ = errno;
          ok = false;
        }
        break;
      }
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    return ok;
  }

  void walk_entries(const std::string& dir_path, const std::string& dir_rel,
                    const std::vector<std::string>& names, dev_t dir_dev) {
    for (const auto& name : names) {
      std::string path = dir_path;
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      // Files still being received here, or by any writer now, are not
      // part of the folder yet.
      if (is_partial_file_name(name) && (being_received(path, name) || held_by_writer(path))) continue;
      std::string component = lossy_utf8(name);
      std::replace(component.begin(), component.end(), '\\', '/');
      std::string rel = dir_rel.empty() ? component : dir_rel + "/" + component;
      dev_t dev = dir_dev;
      if (visit(path, rel, dir_dev, dev)) {
        std::vector<std::string> children;
        bool complete = list_dir(path, children);
        // What a listing did not show must not become a deletion.
        if (!complete) unlisted_.push_back(rel + "/");
        walk_entries(path, rel, children, dev);
      }
    }
  }

  // Whether `path` (named `name`) is a temporary file of a receive of this
  // node's, going on or left behind.
  bool being_received(const std::string& path, const std::string& name) {
    if (!partials_checked_) {
      partials_ = PartialRecords::existing(data_dir_path_);
      partials_checked_ = true;
    }
    struct stat st;
    return partials_ && ::lstat(path.c_str(), &st) == 0 && partials_->holds(name, st);
  }

  // Records one entry found in a directory on the device `dir_dev`; true
  // when it is a directory to descend into, whose device goes to `dev`.
  bool visit(const std::string& path, const std::string& rel, dev_t dir_dev, dev_t& dev) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      throw os_error(errno).context(
          fmt::format("Failed to read metadata of {}", debug_str(path)));
    if (is_special(st.st_mode)) return false;
    if (data_dir_ && S_ISDIR(st.st_mode) && FileId{st.st_dev, st.st_ino} == *data_dir_) return false;
    if (!mount_admits(path, rel, st, dir_dev)) return false;
    dev = st.st_dev;
    records::TrackedFile f;
    f.relative_path = rel;
    f.is_directory = S_ISDIR(st.st_mode);
    f.mtime_ns = mtime_ns_of(st);
    f.sync_status = "synced";
    if (!f.is_directory) {
      f.file_size = static_cast<std::uint64_t>(st.st_size);
    }
    const KnownFile* known = f.is_directory ? nullptr : unchanged_known(rel, st);
    if (known != nullptr) {
      f.content_hash = known->hash;
      remember(rel, *known);
    } else if (!f.is_directory) {
      // A link is hashed through to what it names when that is a file inside
      // the root (dangling and looping links name nothing). O_NONBLOCK keeps
      // a pipe swapped in since the listing from stalling the open.
      detail::Fd fd;
      if (S_ISLNK(st.st_mode)) {
        auto target = open_link_target_below(root_, path, data_dir_);
        if (!target) return false;
        fd = std::move(*target);
      } else {
        fd = detail::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!fd) {
          int e = errno;
          if (e == ELOOP) return false;  // became a link since the listing
          throw os_error(e).context(
              fmt::format("Failed to open file for chunking: {}", debug_str(path)));
        }
      }
      struct stat target;
      if (::fstat(fd.get(), &target) != 0) throw os_error(errno);
      // Only regular files (directly or through a link) have content to
      // hash; a link to a directory, a pipe or a device is passed over.
      if (!S_ISREG(target.st_mode)) return false;
      f.content_hash = hash_content(fd.get(), rel, target);
      // A file read through a link is looked up by the link's own stat
      // next time, which never matches: only plain files are remembered.
      if (S_ISREG(st.st_mode) && settled(target)) remember(rel, known_file(target, f.content_hash));
    }
    seen_.insert(rel);

    std::uint64_t updated_at = now_seconds();
    before_write();
    {
      Statement st_del = catalog_.prepare(kDeleteTombstone);
      st_del.bind_text(1, folder_id_);
      st_del.bind_text(2, rel);
      st_del.run();
    }
    {
      Statement up = catalog_.prepare(kUpsertTracked);
      up.bind_text(1, folder_id_);
      up.bind_text(2, rel);
      up.bind_blob(3, f.content_hash);
      up.bind_u64(4, f.file_size);
      up.bind_u64(5, f.mtime_ns);
      up.bind_i64(6, f.is_directory ? 1 : 0);
      up.bind_u64(7, updated_at);
      up.run();
    }
    after_write();
    bool descend = f.is_directory;
    result_.push_back(std::move(f));
    return descend;
  }

  // The content hash of the regular file open as `fd` (at its start) whose
  // stat is `st`. A file that the plan cache would hand a plan of out is
  // read for its plan in the same pass, and the plan kept there.
  Hash hash_content(int fd, const std::string& rel, const struct stat& st) {
    if (plans_ != nullptr) {
      const FileIdentity before = file_identity(st);
      const std::int64_t started = ChunkPlanCache::now_ns();
      if (plans_->settled(before, started)) {
        auto plan = std::make_shared<records::FileManifest>(build_manifest(fd, rel, kChunkSize));
        struct stat after;
        if (::fstat(fd, &after) != 0) throw os_error(errno);
        const Hash hash = plan->file_hash;
        plans_->keep_read(before, file_identity(after), started, kChunkSize, std::move(plan));
        return hash;
      }
    }
    return detail::hash_file(fd, static_cast<std::uint64_t>(st.st_size), kChunkSize, nullptr);
  }

  // Whether the file had not changed for kSettledForNs when it was read.
  bool settled(const struct stat& st) const {
    const std::uint64_t changed = std::max(mtime_ns_of(st), ctime_ns_of(st));
    return changed + kSettledForNs <= now_ns_;
  }

  void remember(const std::string& rel, const KnownFile& k) {
    if (hashed_ != nullptr && hashed_->size() < kMaxHashed) (*hashed_)[rel] = k;
  }

  // The known entry for `rel` when `st` (not followed) shows the very file
  // it describes, unchanged.
  const KnownFile* unchanged_known(const std::string& rel, const struct stat& st) const {
    if (known_ == nullptr || !S_ISREG(st.st_mode)) return nullptr;
    auto it = known_->find(rel);
    if (it == known_->end()) return nullptr;
    const KnownFile& k = it->second;
    if (k.dev != st.st_dev || k.ino != st.st_ino || k.size != static_cast<std::uint64_t>(st.st_size) ||
        k.mtime_ns != mtime_ns_of(st) || k.ctime_ns != ctime_ns_of(st))
      return nullptr;
    return &k;
  }

  // The rows are written in transactions of up to kRowsPerCommit changes:
  // one commit per statement costs more than the rest of a scan of small
  // files, and one transaction over the whole scan would keep the catalog's
  // other connections (a watcher, a share of the same folder id) waiting for
  // as long as the scan takes. IMMEDIATE takes the write lock at once, so
  // the busy time-out applies to it as to a single statement.
  static constexpr int kRowsPerCommit = 512;

  void before_write() {
    if (rows_in_txn_ == 0) catalog_.execute_batch("BEGIN IMMEDIATE");
    ++rows_in_txn_;
  }
  void after_write() {
    if (rows_in_txn_ >= kRowsPerCommit) end_writes();
  }
  void end_writes() {
    if (rows_in_txn_ == 0) return;
    rows_in_txn_ = 0;
    catalog_.execute_batch("COMMIT");
  }

  bool hidden_by_unlisted(const std::string& rel) const {
    for (const auto& prefix : unlisted_)
      if (rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // The volumes that earlier scans saw mounted below the root, less those
  // that no row is kept for any more (the volume held no file, or the
  // folder's rows were cleared).
  void read_mounts() {
    if (data_dir_path_.empty()) return;
    mounts_file_ = mount_record_path(data_dir_path_, folder_id_);
    for (MountSeen& m : read_mount_record(mounts_file_)) {
      if (!rows_at_or_below(m.path)) {
        dropped_.push_back(m.path);
        continue;
      }
      std::string path = m.path;
      recorded_.emplace(std::move(path), std::move(m));
    }
  }

  // Whether the walk goes on with the entry at `path` (lstat `st`, found in
  // a directory on `dir_dev`) as far as mounts go: a directory on another
  // device than its parent is a mount point. A recorded mount point is
  // passed only while the volume recorded there is there; otherwise
  // nothing at or below it is visited, and its rows are held.
  bool mount_admits(const std::string& path, const std::string& rel, const struct stat& st, dev_t dir_dev) {
    if (mounts_file_.empty()) return true;
    const bool is_mount = S_ISDIR(st.st_mode) && st.st_dev != dir_dev;
    auto it = recorded_.find(rel);
    if (!is_mount) return it == recorded_.end();
    MountSeen now = mount_seen_at(path, rel, st);
    if (it != recorded_.end() && !same_volume(it->second, now)) return false;
    confirmed_.insert(rel);
    // A volume already recorded keeps the id it was known by when that
    // cannot be read this time (a busy device, a user without rights).
    if (it != recorded_.end() && !now.volume && it->second.root == now.root) now.volume = it->second.volume;
    if (it == recorded_.end() || it->second != now) seen_mounts_.push_back(std::move(now));
    return true;
  }

  // Whether `now` is the volume `recorded` at its mount point. Volume ids
  // on both sides decide (with the root's inode: another folder of the
  // volume may be mounted there). Without them, device and inode must
  // agree, and since another volume of a kind without an id may come in
  // through the same device number with the same root inode, either this
  // is the very mount recorded (by the kernel's mount id), or a file that
  // the catalog tracks below the mount point is there as its row has it
  // (size and modification time), or none is tracked.
  bool same_volume(const MountSeen& recorded, const MountSeen& now) {
    if (recorded.volume && now.volume) return *recorded.volume == *now.volume && recorded.root.ino == now.root.ino;
    if (recorded.root != now.root) return false;
    if (recorded.mount != 0 && recorded.mount == now.mount) return true;
    Statement sel = catalog_.prepare(kSelectFilesBelow);
    sel.bind_text(1, folder_id_);
    sel.bind_text(2, recorded.path + "/");
    sel.bind_text(3, recorded.path + "0");
    bool any = false;
    while (sel.step()) {
      any = true;
      std::string rel;
      std::uint64_t size = 0, mtime = 0;
      try {
        rel = sel.column_text(0);
        size = sel.column_u64(1);
        mtime = sel.column_u64(2);
      } catch (const Error&) {
        continue;
      }
      struct stat st;
      const std::string path = root_.native() + "/" + rel;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size &&
          mtime_ns_of(st) == mtime)
        return true;
    }
    return !any;
  }

  bool rows_at_or_below(const std::string& mount) {
    Statement sel = catalog_.prepare(kSelectAtOrBelow);
    sel.bind_text(1, folder_id_);
    sel.bind_text(2, mount);
    sel.bind_text(3, mount + "/");
    sel.bind_text(4, mount + "0");
    return sel.step();
  }

  // Whether a vanished row is kept for a volume that is out or replaced:
  // a row at or below its mount point, or a directory on the way to it
  // (whose deletion record would have peers remove the volume's files with
  // it).
  bool held(const std::string& rel) const {
    for (const auto& [mount, m] : recorded_)
      if (confirmed_.count(mount) == 0 && (at_or_below(rel, mount) || at_or_below(mount, rel))) return true;
    return false;
  }

  void write_mounts() {
    if (held_out_ != nullptr)
      for (const auto& [mount, m] : recorded_)
        if (confirmed_.count(mount) == 0) held_out_->push_back(mount);
    if (!seen_mounts_.empty() || !dropped_.empty()) update_mount_record(mounts_file_, seen_mounts_, dropped_);
  }

  void record_deletions() {
    struct Vanished {
      std::string path;
      Hash hash;
    };
    std::vector<Vanished> vanished;
    {
      Statement sel = catalog_.prepare(kSelectTracked);
      sel.bind_text(1, folder_id_);
      while (sel.step()) {
        Vanished v;
        try {
          v.path = sel.column_text(0);
          v.hash = sel.column_hash(1);
        } catch (const Error&) {
          continue;  // an unreadable row is left as it is
        }
        if (seen_.count(v.path) != 0 || hidden_by_unlisted(v.path) || held(v.path)) continue;
        vanished.push_back(std::move(v));
      }
    }
    std::uint64_t deleted_at = now_seconds();
    for (const auto& v : vanished) {
      before_write();
      {
        Statement ins = catalog_.prepare(kInsertLocalTombstone);
        ins.bind_text(1, folder_id_);
        ins.bind_text(2, v.path);
        ins.bind_blob(3, v.hash);
        ins.bind_u64(4, deleted_at);
        ins.run();
      }
      Statement del = catalog_.prepare(kDeleteTracked);
      del.bind_text(1, folder_id_);
      del.bind_text(2, v.path);
      del.run();
      after_write();
    }
  }

  Catalog& catalog_;
  std::string folder_id_;
  std::filesystem::path root_;
  std::optional<FileId> data_dir_;  // passed over when met in the tree
  std::filesystem::path data_dir_path_;
  std::shared_ptr<const PartialRecords> partials_;  // read when first needed
  bool partials_checked_ = false;
  const KnownFiles* known_;
  KnownFiles* hashed_;
  ChunkPlanCache* plans_;
  std::vector<std::string>* held_out_;
  // The record of the volumes mounted below the root (none without a data
  // directory), what it holds, the mount points at which this walk found
  // the recorded volume, the volumes to record anew and the mount points to
  // forget.
  std::filesystem::path mounts_file_;
  std::map<std::string, MountSeen> recorded_;
  std::unordered_set<std::string> confirmed_;
  std::vector<MountSeen> seen_mounts_;
  std::vector<std::string> dropped_;
  const std::uint64_t now_ns_;  // when the scan started
  std::unordered_set<std::string> seen_;
  std::vector<std::string> unlisted_;
  std::vector<records::TrackedFile> result_;
  int list_errno_ = 0;
  int rows_in_txn_ = 0;
};

}  // namespace

std::vector<records::TrackedFile> scan_folder(Catalog& catalog, std::string_view folder_id,
                                              const std::filesystem::path& root,
                                              const std::filesystem::path& data_dir, const KnownFiles* known,
                                              KnownFiles* hashed, ChunkPlanCache* plans,
                                              std::vector<std::string>* held_mounts) {
  return Scanner(catalog, folder_id, root, data_dir, known, hashed, plans, held_mounts).run();
}

KnownFile known_file(const struct stat& st, const Hash& hash) {
  return KnownFile{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st), ctime_ns_of(st),
                   hash};
}

void apply_tombstone(Catalog& catalog, const std::filesystem::path& root,
                     const records::Tombstone& tombstone) {
  const std::string& rel = tombstone.relative_path;
  if (!is_safe_relative_path(rel))
    throw Error(fmt::format("Refusing to apply a deletion record for the unsafe path {}",
                            debug_str(rel)));
  std::optional<detail::ParentDir> parent;
  try {
    parent = detail::open_parent_nofollow(root, rel, /*create=*/false);
  } catch (const detail::LinkRefused&) {
    throw;
  } catch (const Error&) {
    // Failing to reach the path is a failed removal, which does not stop the
    // deletion from being recorded.
  }
  if (parent) detail::remove_tree_at(parent->dir.get(), parent->name);

  {
    Statement ins = catalog.prepare(kInsertTombstone);
    ins.bind_text(1, tombstone.folder_id);
    ins.bind_text(2, rel);
    ins.bind_blob(3, tombstone.deleted_hash);
    ins.bind_u64(4, tombstone.deleted_at);
    ins.bind_text(5, tombstone.deleted_by_node);
    ins.run();
  }
  Statement del = catalog.prepare(kDeleteTracked);
  del.bind_text(1, tombstone.folder_id);
  del.bind_text(2, rel);
  del.run();
}


}  // namespace kavri::storage
