// Opening state.db, the schema, the statement cache and the typed column reads.
#include <fmt/format.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <system_error>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "state/state_sqlite.hpp"

namespace zunt::state {

namespace {

// Runs as one batch on every open; everything exists only once, so a second open changes nothing.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS remote (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT
);
CREATE INDEX IF NOT EXISTS remote_path ON remote(path);
CREATE TABLE IF NOT EXISTS base (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  file_id TEXT,
  conflict_id TEXT,
  local_only INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS base_item ON base(pair, item_id);
CREATE INDEX IF NOT EXISTS base_file ON base(pair, file_id);
CREATE TABLE IF NOT EXISTS problems (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  reason TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- The server items whose problem is an unusable name, by the problem's (pair, rel): the change feed
-- names items by id only, and such an item has no row in the server view.
CREATE TABLE IF NOT EXISTS unusable (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  item_id TEXT NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS unusable_item ON unusable(item_id);
CREATE TABLE IF NOT EXISTS uploads (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE TABLE IF NOT EXISTS hashes (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS base_hash ON base(hash) WHERE hash IS NOT NULL;
-- Every run lists the open conflicts: a few rows, which must not cost a read of the whole base.
CREATE INDEX IF NOT EXISTS base_conflict ON base(pair, rel) WHERE conflict_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS hashes_hash ON hashes(hash);
)sql";

constexpr int kBusyTimeoutMs = 5000;

// The text SQLite is handed, UTF-8 on every system (its Windows file layer reads names so): absolute,
// so that a state folder named like "file:..." is never read as a URI, and checked before SQLite
// sees it.
Result<std::string> database_name(const std::filesystem::path& path) {
  // Before anything reads the path: Windows' absolute form ends it at a NUL, naming another file.
  if (path.native().find(std::filesystem::path::value_type{0}) != std::filesystem::path::string_type::npos) {
    return fail("the database path holds a NUL character");
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return std::unexpected(
        io_error(ec.value(), fmt::format("resolving '{}'", base::path_to_lossy_utf8(path))));
  }
  std::string name = base::path_to_utf8(absolute);
  if (!base::is_utf8(name)) {
    return fail(
        fmt::format("the database path is not valid Unicode: {}", base::path_to_lossy_utf8(absolute)));
  }
  return name;
}

// Takes the group's and others' rights off the file at `name`, when it is a plain file of ours that
// has any; `create` makes a missing one, empty and 0600 (SQLite reads an empty file as a new
// database). Errors are left for SQLite to report, or ignored for files it may not even use.
// On Windows the files take the access rules of the state folder, which is the user's alone, as
// every file made there does: nothing to narrow.
void make_private([[maybe_unused]] const std::string& name, [[maybe_unused]] bool create) {
#ifndef _WIN32
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(name.c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
#endif
}

}  // namespace

StateDb::Impl::~Impl() {
  for (Cached& c : cache) sqlite3_finalize(c.stmt);
  // Nothing can be done about a failing close; close_v2 still frees the connection once it can.
  if (db != nullptr) sqlite3_close_v2(db);
}

StateDb::StateDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StateDb::StateDb(StateDb&&) noexcept = default;
StateDb& StateDb::operator=(StateDb&&) noexcept = default;
StateDb::~StateDb() = default;

Result<StateDb> open_state_db(const std::filesystem::path& path) {
  Result<std::string> name = database_name(path);
  if (!name) return std::unexpected(std::move(name.error()));

  // The store holds every synced path: for this user alone. SQLite gives the write-ahead log and
  // the shared-memory file it creates the database's mode; ones left by an earlier run are
  // narrowed too.
  make_private(*name, true);
  make_private(*name + "-wal", false);
  make_private(*name + "-shm", false);

  auto impl = std::make_unique<StateDb::Impl>();
  // No URI names: the path is a plain file name, whatever it looks like.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name->c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a connection even when opening fails; it holds the message.
    Error e = impl->db != nullptr ? detail::sqlite_error(impl->db, rc) : Error(sqlite3_errstr(rc));
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  rc = sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(impl->db, rc));
  impl->cache.reserve(kStatementCacheSize + 1);

  rc = sqlite3_exec(impl->db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(impl->db, rc));  // impl closes it
  return StateDb(std::move(impl));
}

Status begin_batch(StateDb& db) {
  sqlite3* handle = detail::impl(db).db;
  if (sqlite3_get_autocommit(handle) == 0) return fail("a batch of writes is already open");
  const int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(handle, rc));
  return {};
}

Status commit_batch(StateDb& db) {
  sqlite3* handle = detail::impl(db).db;
  // Out of the transaction already: SQLite rolled it back when one of its statements failed so.
  if (sqlite3_get_autocommit(handle) != 0) return fail("the batch of writes was rolled back");
  const int rc = sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  Error e = detail::sqlite_error(handle, rc);
  if (sqlite3_get_autocommit(handle) == 0) (void)sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return std::unexpected(std::move(e));
}

namespace {

// Refuses every access to a failing table; statements prepared with a refusal fail with
// SQLITE_AUTH, which reads like any other store error.
int refuse_failing_tables(void* data, int action, const char* table, const char*, const char*, const char*) {
  const auto* failing = static_cast<const std::vector<std::string>*>(data);
  const bool touches =
      action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
  if (!touches || table == nullptr) return SQLITE_OK;
  return std::find(failing->begin(), failing->end(), table) != failing->end() ? SQLITE_DENY : SQLITE_OK;
}

// Statements already prepared were checked without the faults now set: they are prepared again.
void drop_cached_statements(StateDb::Impl& impl) {
  for (StateDb::Impl::Cached& c : impl.cache) sqlite3_finalize(c.stmt);
  impl.cache.clear();
}

}  // namespace

void fail_table(StateDb& db, std::string_view table) {
  StateDb::Impl& impl = detail::impl(db);
  impl.failing_tables.emplace_back(table);
  sqlite3_set_authorizer(impl.db, refuse_failing_tables, &impl.failing_tables);
  drop_cached_statements(impl);
}

void clear_faults(StateDb& db) {
  StateDb::Impl& impl = detail::impl(db);
  impl.failing_tables.clear();
  sqlite3_set_authorizer(impl.db, nullptr, nullptr);
  drop_cached_statements(impl);
}

namespace detail {

Error sqlite_error(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::with(SqliteError{code}, message != nullptr ? message : sqlite3_errstr(code));
}

Result<Stmt> prepare(StateDb& db, std::string_view sql) {
  StateDb::Impl& impl = detail::impl(db);
  for (auto it = impl.cache.begin(); it != impl.cache.end(); ++it) {
    if (it->sql == sql) {
      Stmt taken(&impl, std::move(it->sql), it->stmt);
      impl.cache.erase(it);
      return taken;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(impl.db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(impl.db, rc));
  if (stmt == nullptr) return fail("empty statement");
  return Stmt(&impl, std::string(sql), stmt);
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  std::vector<StateDb::Impl::Cached>& cache = owner_->cache;
  cache.insert(cache.begin(), StateDb::Impl::Cached{std::move(sql_), stmt_});
  if (cache.size() > kStatementCacheSize) {
    sqlite3_finalize(cache.back().stmt);
    cache.pop_back();
  }
}

std::unexpected<Error> Stmt::count_mismatch(int expected, size_t given) const {
  return fail(fmt::format("the statement takes {} parameters but {} were given", expected, given));
}

int Stmt::bind_one(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty TEXT value.
  const char* data = text.empty() ? "" : text.data();
  return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Stmt::bind_one(int index, const std::optional<std::string>& text) {
  if (!text) return sqlite3_bind_null(stmt_, index);
  return bind_one(index, std::string_view(*text));
}

int Stmt::bind_one(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Stmt::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

namespace {

std::string_view column_text(sqlite3_stmt* stmt, int col) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const int size = sqlite3_column_bytes(stmt, col);
  return data != nullptr ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

}  // namespace

void RowReader::wrong_type(int col, const char* wanted) {
  if (error_) return;
  const char* name = sqlite3_column_name(stmt_, col);
  error_ =
      Error(fmt::format("column `{}` holds a value that is not {}", name != nullptr ? name : "?", wanted));
}

std::string RowReader::text(int col) { return std::string(text_view(col)); }

std::string_view RowReader::text_view(int col) {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    wrong_type(col, "a text");
    return {};
  }
  return column_text(stmt_, col);
}

std::optional<std::string> RowReader::optional_text(int col) {
  std::optional<std::string_view> text = optional_text_view(col);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> RowReader::optional_text_view(int col) {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    wrong_type(col, "a text or NULL");
    return std::nullopt;
  }
  return column_text(stmt_, col);
}

int64_t RowReader::integer(int col) {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    wrong_type(col, "an integer");
    return 0;
  }
  return sqlite3_column_int64(stmt_, col);
}

std::string under_prefix(std::string_view prefix) {
  if (prefix.empty()) return std::string(kUnderPrefix);
  return fmt::format("rel >= ?2 AND rel < ?2 || '0' AND {}", kUnderPrefix);
}

std::string under_path(std::string_view path) {
  if (path == "/") return std::string(kUnderPath);
  return fmt::format("path >= ?1 AND path < ?1 || '0' AND {}", kUnderPath);
}

int column_index(sqlite3_stmt* stmt, std::string_view name) {
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(stmt, i);
    if (n != nullptr && name == n) return i;
  }
  return -1;
}

}  // namespace detail

template <class View>
Cursor<View>::Cursor(std::unique_ptr<detail::CursorImpl> impl) : impl_(std::move(impl)) {}
template <class View>
Cursor<View>::Cursor(Cursor&&) noexcept = default;
template <class View>
Cursor<View>& Cursor<View>::operator=(Cursor&&) noexcept = default;
template <class View>
Cursor<View>::~Cursor() = default;

template <class View>
Result<bool> Cursor<View>::next() {
  if (impl_->failed) return fail("the read failed before");
  for (;;) {
    Result<bool> has_row = impl_->stmt.step();
    Result<bool> kept = has_row && *has_row ? detail::read_row(*impl_, row_) : has_row;
    if (!kept) {
      impl_->failed = true;
      row_ = View{};
      return kept;
    }
    if (*kept || !*has_row) return *kept;
  }
}

template class Cursor<BaseRowView>;
template class Cursor<RemoteRowView>;

}  // namespace zunt::state
