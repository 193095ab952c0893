/*
 * Tests the per-folder SQLite catalog. It covers how a folder id maps to a .db file, what
 * open_catalog creates and which errors it reports, how tracked_files and tombstones rows are read
 * back or rejected, and a Catalog's statement cache and busy handling. Rows are planted behind the
 * Catalog's back with sqlite_shell, so values of any type can be stored. The CatalogRows fixture
 * opens one catalog in SetUp and reads it through list_tracked_files and list_tombstones.
 */
#include "engine/storage/catalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/util/error.h"
#include "tests/storage/storage_helpers.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::TempDir;
using test::sqlite_shell;

TEST(CatalogPath, AcceptedFolderIdsNameADbFile) {
  TempDir dir;
  // Spaces, leading dots, inner dots and UTF-8 bytes are all kept; the file is the id plus ".db",
  // directly under the data folder.
  for (std::string id : {"Photos", "My Photos", "...x", "a.b", "caf\xc3\xa9"}) {
    EXPECT_EQ(catalog_path(dir.path(), id), dir.path() / (id + ".db")) << id;
  }
}

TEST(CatalogPath, RefusedFolderIdsCreateNothing) {
  TempDir dir;
  fs::path data = dir / "data";  // does not exist yet
  // The embedded NUL is built with an explicit length of 3, since a plain literal would stop at
  // the NUL; each id must throw.
  const std::string refused[] = {"", ".", "..", "a/b", "a\\b", "C:x", "/abs", std::string("a\0b", 3)};
  for (const auto& id : refused) {
    EXPECT_THROW(catalog_path(data, id), Error) << id;
  }
  // Refusal happens before anything is created, so the data folder never appears.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OpenCatalog, CreatesFileWithSchemaAndKeepsRowsOnReopen) {
  TempDir dir;
  fs::path db = catalog_path(dir.path(), "Photos");
  { Catalog c = open_catalog(db); }
  ASSERT_TRUE(fs::exists(dir / "Photos.db"));
  EXPECT_EQ(sqlite_shell(db, ".tables"), "known_peers    tombstones     tracked_files\n");
  EXPECT_EQ(sqlite_shell(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite_shell(db, "SELECT name FROM pragma_table_info('tracked_files');"),
            "id\nfolder_id\nrelative_path\ncontent_hash\nfile_size\nmtime_ns\nis_directory\n"
            "sync_status\nupdated_at\n");
  EXPECT_EQ(sqlite_shell(db, "SELECT name FROM pragma_table_info('tombstones');"),
            "folder_id\nrelative_path\ndeleted_hash\ndeleted_at\ndeleted_by_node\n");

  // The row omits is_directory and sync_status, so the read-back checks their column defaults:
  // false and "synced".
  sqlite_shell(db,
               "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, "
               "mtime_ns, updated_at) VALUES ('Photos', 'x', zeroblob(32), 1, 2, 3);");
  Catalog again = open_catalog(db);
  auto rows = list_tracked_files(again, "Photos");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].relative_path, "x");
  EXPECT_EQ(rows[0].file_size, 1u);
  EXPECT_EQ(rows[0].mtime_ns, 2u);
  EXPECT_FALSE(rows[0].is_directory);
  EXPECT_EQ(rows[0].sync_status, "synced");
}

TEST(OpenCatalog, AcceptsUriFileNames) {
  TempDir dir;
  // A SQLite URI filename; the database must land at the path part, with the query not becoming
  // part of the name.
  fs::path uri = "file:" + (dir / "viauri.db").native() + "?cache=private";
  { Catalog c = open_catalog(uri); }
  EXPECT_TRUE(fs::exists(dir / "viauri.db"));
}

