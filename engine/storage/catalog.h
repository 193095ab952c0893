#pragma once
// The per-folder catalog: one SQLite file in the data directory holding the
// folder's tracked files and deletion records. A Catalog is one open
// connection (no-mutex mode), so it is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/records.h"
#include "engine/util/blake3.h"
#include "engine/util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavri::storage {

class Catalog;

// One prepared statement taken from a catalog's cache. Binds and steps; when
// it goes away the statement is reset and handed back to the cache.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  void bind_i64(int index, std::int64_t value);
  // Fails when the value does not fit SQLite's signed 64-bit INTEGER.
  void bind_u64(int index, std::uint64_t value);

  // Runs one step: true when a row is ready, false when the statement is done.
  bool step();
  // Runs a statement that returns no rows to its end.
  void run();

  // Column readers for the current row. They fail with a clear error when the
  // stored value has another type or range.
  std::string column_text(int index) const;
  Hash column_hash(int index) const;
  std::uint64_t column_u64(int index) const;
  bool column_bool(int index) const;

 private:
  friend class Catalog;
  Statement(Catalog* owner, std::string sql, sqlite3_stmt* stmt);

  Catalog* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// A Catalog must not be moved while one of its Statements is alive.
class Catalog {
 public:
  // Statements kept prepared per connection.
  static constexpr std::size_t kStatementCacheSize = 16;

  Catalog(Catalog&& other) noexcept;
  Catalog& operator=(Catalog&& other) noexcept;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;
  ~Catalog();

  // Takes the statement for this exact text from the cache, or prepares it.
  Statement prepare(std::string_view sql);

  // Runs one or more statements that return no rows.
  void execute_batch(const char* sql);

  // The connection, for callers that need SQLite directly.
  sqlite3* handle() const { return db_; }

  // Number of statements currently held in the cache.
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  friend class Statement;
  friend Catalog open_catalog(const std::filesystem::path& path);
  explicit Catalog(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
  void close() noexcept;

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_ = nullptr;
  // Least recently used first.
  std::vector<Cached> cache_;
};

// The catalog file of `folder_id` in `data_dir`: "<data_dir>/<folder_id>.db".
// Refuses a folder id that is empty, "." or "..", or that holds "/", "\", ":"
// or NUL. Creates nothing.
std::filesystem::path catalog_path(const std::filesystem::path& data_dir,
                                   std::string_view folder_id);

// Opens (creating when missing) the catalog file and makes sure its tables
// exist. The error is the database's own.
Catalog open_catalog(const std::filesystem::path& path);

// A row of a catalog that cannot be read (a hash that is not 32 bytes long,
// a value of another type): the message names the row and its table, the
// cause says what is wrong with it.
class DamagedRow : public Error {
 public:
  DamagedRow(std::string message, const Error& cause) : Error(std::move(message), cause) {}
};

// The folder's tracked files ordered by relative path (byte order). A row
// that cannot be read fails the listing with DamagedRow.
std::vector<records::TrackedFile> list_tracked_files(Catalog& catalog,
                                                     std::string_view folder_id);

// The folder's deletion records in the order the database returns them. A
// row that cannot be read fails the listing with DamagedRow.
std::vector<records::Tombstone> list_tombstones(Catalog& catalog, std::string_view folder_id);

}  // namespace kavri::storage
