/*
 * Wraps one SQLite database per folder. open_catalog opens or creates it and applies kSchema, and
 * Catalog::prepare hands out Statements from a small cache of prepared statements. When a
 * Statement is destroyed it resets itself and returns to that cache. Statement's typed column
 * readers check the stored type and throw Error naming the column, and list_tracked_files and
 * list_tombstones turn such an error into a DamagedRow naming the row.
 */
#include "engine/storage/catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/util/debug_format.h"
#include "engine/util/error.h"

namespace kavri::storage {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS tracked_files (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    folder_id TEXT NOT NULL,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    content_hash BLOB NOT NULL,\n"
    "    file_size INTEGER NOT NULL,\n"
    "    mtime_ns INTEGER NOT NULL,\n"
    "    is_directory BOOLEAN NOT NULL DEFAULT 0,\n"
    "    sync_status TEXT NOT NULL DEFAULT 'synced',\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    UNIQUE(folder_id, relative_path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tombstones (\n"
    "    folder_id TEXT NOT NULL,\n"
    "    relative_path TEXT NOT NULL,\n"
    "    deleted_hash BLOB NOT NULL,\n"
    "    deleted_at INTEGER NOT NULL,\n"
    "    deleted_by_node TEXT NOT NULL,\n"
    "    PRIMARY KEY (folder_id, relative_path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS known_peers (\n"
    "    node_id TEXT PRIMARY KEY,\n"
    "    device_name TEXT NOT NULL,\n"
    "    last_seen_address TEXT,\n"
    "    last_handshake INTEGER,\n"
    "    connection_type TEXT\n"
    ");\n";

// Columns are read by position, so their order here must match the reads in list_tracked_files.
constexpr const char* kListTrackedFiles =
    "SELECT relative_path, content_hash, file_size, mtime_ns, is_directory, sync_status\n"
    "             FROM tracked_files WHERE folder_id = ?1 ORDER BY relative_path ASC";

// Without ORDER BY the tombstones come back in whatever order SQLite returns them.
constexpr const char* kListTombstones =
    "SELECT folder_id, relative_path, deleted_hash, deleted_at, deleted_by_node\n"
    "             FROM tombstones WHERE folder_id = ?1";

// sqlite3_errmsg describes the connection's latest error, which may come from another call, so it
// is used only when its code matches rc; otherwise the generic text for rc is used.
Error db_error(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

}  // namespace

// --- Statement ---------------------------------------------------------------

Statement::Statement(Catalog* owner, std::string sql, sqlite3_stmt* stmt)
    : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

// The moved-from Statement keeps a null stmt_, so its destructor gives nothing back.
Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Reset and cleared so the next user of the cached statement starts with no pending row and no old
// parameters.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  owner_->give_back(std::move(sql_), stmt_);
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw db_error(owner_->db_, rc);
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a BLOB, not NULL: give SQLite a non-null
  // pointer.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw db_error(owner_->db_, rc);
}

void Statement::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw db_error(owner_->db_, rc);
}

// Example: 2^63 is refused here instead of being stored as a negative number.
void Statement::bind_u64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error(fmt::format(
        "Value {} of parameter ?{} is too large for a database integer", value, index));
  bind_i64(index, static_cast<std::int64_t>(value));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the busy timeout, becomes an Error.
  throw db_error(owner_->db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

namespace {
std::string column_label(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return fmt::format("{} (column {})", name ? name : "?", index);
}
}  // namespace

std::string Statement::column_text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT)
    throw Error(fmt::format("{} holds {}, expected text", column_label(stmt_, index),
                            type_name(type)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Called after sqlite3_column_text, so the count is for the UTF-8 text; the length is explicit,
  // so embedded NUL bytes are kept.
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Hash Statement::column_hash(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB)
    throw Error(fmt::format("{} holds {}, expected a 32-byte hash", column_label(stmt_, index),
                            type_name(type)));
  const void* p = sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  Hash h{};
  // The length is checked before memcpy, so a shorter blob is never over-read.
  if (n != static_cast<int>(h.size()))
    throw Error(fmt::format("{} holds a hash of {} bytes, expected 32",
                            column_label(stmt_, index), n));
  std::memcpy(h.data(), p, h.size());
  return h;
}

std::uint64_t Statement::column_u64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER)
    throw Error(fmt::format("{} holds {}, expected an unsigned integer",
                            column_label(stmt_, index), type_name(type)));
  sqlite3_int64 v = sqlite3_column_int64(stmt_, index);
  // Negative values are refused rather than wrapped to huge unsigned numbers.
  if (v < 0)
    throw Error(fmt::format("{} holds {}, expected an unsigned integer",
                            column_label(stmt_, index), v));
  return static_cast<std::uint64_t>(v);
}

bool Statement::column_bool(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER)
    throw Error(fmt::format("{} holds {}, expected a boolean", column_label(stmt_, index),
                            type_name(type)));
  // Any nonzero integer reads as true.
  return sqlite3_column_int64(stmt_, index) != 0;
}