TEST(OpenCatalog, ReportsTheDatabaseError) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string message;
  };
  // 4096 bytes without a SQLite header make SQLite reject the file as not a database.
  kavri::testing::write_file(dir / "garbage.db", std::string(4096, 'x'));
  // Each failure must surface SQLite's own message with no causes attached.
  const Case cases[] = {
      {dir / "missing" / "x.db", "unable to open database file"},
      {dir / "garbage.db", "file is not a database"},
  };
  for (const auto& c : cases) {
    try {
      open_catalog(c.path);
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

// insert_tracked splices its arguments straight into SQL, so hash is an SQL expression such as
// zeroblob(32) and size is a literal.
class CatalogRows : public ::testing::Test {
 protected:
  void SetUp() override { catalog_.emplace(open_catalog(db_)); }
  void shell(const std::string& sql) { sqlite_shell(db_, sql); }
  void insert_tracked(const std::string& folder, const std::string& path, const std::string& hash,
                      const std::string& size = "0") {
    shell("INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, "
          "mtime_ns, is_directory, updated_at) VALUES ('" + folder + "', '" + path + "', " +
          hash + ", " + size + ", 0, 0, 0);");
  }

  // Declared first so db_ can be built from it; catalog_, declared last, is destroyed first, which
  // closes the database before dir_ goes.
  TempDir dir_;
  fs::path db_ = dir_ / "F.db";
  std::optional<Catalog> catalog_;
};

TEST_F(CatalogRows, EmptyCatalogListsNothing) {
  EXPECT_TRUE(list_tracked_files(*catalog_, "F").empty());
  EXPECT_TRUE(list_tombstones(*catalog_, "F").empty());
}

TEST_F(CatalogRows, TrackedFilesComeBackInByteOrderForTheirFolderOnly) {
  // Expected order A.txt, a-b, a/x, b.txt is byte order: 'A' (0x41) before 'a' (0x61), and '-'
  // (0x2d) before '/' (0x2f). The G row must not appear.
  for (const char* p : {"b.txt", "A.txt", "a/x", "a-b"}) insert_tracked("F", p, "zeroblob(32)");
  insert_tracked("G", "0-other", "zeroblob(32)");
  std::vector<std::string> paths;
  for (const auto& f : list_tracked_files(*catalog_, "F")) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "a-b", "a/x", "b.txt"}));
}

TEST_F(CatalogRows, FieldsReadBack) {
  // content_hash is 31 zero bytes followed by 0xff, file_size is the largest int64, and
  // is_directory is 7.
  shell("INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
        "is_directory, sync_status, updated_at) VALUES ('F', 'd', x'" + std::string(62, '0') +
        "ff', 9223372036854775807, 5, 7, 'synced', 1);");
  // 64 'a' hex digits make 32 bytes of 0xaa.
  shell("INSERT INTO tombstones VALUES ('F', 'gone', x'" + std::string(64, 'a') +
        "', 1700000000, 'node_1');");
  // A tombstone of folder G that must not appear in F's listing.
  shell("INSERT INTO tombstones VALUES ('G', 'other', zeroblob(32), 1, 'local');");
  auto files = list_tracked_files(*catalog_, "F");
  ASSERT_EQ(files.size(), 1u);
  Hash h{};
  h[31] = 0xff;
  EXPECT_EQ(files[0].content_hash, h);
  EXPECT_EQ(files[0].file_size, 9223372036854775807u);
  EXPECT_TRUE(files[0].is_directory);  // any non-zero value

  auto tombs = list_tombstones(*catalog_, "F");
  ASSERT_EQ(tombs.size(), 1u);
  Hash a;
  a.fill(0xaa);
  EXPECT_EQ(tombs[0], (records::Tombstone{"F", "gone", a, 1700000000u, "node_1"}));
}

