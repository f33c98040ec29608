// The store's thin layer over the SQLite C library: the connection with its statement cache, a
// borrowed statement that goes back to the cache when done, parameter binding by number and strict
// typed column reads. Private to the state module; same threading rule as StateDb.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/state.hpp"

namespace zunt::state {

// The number of prepared statements a connection keeps.
inline constexpr size_t kStatementCacheSize = 16;

struct StateDb::Impl {
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };

  sqlite3* db = nullptr;
  // Most recently used first; at most kStatementCacheSize entries. A statement in use is taken
  // out, so nested or repeated use never shares one and eviction never finalizes a busy one.
  std::vector<Cached> cache;
  // Tables whose statements fail (fail_table); empty in the program.
  std::vector<std::string> failing_tables;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
};

namespace detail {

struct ImplAccess {
  static StateDb::Impl& get(StateDb& db) { return *db.impl_; }
};

// The connection and statement cache of an open handle; never null while the handle is open.
inline StateDb::Impl& impl(StateDb& db) { return ImplAccess::get(db); }

// SQLite's current error on `db` as an Error carrying SqliteError, with SQLite's message.
Error sqlite_error(sqlite3* db, int code);

// A prepared statement borrowed from the connection's cache; reset, cleared and handed back when
// it goes out of scope. Must not outlive the StateDb.
class Stmt {
 public:
  Stmt(StateDb::Impl* owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        sql_(std::move(other.sql_)),
        stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  sqlite3_stmt* get() const { return stmt_; }

  // Binds `args` as ?1, ?2, ... in order. Fails, binding nothing, when the statement takes another
  // number of parameters. Texts bind as TEXT (an empty text too), an absent optional as NULL,
  // integers as INTEGER (an unsigned value keeps its bits), a flag as 0 or 1.
  template <class... Args>
  [[nodiscard]] Status bind(const Args&... args) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(sizeof...(Args))) return count_mismatch(expected, sizeof...(Args));
    int index = 0;
    int rc = SQLITE_OK;
    ((rc == SQLITE_OK ? (rc = bind_one(++index, args)) : rc), ...);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
    return {};
  }

  // One step: true with a row, false when done.
  [[nodiscard]] Result<bool> step();
  // Steps until done (for statements without rows).
  [[nodiscard]] Status run();

 private:
  std::unexpected<Error> count_mismatch(int expected, size_t given) const;
  int bind_one(int index, std::string_view text);
  int bind_one(int index, const std::string& text) { return bind_one(index, std::string_view(text)); }
  int bind_one(int index, const char* text) { return bind_one(index, std::string_view(text)); }
  int bind_one(int index, const std::optional<std::string>& text);
  int bind_one(int index, int64_t value);
  int bind_one(int index, uint64_t value) { return bind_one(index, static_cast<int64_t>(value)); }
  int bind_one(int index, bool flag) { return bind_one(index, static_cast<int64_t>(flag ? 1 : 0)); }

  StateDb::Impl* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// Takes `sql` from the cache or prepares it.
[[nodiscard]] Result<Stmt> prepare(StateDb& db, std::string_view sql);

// Prepares `sql`, binds `args` and runs it to the end.
template <class... Args>
[[nodiscard]] Status execute(StateDb& db, std::string_view sql, const Args&... args) {
  Result<Stmt> stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(args...); !b) return b;
  return stmt->run();
}

// The count a `SELECT COUNT(*) ...` statement answers, to size a list before it is read: a
// hint only, 0 when the statement fails (the list's own read then reports the fault).
template <class... Args>
size_t row_count_hint(StateDb& db, std::string_view sql, const Args&... args) {
  Result<Stmt> stmt = prepare(db, sql);
  if (!stmt || !stmt->bind(args...)) return 0;
  Result<bool> has_row = stmt->step();
  if (!has_row || !*has_row || sqlite3_column_type(stmt->get(), 0) != SQLITE_INTEGER) return 0;
  const sqlite3_int64 count = sqlite3_column_int64(stmt->get(), 0);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

// Strict reads of the current row's columns: each value must have its column's storage class, and
// NULL is accepted only by the optional form. The first failure is kept (naming the column) and the
// reads after it answer empty values; check ok() or take error() once the row is read.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::string text(int col);
  // The text without a copy; valid until the statement steps again or is reset.
  std::string_view text_view(int col);
  std::optional<std::string> optional_text(int col);
  // The optional text without a copy; valid as text_view's.
  std::optional<std::string_view> optional_text_view(int col);
  int64_t integer(int col);

  bool ok() const { return !error_; }
  std::unexpected<Error> error() const { return std::unexpected(*error_); }

 private:
  void wrong_type(int col, const char* wanted);

  sqlite3_stmt* stmt_;
  std::optional<Error> error_;
};

// What a cursor steps through: its statement, and for server rows the pair's server folder.
struct CursorImpl {
  Stmt stmt;
  std::string folder;
  bool failed = false;
};

// Reads the statement's current row into `row`: true when it is a row of the read, false when the
// cursor passes over it. Defined next to each cursor's read.
[[nodiscard]] Result<bool> read_row(CursorImpl& cursor, BaseRowView& row);
[[nodiscard]] Result<bool> read_row(CursorImpl& cursor, RemoteRowView& row);

// The index of the column called `name` in the statement's result, or -1.
int column_index(sqlite3_stmt* stmt, std::string_view name);

// The subtree condition of a pair-relative prefix, ?1 the pair's column test around it and ?2 the
// prefix: the whole pair for "", else the rel itself and every rel that continues it with "/".
// Exact character comparison: no pattern characters.
inline constexpr std::string_view kUnderPrefix =
    "(?2 = '' OR rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')";
// The subtree condition of a server path ?1: the path itself, every path that continues it with
// "/", and every path when it is the server's top "/".
inline constexpr std::string_view kUnderPath =
    "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/' OR (?1 = '/' AND substr(path, 1, 1) = '/'))";

// The condition to put after "pair = ?1 AND " for the rows under `prefix`. Below a non-empty prefix
// it also bounds rel to [prefix, prefix + "0") in byte order, which holds the prefix and everything
// after "prefix/" ("/" sorts just below "0"), so the (pair, rel) key narrows the search instead of
// every row of the pair being tested; the exact condition still decides.
std::string under_prefix(std::string_view prefix);
// The condition for the rows under server path `path`, bounded the same way except under "/".
std::string under_path(std::string_view path);

}  // namespace detail
}  // namespace zunt::state