// --- Catalog -----------------------------------------------------------------

Catalog::Catalog(Catalog&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // Leaves the moved-from cache empty, so its close finalizes nothing a second time.
  other.cache_.clear();
}

Catalog& Catalog::operator=(Catalog&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Catalog::~Catalog() { close(); }

void Catalog::close() noexcept {
  // Statements still out at this point come back through give_back, which finalizes them because
  // db_ is null by then.
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Statement Catalog::prepare(std::string_view sql) {
  // Most recently used entries sit at the back.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql == sql) {
      Cached c = std::move(*it);
      // std::next(it).base() is the forward iterator to the same element as the reverse iterator
      // it.
      cache_.erase(std::next(it).base());
      return Statement(this, std::move(c.sql), c.stmt);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // The statement may be null here, which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
    throw db_error(db_, rc);
  }
  return Statement(this, std::string(sql), stmt);
}

void Catalog::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
  if (db_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  try {
    cache_.push_back(Cached{std::move(sql), stmt});
  } catch (...) {
    sqlite3_finalize(stmt);  // out of memory: simply not cached
    return;
  }
  // Evicts the least recently used entries from the front until the cache is back within
  // kStatementCacheSize.
  while (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
}

void Catalog::execute_batch(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message from sqlite3_exec is copied into the Error before it is freed with sqlite3_free.
    Error e(msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(msg);
    throw e;
  }
}

// --- Free functions ------------------------------------------------------------

std::filesystem::path catalog_path(const std::filesystem::path& data_dir,
                                   std::string_view folder_id) {
  // Refuses empty, ".", "..", and any name with '/', '\\', ':' or NUL, so the result is one file
  // directly in data_dir; for example "photos" gives data_dir/photos.db.
  bool refused = folder_id.empty() || folder_id == "." || folder_id == ".." ||
                 folder_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (refused)
    throw Error(fmt::format("Invalid folder id {}: it must be a plain file name",
                            debug_str(folder_id)));
  std::string name(folder_id);
  name += ".db";
  return data_dir / name;
}

Catalog open_catalog(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // SQLite takes a C string, which would end at an embedded NUL and name a different file, so such
  // a path is refused.
  if (name.find('\0') != std::string::npos)
    throw Error(sqlite3_errstr(SQLITE_CANTOPEN));
  sqlite3* db = nullptr;
  // With NOMUTEX the connection does no locking of its own, so a Catalog must be used from one
  // thread at a time.
  int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The error is read before closing, since db can be non-null and hold the message even when
    // opening fails.
    Error e = db_error(db, rc);
    sqlite3_close_v2(db);
    throw e;
  }
  // The Catalog owns db before the schema runs, so its destructor closes db if execute_batch
  // throws.
  Catalog catalog(db);
  // Waits up to 5000 ms on a locked database before returning SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  catalog.execute_batch(kSchema);
  return catalog;
}

namespace {

// The error of a row that cannot be read, naming the row by its path when
// that much can be read, else by its place in the listing.
DamagedRow damaged_row(const Statement& st, int path_column, std::string_view table, std::size_t place,
                       const Error& cause) {
  std::string row;
  try {
    // If the path cannot be read either, the row is named by its 1-based place; for example, a
    // failure on the third row gives "Row 3".
    row = fmt::format("The row for {}", debug_str(st.column_text(path_column)));
  } catch (const Error&) {
    row = fmt::format("Row {}", place + 1);
  }
  return DamagedRow(fmt::format("{} of the table {} cannot be read", row, table), cause);
}

}  // namespace

std::vector<records::TrackedFile> list_tracked_files(Catalog& catalog,
                                                     std::string_view folder_id) {
  Statement st = catalog.prepare(kListTrackedFiles);
  st.bind_text(1, folder_id);
  std::vector<records::TrackedFile> out;
  while (st.step()) {
    records::TrackedFile f;
    try {
      f.relative_path = st.column_text(0);
      f.content_hash = st.column_hash(1);
      f.file_size = st.column_u64(2);
      f.mtime_ns = st.column_u64(3);
      f.is_directory = st.column_bool(4);
      f.sync_status = st.column_text(5);
    } catch (const Error& e) {
      // out.size() is the number of rows read so far, which is the 0-based place of the failing
      // row.
      throw damaged_row(st, 0, "tracked_files", out.size(), e);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<records::Tombstone> list_tombstones(Catalog& catalog, std::string_view folder_id) {
  Statement st = catalog.prepare(kListTombstones);
  st.bind_text(1, folder_id);
  std::vector<records::Tombstone> out;
  while (st.step()) {
    records::Tombstone t;
    try {
      t.folder_id = st.column_text(0);
      t.relative_path = st.column_text(1);
      t.deleted_hash = st.column_hash(2);
      t.deleted_at = st.column_u64(3);
      t.deleted_by_node = st.column_text(4);
    } catch (const Error& e) {
      throw damaged_row(st, 1, "tombstones", out.size(), e);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kavri::storage
