// The state database file: schema, opening, the connection's settings, strict reads and indexes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "state/state.hpp"
#include "state/state_sql.hpp"
#include "state/state_sqlite.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace zunt::state {
namespace {

namespace fs = std::filesystem;

// A second, plain connection to the same file, for what the store itself never does: reading the
// schema back, planting malformed rows, holding locks.
class Raw {
 public:
  // Opening creates the file when it does not exist yet, which lets a test plant a table before
  // the store first opens the database. SQLite takes the name as UTF-8, hence the conversion.
  explicit Raw(const fs::path& path) {
    sqlite3_open(base::path_to_utf8(path).c_str(), &db_);
    // Waits up to 5000 ms for a lock held by the store instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }

  // Returns SQLite's result code, so a caller compares it with SQLITE_OK. The string may hold
  // several statements, run in order up to the first failure; with no callback, rows they yield
  // are dropped.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Every row as its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    // A statement that doesn't compile is recorded as a test failure and gives no rows, so the
    // calling test goes on to its own comparison.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // Numbers come back converted to text, so 12 reads as "12". The pointer holds only until
        // the next step, which is why the text is appended to the row at once; a null pointer
        // stands for SQL NULL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += text != nullptr ? text : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Puts a whole result into one string, rows split by "; ", so that a test can compare it with a
  // single literal. No rows give "".
  std::string joined(const std::string& sql) {
    std::string out;
    for (const std::string& row : rows(sql)) out += (out.empty() ? "" : "; ") + row;
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Each test gets its own folder and only the path of a database in it. SetUp doesn't open the
// store, so a test can first put an older or damaged file at path_.
class StateDbTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ / "state.db";
  }

  // Opens the store at path_, with a failure recorded together with its full error text. Tests
  // that call it in a block of its own let go of the handle at the closing brace, before another
  // connection looks at the file.
  StateDb open() {
    Result<StateDb> db = open_state_db(path_);
    if (!db) ADD_FAILURE() << db.error().to_string();
    return std::move(*db);
  }

  zunt::test_support::TempDir temp_{"zunt-state"};
  fs::path dir_;
  fs::path path_;
};

// Reads the schema back through a second connection and compares it in both directions: each table
// and index has the expected shape, and the complete lists show that nothing else was created.
TEST_F(StateDbTest, OpenCreatesTheExactSchema) {
  { StateDb db = open(); }
  Raw raw(path_);
  // cid|name|type|notnull|default|pk
  struct Table {
    const char* name;
    const char* columns;
  };
  // The last number is the column's place in the primary key, counted from 1, with 0 for columns
  // outside it. So "pair" ending in 1 and "rel" ending in 2 mean PRIMARY KEY (pair, rel).
  const Table kTables[] = {
      {"meta", "0|key|TEXT|0|NULL|1; 1|value|TEXT|1|NULL|0"},
      {"remote",
       "0|id|TEXT|0|NULL|1; 1|path|TEXT|1|NULL|0; 2|kind|TEXT|1|NULL|0; 3|size|INTEGER|1|NULL|0; "
       "4|mtime|INTEGER|1|NULL|0; 5|etag|TEXT|1|NULL|0; 6|hash|TEXT|0|NULL|0"},
      {"base",
       "0|pair|TEXT|1|NULL|1; 1|rel|TEXT|1|NULL|2; 2|kind|TEXT|1|NULL|0; 3|item_id|TEXT|1|NULL|0; "
       "4|etag|TEXT|1|NULL|0; 5|hash|TEXT|0|NULL|0; 6|size|INTEGER|1|NULL|0; 7|mtime|INTEGER|1|NULL|0; "
       "8|file_id|TEXT|0|NULL|0; 9|conflict_id|TEXT|0|NULL|0; 10|local_only|INTEGER|1|0|0"},
      {"problems",
       "0|pair|TEXT|1|NULL|1; 1|rel|TEXT|1|NULL|2; 2|reason|TEXT|1|NULL|0; 3|at|INTEGER|1|NULL|0"},
      {"uploads",
       "0|pair|TEXT|1|NULL|1; 1|rel|TEXT|1|NULL|2; 2|upload_id|TEXT|1|NULL|0; 3|hash|TEXT|1|NULL|0; "
       "4|size|INTEGER|1|NULL|0"},
      {"hashes",
       "0|pair|TEXT|1|NULL|1; 1|rel|TEXT|1|NULL|2; 2|size|INTEGER|1|NULL|0; 3|mtime|INTEGER|1|NULL|0; "
       "4|hash|TEXT|1|NULL|0"},
      {"unusable", "0|pair|TEXT|1|NULL|1; 1|rel|TEXT|1|NULL|2; 2|item_id|TEXT|1|NULL|0"},
  };
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.columns, raw.joined(std::string("PRAGMA table_info(") + t.name + ")"));
  }
  // The full list of names, so a table added to the schema without an entry in kTables fails here.
  EXPECT_EQ("base; hashes; meta; problems; remote; unusable; uploads",
            raw.joined("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));

  // The declared indexes with their columns and whether they are partial.
  struct Index {
    const char* name;
    const char* table;
    const char* columns;
    // Whether the index has a WHERE clause and so holds only some of the table's rows.
    bool partial;
  };
  const Index kIndexes[] = {
      {"remote_path", "remote", "path", false},        {"base_item", "base", "pair; item_id", false},
      {"base_file", "base", "pair; file_id", false},   {"base_hash", "base", "hash", true},
      {"hashes_hash", "hashes", "hash", false},        {"base_conflict", "base", "pair; rel", true},
      {"unusable_item", "unusable", "item_id", false},
  };
  // The second check expects a plain index (unique 0) made by CREATE INDEX (origin c). For
  // base_hash the whole row is "base_hash|0|c|1".
  for (const Index& i : kIndexes) {
    SCOPED_TRACE(i.name);
    EXPECT_EQ(i.columns, raw.joined(std::string("SELECT name FROM pragma_index_info('") + i.name + "')"));
    // name|unique|origin|partial
    EXPECT_EQ(std::string(i.name) + "|0|c|" + (i.partial ? "1" : "0"),
              raw.joined(std::string("SELECT name, \"unique\", origin, partial FROM pragma_index_list('") +
                         i.table + "') WHERE name = '" + i.name + "'"));
  }
  // Indexes that SQLite makes by itself for primary keys have a NULL sql and drop out, which
  // leaves the seven of kIndexes.
  EXPECT_EQ(7u, raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").size());
  // The partial flag only tells that there is a condition; the stored text pins which one.
  EXPECT_EQ("CREATE INDEX base_hash ON base(hash) WHERE hash IS NOT NULL",
            raw.joined("SELECT sql FROM sqlite_master WHERE name = 'base_hash'"));
  // The write-ahead mode is kept in the file itself, so a separate connection sees what the store
  // chose.
  EXPECT_EQ("wal", raw.joined("PRAGMA journal_mode"));
}

// A meta table with one more column than the schema declares stands in the file before the first
// open. Opening must neither replace it nor stop working with it, and rows must last over a second
// open.
TEST_F(StateDbTest, ReopeningKeepsRowsAndTablesWithExtraColumns) {
  {
    Raw raw(path_);
    ASSERT_EQ(SQLITE_OK,
              raw.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, note TEXT)"));
    ASSERT_EQ(SQLITE_OK, raw.exec("INSERT INTO meta VALUES ('old', 'kept', 'x')"));
  }
  {
    StateDb db = open();
    // This works on the planted table because its extra column may be NULL.
    ASSERT_TRUE(set_meta(db, "cursor", "c1"));
    ASSERT_TRUE(put_base(db, "p", model::BaseRow{.rel = "a", .item_id = "i1", .etag = "e"}));
  }
  StateDb db = open();
  EXPECT_EQ(std::optional<std::string>("kept"), get_meta(db, "old"));
  EXPECT_EQ(std::optional<std::string>("c1"), get_meta(db, "cursor"));
  EXPECT_EQ(std::optional<std::string>("a"), base_row_rel(base_row(db, "p", "a").value()));
  Raw raw(path_);
  // The extra column's value is still there after two opens and a write to the table.
  EXPECT_EQ("old|kept|x", raw.joined("SELECT * FROM meta WHERE key = 'old'"));
}

TEST_F(StateDbTest, FailingSchemaOrFileGivesAnErrorAndNoHandle) {
  {
    // A table of an older shape that an index needs a missing column of.
    Raw raw(path_);
    ASSERT_EQ(SQLITE_OK, raw.exec("CREATE TABLE base (pair TEXT, rel TEXT)"));
  }
  Result<StateDb> db = open_state_db(path_);
  ASSERT_FALSE(db);
  // The planted table has only pair and rel, so the message has to name the column that is
  // missing.
  EXPECT_NE(std::string::npos, db.error().message().find("item_id")) << db.error().to_string();
  // What ran before the failing statement stays.
  EXPECT_EQ("wal", Raw(path_).joined("PRAGMA journal_mode"));

  // 4096 bytes of "x" don't begin with SQLite's file header, so this is a file of some size but no
  // database.
  const fs::path junk = dir_ / "junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  EXPECT_FALSE(open_state_db(junk));
  // SQLite creates a missing file but not a missing folder.
  EXPECT_FALSE(open_state_db(dir_ / "missing-folder" / "state.db"));
  // The explicit length 3 keeps the NUL inside the name. An interface that takes NUL-terminated
  // names would stop there and open "a" instead, so the path has to be refused.
  EXPECT_FALSE(open_state_db(base::path_from_utf8(std::string_view("a\0b", 3))));
  const fs::path not_unicode = dir_ / zunt::test_support::not_unicode_name();
  EXPECT_FALSE(open_state_db(not_unicode));
  // The refusal must come before anything is created under that name.
  EXPECT_FALSE(fs::exists(not_unicode));
}

#ifndef _WIN32
// On Windows the files take the state folder's access rules (base's private folder shows those).

// The store names every synced path: its files are their user's alone, also when the umask would
// let others read them, and also when an earlier version made them readable.
TEST_F(StateDbTest, TheDatabaseAndItsCompanionFilesAreForTheUserAlone) {
  // The mask keeps the permission bits with set-user, set-group and sticky, and drops the file
  // type, so the result compares directly with 0600.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, stat(p.c_str(), &st)) << p;
    return st.st_mode & 07777;
  };
  // With this umask a file created as 0666 would end up 0644, readable by others, so 0600 below
  // can't be an effect of the environment. The umask belongs to the whole process and is put back
  // at the end.
  const mode_t old_umask = umask(022);
  {
    StateDb db = open();
    ASSERT_TRUE(set_meta(db, "k", "v"));  // the write-ahead log and the shared memory exist now
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) EXPECT_EQ(0600u, mode(dir_ / name));
  }
  // Loosens the file as an earlier version might have left it; the next open has to bring it back
  // to 0600.
  fs::permissions(path_, fs::perms(0644));
  { StateDb db = open(); }
  umask(old_umask);
  EXPECT_EQ(0600u, mode(path_));
}

// Windows names can't hold a colon or a question mark, and an absolute name there starts with a drive.
TEST_F(StateDbTest, RelativePathThatLooksLikeAUriIsAPlainFile) {
  // The current folder is shared by the whole process, so it is saved here and restored right
  // after the open, before an assertion can leave the test.
  const fs::path old = fs::current_path();
  // With this folder in place the name is valid as a plain relative path. Read as a URI it would
  // instead mean state/state.db, opened read-only.
  fs::create_directory(dir_ / "file:state");
  fs::current_path(dir_);
  Result<StateDb> db = open_state_db("file:state/state.db?mode=ro");
  fs::current_path(old);
  ASSERT_TRUE(db) << db.error().to_string();
  // A write that succeeds shows that "mode=ro" was not taken as an option.
  EXPECT_TRUE(set_meta(*db, "k", "v"));
  EXPECT_TRUE(fs::exists(dir_ / "file:state" / "state.db?mode=ro"));
}
#endif

// The store must wait out another connection's write lock rather than report it as an error.
TEST_F(StateDbTest, WriterWaitsForAnotherConnectionsLock) {
  StateDb db = open();
  Raw raw(path_);
  // BEGIN IMMEDIATE takes the write lock at once, and it stays held until the COMMIT in the thread
  // below.
  ASSERT_EQ(SQLITE_OK, raw.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES ('other', 'x')"));
  std::thread release([&raw] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw.exec("COMMIT");
  });
  Status s = set_meta(db, "mine", "y");
  // Joined before the assertion, because leaving the function with a joinable thread would end the
  // program.
  release.join();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(std::optional<std::string>("x"), get_meta(db, "other"));
}

// Two connections watch one batch: the store's own sees its writes straight away, the other one
// sees none until the commit.
TEST_F(StateDbTest, ABatchCommitsItsWritesTogether) {
  StateDb db = open();
  Raw raw(path_);
  ASSERT_TRUE(begin_batch(db));
  EXPECT_FALSE(begin_batch(db));  // one at a time
  ASSERT_TRUE(set_meta(db, "a", "1"));
  ASSERT_TRUE(set_meta(db, "b", "2"));
  EXPECT_EQ(std::optional<std::string>("1"), get_meta(db, "a"));  // the batch reads its own writes
  // The second connection can read during the open batch, thanks to the write-ahead log, and gets
  // the last committed state.
  EXPECT_EQ("", raw.joined("SELECT key FROM meta ORDER BY key"));
  ASSERT_TRUE(commit_batch(db));
  EXPECT_EQ("a; b", raw.joined("SELECT key FROM meta ORDER BY key"));

  // Out of the batch, each write commits on its own again.
  EXPECT_FALSE(commit_batch(db));
  ASSERT_TRUE(set_meta(db, "c", "3"));
  // The new key is visible to the other connection with no commit call after it.
  EXPECT_EQ("a; b; c", raw.joined("SELECT key FROM meta ORDER BY key"));
}

TEST_F(StateDbTest, StatementCacheKeepsTheSixteenMostRecentlyUsed) {
  StateDb db = open();
  // The statement object ends with each call, so sixteen calls leave their statements to the cache
  // and not in use.
  auto use = [&db](int n) {
    Result<detail::Stmt> stmt = detail::prepare(db, "SELECT " + std::to_string(n));
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  };
  for (int n = 0; n < 16; ++n) use(n);
  use(0);   // now the most recent: 1 is the oldest
  use(16);  // evicts 1
  // Entries run from the most recently used to the oldest. After the calls above that is 16, 0,
  // 15, 14 and so on down to 2.
  std::vector<std::string> cached;
  for (const auto& c : detail::impl(db).cache) cached.push_back(c.sql);
  ASSERT_EQ(16u, cached.size());
  EXPECT_EQ("SELECT 16", cached[0]);
  EXPECT_EQ("SELECT 0", cached[1]);
  EXPECT_EQ("SELECT 2", cached.back());
  int live = 0;
  // Walks the statements the connection itself still holds. Sixteen means the evicted one was
  // finalized and not merely taken off the list.
  for (sqlite3_stmt* s = sqlite3_next_stmt(detail::impl(db).db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(detail::impl(db).db, s)) {
    ++live;
  }
  EXPECT_EQ(16, live);
}

// The fault switch: every statement on a failing table fails as a store error (one prepared and
// cached before the switch too, reads and writes alike), the other tables answer as usual, and
// clearing the faults brings the table back.
TEST_F(StateDbTest, AFailingTableFailsItsStatementsUntilTheFaultsAreCleared) {
  StateDb db = open();
  ASSERT_TRUE(set_meta(db, "k", "v"));
  ASSERT_TRUE(put_remote(db, model::Entry{.id = "r1", .path = "/D/x", .etag = "e"}));
  // Leaves this lookup's statement prepared, so the same call below meets the fault with a
  // statement from before the switch.
  ASSERT_TRUE(remote_by_id(db, "r1"));

  fail_table(db, "remote");
  Result<std::optional<model::Entry>> read = remote_by_id(db, "r1");
  ASSERT_FALSE(read);
  EXPECT_NE(nullptr, read.error().find<SqliteError>());
  Result<std::optional<std::string>> written = put_remote(db, model::Entry{.id = "r2", .path = "/D/y"});
  ASSERT_FALSE(written);
  EXPECT_NE(nullptr, written.error().find<SqliteError>());
  EXPECT_EQ(std::optional<std::string>("v"), get_meta(db, "k"));

  clear_faults(db);
  read = remote_by_id(db, "r1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ("/D/x", (*read)->path);
  // The write refused during the fault left no row behind.
  EXPECT_EQ(std::nullopt, *remote_by_id(db, "r2"));
}

// SQLite would read a parameter that was never bound as NULL, so the count is compared before the
// statement runs.
TEST_F(StateDbTest, WrongNumberOfParametersFailsBeforeRunning) {
  StateDb db = open();
  Status s = detail::execute(db, "INSERT INTO meta (key, value) VALUES (?1, ?2)", std::string_view("k"));
  ASSERT_FALSE(s);
  EXPECT_EQ("the statement takes 2 parameters but 1 were given", s.error().message());
  EXPECT_EQ(std::nullopt, get_meta(db, "k"));
}

// Damaged values are planted by the second connection. Single lookups and lists must report them
// as errors, while the search for copy sources passes over such a row.
TEST_F(StateDbTest, ValuesOfTheWrongTypeAreErrorsForLookupsAndListsSkippedForCopies) {
  StateDb db = open();
  const std::string hash(64, 'a');
  ASSERT_TRUE(put_base(db, "p", model::BaseRow{.rel = "good", .item_id = "i1", .etag = "e", .hash = hash}));
  ASSERT_TRUE(put_remote(db, model::Entry{.id = "r1", .path = "/D/x", .etag = "e"}));
  {
    // Column types in SQLite only convert what they can: 'twelve', 'noon' and 'big' stay text in
    // an INTEGER column, and a blob stays a blob in a TEXT one. X'35' holds the byte of the
    // character 5 and still counts as the wrong type.
    Raw raw(path_);
    ASSERT_EQ(SQLITE_OK,
              raw.exec("INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime) VALUES "
                       "('p', 'bad', 'file', 'i2', 'e', '" +
                       hash + "', 'twelve', 0)"));
    ASSERT_EQ(SQLITE_OK,
              raw.exec("INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime) VALUES "
                       "('p', 'blob', 'file', 'i3', X'00', NULL, 0, 0)"));
    ASSERT_EQ(SQLITE_OK, raw.exec("INSERT INTO remote VALUES ('r2', '/D/y', 'file', 1, 'noon', 'e', NULL)"));
    ASSERT_EQ(SQLITE_OK, raw.exec("INSERT INTO uploads VALUES ('p', 'u', 'up', 'h', 'big')"));
    ASSERT_EQ(SQLITE_OK, raw.exec("INSERT INTO meta VALUES ('n', X'35')"));
  }
  // A damaged row is not a missing one.
  Result<std::optional<model::BaseRow>> bad = base_row(db, "p", "bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(std::string::npos, bad.error().message().find("`size`")) << bad.error().message();
  EXPECT_FALSE(base_row(db, "p", "blob"));
  EXPECT_FALSE(base_by_item_id(db, "p", std::string("i2")));
  EXPECT_TRUE(base_row(db, "p", "good").value());
  // One damaged row fails the whole list; the good row is not returned on its own.
  Result<std::vector<model::BaseRow>> rows = base_rows_under(db, "p", "");
  ASSERT_FALSE(rows);
  EXPECT_NE(std::string::npos, rows.error().message().find("`size`")) << rows.error().message();

  // A cursor fails at the damaged row and from then on.
  Result<BaseCursor> base = base_rows_in_order(db, "p", "");
  ASSERT_TRUE(base);
  Result<bool> first = base->next();  // "bad" comes first
  ASSERT_FALSE(first);
  EXPECT_NE(std::string::npos, first.error().message().find("`size`")) << first.error().message();
  EXPECT_FALSE(base->next());

  EXPECT_FALSE(remote_by_id(db, "r2"));
  EXPECT_TRUE(remote_by_id(db, "r1").value());
  EXPECT_FALSE(remote_entries_under(db, "/D", ""));
  Result<RemoteCursor> server = remote_rows_in_order(db, "/D", "");
  ASSERT_TRUE(server);
  // Rows before the damaged one still come out: "/D/x" is read before "/D/y" fails.
  EXPECT_TRUE(server->next().value_or(false));  // "/D/x"
  EXPECT_FALSE(server->next());
  EXPECT_FALSE(get_upload(db, "p", "u"));
  EXPECT_FALSE(get_meta(db, "n"));

  // This search returns a plain list with no place for an error. "bad" has the same hash as "good"
  // but an unreadable size, so it is left out.
  const std::vector<model::CopyCandidate> copies = local_with_hash(db, hash);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("good", copies[0].rel);
}

// SQLite integers are signed and end at 9223372036854775807. The first size here is
// 9223372036854775813 and the second is the largest 64-bit value, so both must survive the way
// through a signed column unchanged.
TEST_F(StateDbTest, SizesAboveTwoToTheSixtyThirdRoundTrip) {
  StateDb db = open();
  const uint64_t big = (uint64_t{1} << 63) + 5;
  const uint64_t biggest = ~uint64_t{0};
  model::BaseRow row{.rel = "a", .item_id = "i", .etag = "e", .size = big, .mtime = -1};
  ASSERT_TRUE(put_base(db, "p", row));
  EXPECT_EQ(std::optional<model::BaseRow>(row), base_row(db, "p", "a"));
  // The name matches the last part of the path, since a stored entry is read back with its name
  // taken from there.
  model::Entry entry{.id = "r", .name = "x", .path = "/x", .size = biggest, .etag = "e"};
  ASSERT_TRUE(put_remote(db, entry));
  EXPECT_EQ(std::optional<model::Entry>(entry), remote_by_id(db, "r"));
  ASSERT_TRUE(put_cached_hash(db, "p", "a", big, 7, "h"));
  // Here the large size is also part of the lookup's condition, not only a value read back.
  EXPECT_EQ(std::optional<std::string>("h"), cached_hash(db, "p", "a", big, 7));
}

// Asks SQLite how it would run each statement and checks the index it picks, so a change to a
// query or an index that leads to reading a whole table shows up here.
TEST_F(StateDbTest, LookupsUseTheirIndexes) {
  { StateDb db = open(); }
  Raw raw(path_);
  struct Case {
    std::string sql;
    // Each text must follow "INDEX " in the plan. Adding the bracketed part also pins which
    // columns narrow the search.
    std::vector<std::string> indexes;
  };
  // The names with "autoindex" are the indexes SQLite makes for primary keys. A range such as
  // (pair=? AND rel>? AND rel<?) shows that a prefix is looked up by bounds instead of being
  // tested on every row.
  const Case kCases[] = {
      {std::string(kBaseByRel), {"sqlite_autoindex_base_1"}},
      {std::string(kBaseByItemId), {"base_item"}},
      {std::string(kBaseByFileId), {"base_file"}},
      {std::string(kOpenConflicts), {"base_conflict"}},
      {std::string(kRemoteById), {"sqlite_autoindex_remote_1"}},
      {std::string(kRemoteByPath), {"remote_path"}},
      {"DELETE FROM remote WHERE path = ?1 AND id != ?2", {"remote_path"}},
      {"SELECT * FROM base WHERE pair = ?1 AND " + detail::under_prefix(""),
       {}},  // any index leading with the pair
      {"SELECT * FROM base WHERE pair = ?1 AND " + detail::under_prefix("a"),
       {"sqlite_autoindex_base_1 (pair=? AND rel>? AND rel<?)"}},
      {"DELETE FROM problems WHERE pair = ?1 AND " + detail::under_prefix("a"),
       {"sqlite_autoindex_problems_1 (pair=? AND rel>? AND rel<?)"}},
      {"DELETE FROM problems WHERE pair = ?1 AND " + detail::under_prefix("a") +
           " AND rel NOT IN (SELECT rel FROM unusable WHERE pair = ?1)",
       {"sqlite_autoindex_problems_1 (pair=? AND rel>? AND rel<?)", "sqlite_autoindex_unusable_1 (pair=?)"}},
      {"SELECT pair, rel FROM unusable WHERE item_id = ?1", {"unusable_item"}},
      {"SELECT * FROM remote WHERE " + detail::under_path("/Docs"), {"remote_path (path>? AND path<?)"}},
      // The reads in path order: their keys give the order, no sorting (which would show as a
      // temporary tree).
      {base_in_order_sql("a"), {"sqlite_autoindex_base_1 (pair=? AND rel>? AND rel<?)"}},
      {base_in_order_sql(""), {"sqlite_autoindex_base_1 (pair=?)"}},
      {remote_in_order_sql("/Docs"), {"remote_path (path>? AND path<?)"}},
      {"SELECT upload_id, hash, size FROM uploads WHERE pair = ?1 AND rel = ?2",
       {"sqlite_autoindex_uploads_1"}},
      {"SELECT hash FROM hashes WHERE pair = ?1 AND rel = ?2 AND size = ?3 AND mtime = ?4",
       {"sqlite_autoindex_hashes_1"}},
      {"SELECT pair, rel, size, mtime FROM base WHERE hash = ?1 AND kind = 'file' "
       "UNION ALL SELECT pair, rel, size, mtime FROM hashes WHERE hash = ?1 LIMIT 8",
       {"base_hash", "hashes_hash"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    // Explaining a statement doesn't run it, so the DELETE cases remove nothing and the parameters
    // need no values.
    std::string plan = raw.joined("EXPLAIN QUERY PLAN " + c.sql);
    // Reading all of a partial index reads only the rows it holds.
    if (const size_t at = plan.find("SCAN base USING INDEX base_conflict"); at != std::string::npos)
      plan.replace(at, 4, "READ");
    // In a plan SEARCH visits a part of a table or index and SCAN goes through all of it. Only the
    // partial conflict index was renamed to READ above and may be read whole.
    EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
    EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;
    for (const std::string& index : c.indexes)
      EXPECT_NE(std::string::npos, plan.find("INDEX " + index)) << plan;
  }
}

}  // namespace
}  // namespace zunt::state