// Rows that cannot be read fail the whole listing; removing the bad row
// makes the catalog usable again (nothing else was changed).
TEST_F(CatalogRows, UnreadableRowsFailTheListing) {
  struct Case {
    const char* what;
    std::string insert;
    bool tombstone;
  };
  // Each case plants one bad row beside the good one: a wrong hash length, a wrong storage type,
  // or a negative integer.
  const Case cases[] = {
      {"31-byte content_hash",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "updated_at) VALUES ('F', 'bad', zeroblob(31), 0, 0, 0)", false},
      {"content_hash as text",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "updated_at) VALUES ('F', 'bad', 'abc', 0, 0, 0)", false},
      {"negative file_size",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "updated_at) VALUES ('F', 'bad', zeroblob(32), -1, 0, 0)", false},
      {"real mtime_ns",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "updated_at) VALUES ('F', 'bad', zeroblob(32), 0, 1.5, 0)", false},
      {"sync_status as blob",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "sync_status, updated_at) VALUES ('F', 'bad', zeroblob(32), 0, 0, x'00', 0)", false},
      {"relative_path as blob",
       "INSERT INTO tracked_files (folder_id, relative_path, content_hash, file_size, mtime_ns, "
       "updated_at) VALUES ('F', x'626164', zeroblob(32), 0, 0, 0)", false},
      {"33-byte deleted_hash", "INSERT INTO tombstones VALUES ('F', 'bad', zeroblob(33), 0, 'local')",
       true},
      {"negative deleted_at", "INSERT INTO tombstones VALUES ('F', 'bad', zeroblob(32), -5, 'local')",
       true},
      {"deleted_by_node as blob",
       "INSERT INTO tombstones VALUES ('F', 'bad', zeroblob(32), 0, x'6c')", true},
  };
  insert_tracked("F", "good", "zeroblob(32)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell(c.insert + ";");
    if (c.tombstone) {
      EXPECT_THROW(list_tombstones(*catalog_, "F"), Error);
      // All tombstones go, and the empty listing proves the table reads again.
      shell("DELETE FROM tombstones;");
      EXPECT_TRUE(list_tombstones(*catalog_, "F").empty());
    } else {
      EXPECT_THROW(list_tracked_files(*catalog_, "F"), Error);
      // Keeps 'good', so a count of 1 shows the listing works again with only the bad row removed.
      shell("DELETE FROM tracked_files WHERE relative_path <> 'good';");
      EXPECT_EQ(list_tracked_files(*catalog_, "F").size(), 1u);
    }
  }
}

TEST_F(CatalogRows, ShortHashErrorNamesTheProblem) {
  insert_tracked("F", "bad", "zeroblob(31)");
  try {
    list_tracked_files(*catalog_, "F");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "The row for \"bad\" of the table tracked_files cannot be read");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"content_hash (column 1) holds a hash of 31 bytes, expected 32"});
  }
  shell("DELETE FROM tracked_files;");
  shell("INSERT INTO tombstones VALUES ('F', 'gone', x'00', 0, 'local');");
  try {
    list_tombstones(*catalog_, "F");
    FAIL();
  } catch (const DamagedRow& e) {
    EXPECT_EQ(e.message(), "The row for \"gone\" of the table tombstones cannot be read");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"deleted_hash (column 2) holds a hash of 1 bytes, expected 32"});
  }
}

// Counts statements still prepared on the connection by walking sqlite3_next_stmt, so statements
// kept by the cache are counted too.
int open_statements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

TEST_F(CatalogRows, StatementCacheKeepsSixteenByExactText) {
  Catalog& c = *catalog_;
  // Three listings reuse one cached statement, leaving exactly one prepared.
  for (int round = 0; round < 3; ++round) list_tracked_files(c, "F");
  EXPECT_EQ(open_statements(c.handle()), 1);
  // The same statement with different spacing is another entry.
  { Statement s = c.prepare("SELECT 1"); }
  { Statement s = c.prepare("SELECT  1"); }
  // The listing's query plus the two SELECT texts make 3 entries.
  EXPECT_EQ(c.cached_statements(), 3u);
  // Forty distinct texts overflow the cache. It must end at kStatementCacheSize entries with 16
  // statements prepared, so evicted statements are finalised.
  for (int i = 0; i < 40; ++i) {
    Statement s = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(s.step());
  }
  EXPECT_EQ(c.cached_statements(), Catalog::kStatementCacheSize);
  EXPECT_EQ(open_statements(c.handle()), 16);
  // Two uses of one text at the same time get two statements.
  {
    Statement a = c.prepare("SELECT 7");
    Statement b = c.prepare("SELECT 7");
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(b.step());
  }
  // After both uses end, no more than 16 statements remain prepared, so the extra one is not kept
  // past the limit.
  EXPECT_LE(open_statements(c.handle()), 16);
}

// A second connection holds the write lock through BEGIN IMMEDIATE. The insert's run must wait out
// the catalog's busy timeout and then throw SQLite's "database is locked".
TEST_F(CatalogRows, WriterWaitsForTheBusyTimeoutThenFails) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    Statement s = catalog_->prepare(
        "INSERT INTO tombstones VALUES ('F', 'x', zeroblob(32), 0, 'local')");
    s.run();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "database is locked");
  }
  // Releases the lock and closes the second connection.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace kavri::storage
