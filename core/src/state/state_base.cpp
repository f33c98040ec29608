// Operations on table `base`: the state of every item on which both sides of a pair last agreed.
#include <fmt/format.h>

#include "state/state_sql.hpp"
#include "state/state_sqlite.hpp"

namespace zunt::state {

namespace {

// Where each column of a `SELECT * FROM base` sits, found by name once per statement run.
struct BaseColumns {
  int rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only;
};

// Pairs each column name with a pointer to the field of `c` that keeps its position, so one loop
// fills them all. Names are known once a statement is prepared, which lets base_rows_under call
// this before its first step. Looking up by name keeps `SELECT *` readers independent of the order
// in which the table declares its columns.
Result<BaseColumns> base_columns(sqlite3_stmt* stmt) {
  BaseColumns c{};
  struct Slot {
    const char* name;
    int* index;
  };
  const Slot slots[] = {{"rel", &c.rel},
                        {"kind", &c.kind},
                        {"item_id", &c.item_id},
                        {"etag", &c.etag},
                        {"hash", &c.hash},
                        {"size", &c.size},
                        {"mtime", &c.mtime},
                        {"file_id", &c.file_id},
                        {"conflict_id", &c.conflict_id},
                        {"local_only", &c.local_only}};
  for (const Slot& s : slots) {
    *s.index = detail::column_index(stmt, s.name);
    // column_index answers -1 for an unknown name. Stopping here means read_base_row only gets
    // real positions.
    if (*s.index < 0) return fail(fmt::format("table `base` has no column `{}`", s.name));
  }
  return c;
}

// Copies the statement's current row into owned strings, so the result stays valid after the next
// step or once the statement goes back to the cache. The statement must be standing on a row.
Result<model::BaseRow> read_base_row(sqlite3_stmt* stmt, const BaseColumns& c) {
  detail::RowReader r(stmt);
  model::BaseRow row;
  row.rel = r.text(c.rel);
  // Any text other than "dir" reads as a file.
  row.kind = r.text_view(c.kind) == "dir" ? model::EntryKind::Dir : model::EntryKind::File;
  row.item_id = r.text(c.item_id);
  row.etag = r.text(c.etag);
  row.hash = r.optional_text(c.hash);
  row.size = static_cast<uint64_t>(r.integer(c.size));  // stored with the same bits as the unsigned size
  row.mtime = r.integer(c.mtime);
  row.file_id = r.optional_text(c.file_id);
  row.conflict_id = r.optional_text(c.conflict_id);
  row.local_only = r.integer(c.local_only) != 0;
  // RowReader keeps the first type mismatch and hands out an empty value or 0 in its place. One
  // check after all the reads is therefore enough, and a half-read row never leaves this function.
  if (!r.ok()) return r.error();
  return row;
}

// The row, none when no row matches, or the error of a statement that failed.
Result<std::optional<model::BaseRow>> lookup(StateDb& db, std::string_view sql, std::string_view pair,
                                             std::string_view value) {
  Result<model::BaseRow> row = query_base_row(db, sql, pair, value);
  if (row) return std::optional<model::BaseRow>(std::move(*row));
  // Only the NoRow tag set by query_base_row turns into an empty optional; a database error must
  // stay an error, or callers would take a failed read for an item that was never agreed.
  if (row.error().find<NoRow>() != nullptr) return std::optional<model::BaseRow>();
  return std::unexpected(std::move(row.error()));
}

// A rel the base may hold: an agreed item can only be one that has a clean name on both sides.
Status check_rel(std::string_view rel) {
  if (!model::is_clean_rel(rel)) return fail(fmt::format("not a clean pair-relative path: '{}'", rel));
  return {};
}

}  // namespace

// Runs a two-parameter lookup and returns its first row; further matches are not looked at. The
// SQL must yield every column that base_columns asks for. An absent row comes back as an error
// tagged NoRow, which lookup tells apart from real failures.
Result<model::BaseRow> query_base_row(StateDb& db, std::string_view lookup, std::string_view first,
                                      std::string_view second) {
  Result<detail::Stmt> stmt = detail::prepare(db, lookup);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(first, second); !b) return std::unexpected(std::move(b.error()));
  Result<bool> has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::unexpected(Error::with(NoRow{}, "no such base row"));
  Result<BaseColumns> columns = base_columns(stmt->get());
  if (!columns) return std::unexpected(std::move(columns.error()));
  return read_base_row(stmt->get(), *columns);
}

Result<std::optional<model::BaseRow>> base_row(StateDb& db, std::string_view pair, std::string_view rel) {
  return lookup(db, kBaseByRel, pair, rel);
}

Result<std::optional<model::BaseRow>> base_by_item_id(StateDb& db, std::string_view pair,
                                                      const std::optional<std::string>& item_id) {
  // Without an id there is nothing to match, so the answer is none and no statement runs.
  if (!item_id) return std::optional<model::BaseRow>();
  return lookup(db, kBaseByItemId, pair, *item_id);
}

Result<std::optional<model::BaseRow>> base_by_file_id(StateDb& db, std::string_view pair,
                                                      std::string_view file_id) {
  return lookup(db, kBaseByFileId, pair, file_id);
}

std::optional<std::string> base_row_rel(const std::optional<model::BaseRow>& row) {
  if (!row) return std::nullopt;
  return row->rel;
}

Result<std::vector<model::BaseRow>> base_rows_under(StateDb& db, std::string_view pair,
                                                    std::string_view prefix) {
  // For the prefix "docs", under_prefix gives the range from 'docs' up to but excluding 'docs0'.
  // '0' is the character right after '/', so 'docs/a' falls inside. So does 'docs-old', since '-'
  // sorts before '/', which is why the range is combined with a further condition.
  const std::string where = "FROM base WHERE pair = ?1 AND " + detail::under_prefix(prefix);
  // Sized up front: growing a list of 100,000 rows would hold it twice for a moment.
  std::vector<model::BaseRow> rows;
  // The count uses the same condition and values as the read below, but only sets the capacity:
  // the loop ends when the statement has no more rows, whatever the hint said.
  rows.reserve(detail::row_count_hint(db, "SELECT COUNT(*) " + where, pair, prefix));
  Result<detail::Stmt> stmt = detail::prepare(db, "SELECT * " + where);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(pair, prefix); !b) return std::unexpected(std::move(b.error()));
  Result<BaseColumns> columns = base_columns(stmt->get());
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (;;) {
    Result<bool> has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    // The query has no ORDER BY, so callers can't rely on the order of these rows;
    // base_rows_in_order is the sorted read.
    if (!*has_row) return rows;
    Result<model::BaseRow> row = read_base_row(stmt->get(), *columns);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The view's texts point into memory SQLite owns, which the cursor's next step invalidates. This
// copies them, for callers that keep a row while moving on.
model::BaseRow BaseRowView::row() const {
  auto owned = [](std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  return model::BaseRow{.rel = std::string(rel),
                        .kind = kind,
                        .item_id = std::string(item_id),
                        .etag = std::string(etag),
                        .hash = owned(hash),
                        .size = size,
                        .mtime = mtime,
                        .file_id = owned(file_id),
                        .conflict_id = owned(conflict_id),
                        .local_only = local_only};
}

namespace detail {

// Reads by fixed position, so the numbers 0 to 9 must match the column list in base_in_order_sql.
// The result tells Cursor::next whether to keep the row; a base row is always kept unless a column
// has the wrong type.
Result<bool> read_row(CursorImpl& cursor, BaseRowView& row) {
  RowReader r(cursor.stmt.get());
  row.rel = r.text_view(0);
  row.kind = r.text_view(1) == "dir" ? model::EntryKind::Dir : model::EntryKind::File;
  row.item_id = r.text_view(2);
  row.etag = r.text_view(3);
  row.hash = r.optional_text_view(4);
  row.size = static_cast<uint64_t>(r.integer(5));  // stored with the same bits as the unsigned size
  row.mtime = r.integer(6);
  row.file_id = r.optional_text_view(7);
  row.conflict_id = r.optional_text_view(8);
  row.local_only = r.integer(9) != 0;
  if (!r.ok()) return r.error();
  return true;
}

}  // namespace detail

// Changing this column list means changing read_row too. The order is SQLite's default byte order,
// so 'a-b' comes before 'a/b'.
std::string base_in_order_sql(std::string_view prefix) {
  return "SELECT rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only FROM base "
         "WHERE pair = ?1 AND " +
         detail::under_prefix(prefix) + " ORDER BY rel";
}

// The bound texts are copied by SQLite, so `pair` and `prefix` may go away after this call. The
// database may not: when the cursor dies, its statement is put back into that database's cache.
Result<BaseCursor> base_rows_in_order(StateDb& db, std::string_view pair, std::string_view prefix) {
  Result<detail::Stmt> stmt = detail::prepare(db, base_in_order_sql(prefix));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(pair, prefix); !b) return std::unexpected(std::move(b.error()));
  return BaseCursor(std::make_unique<detail::CursorImpl>(std::move(*stmt)));
}

// Keeps one row per item within a pair: putting an item at 'b.txt' that was stored at 'a.txt'
// deletes the old row, then writes the new one. The two statements take effect together only
// inside a batch opened with begin_batch.
Status put_base(StateDb& db, std::string_view pair, const model::BaseRow& row) {
  if (Status c = check_rel(row.rel); !c) return c;
  // A row the same item left at another rel: it moved. Rows under that rel are rename_base_subtree's.
  Status s = detail::execute(db, "DELETE FROM base WHERE pair = ?1 AND item_id = ?2 AND rel != ?3", pair,
                             row.item_id, row.rel);
  if (!s) return s;
  // When the rel is already taken, its row is overwritten in every column outside the key. An
  // absent hash, file_id or conflict_id thus clears the stored one, and a different item at that
  // rel replaces the former.
  return detail::execute(
      db,
      "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, "
      "local_only) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT (pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, "
      "etag = excluded.etag, hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, "
      "file_id = excluded.file_id, conflict_id = excluded.conflict_id, local_only = excluded.local_only",
      pair, row.rel, model::kind_word(row.kind), row.item_id, row.etag, row.hash, row.size, row.mtime,
      row.file_id, row.conflict_id, row.local_only);
}

Status rename_base_subtree(StateDb& db, std::string_view pair, std::string_view from, std::string_view to) {
  if (from == to || from.empty()) return {};
  if (to.empty()) return fail("an item can't move onto the pair's root");
  if (Status c = check_rel(to); !c) return c;
  // Must come before the update: (pair, rel) is the primary key, so a row left at the target would
  // make the rename fail.
  Status s = forget_base_subtree(db, pair, to);
  if (!s) return s;
  // Moving 'a' to 'b' turns 'a/x' into 'b' plus '/x', and 'a' itself into 'b' plus nothing.
  // Comparing with 'a/' leaves a sibling such as 'ab' alone, and no LIKE is used, so '%' and '_'
  // in names stay literal.
  return detail::execute(db,
                         "UPDATE base SET rel = ?3 || substr(rel, length(?2) + 1) WHERE pair = ?1 AND "
                         "(rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')",
                         pair, from, to);
}

Status forget_base_subtree(StateDb& db, std::string_view pair, std::string_view prefix) {
  const std::string sql = "DELETE FROM base WHERE pair = ?1 AND " + detail::under_prefix(prefix);
  return detail::execute(db, sql, pair, prefix);
}

// Every failure counts as 0, so a caller can't tell an empty base from an unreadable one;
// pair_has_base reports errors.
int64_t count_base_files(StateDb& db, std::string_view pair) {
  Result<detail::Stmt> stmt =
      detail::prepare(db, "SELECT COUNT(*) FROM base WHERE pair = ?1 AND kind = 'file'");
  if (!stmt || !stmt->bind(pair)) return 0;
  Result<bool> has_row = stmt->step();
  if (!has_row || !*has_row) return 0;
  detail::RowReader r(stmt->get());
  const int64_t count = r.integer(0);
  return r.ok() ? count : 0;
}

Result<bool> pair_has_base(StateDb& db, std::string_view pair) {
  Result<detail::Stmt> stmt = detail::prepare(db, "SELECT 1 FROM base WHERE pair = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(pair); !b) return std::unexpected(std::move(b.error()));
  // A row found is true and none is false, so the step's own result is the answer.
  return stmt->step();
}

Result<std::vector<model::ConflictRow>> list_open_conflicts(StateDb& db) {
  Result<detail::Stmt> stmt = detail::prepare(db, kOpenConflicts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(); !b) return std::unexpected(std::move(b.error()));
  std::vector<model::ConflictRow> rows;
  for (;;) {
    Result<bool> has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    detail::RowReader r(stmt->get());
    // kOpenConflicts must return three texts in the order of ConflictRow's fields; a NULL in one
    // of them fails the whole list.
    model::ConflictRow row{r.text(0), r.text(1), r.text(2)};
    if (!r.ok()) return r.error();
    rows.push_back(std::move(row));
  }
}

// Replaces each path by its topmost ancestor folder that has no base row, climbing until an agreed
// one is met. With only 'a' in the base, 'a/b/c/d.txt' climbs through 'a/b/c' to 'a/b' and becomes
// 'a/b'. A path whose parent is agreed, or that has no parent, stays as it was. Paths under the
// same new folder end up as equal entries, which are not merged here.
Result<std::vector<model::PendingPath>> widen_to_new_folders(StateDb& db, std::string_view pair,
                                                             std::vector<model::PendingPath> paths) {
  for (model::PendingPath& path : paths) {
    std::optional<std::string> candidate;
    std::string q = model::parent_rel(path.rel);
    while (!q.empty()) {
      Result<std::optional<model::BaseRow>> row = base_row(db, pair, q);
      if (!row) return std::unexpected(std::move(row.error()));
      if (row->has_value()) break;
      // Taken before `q` is moved into `candidate`, since a moved-from string no longer holds the
      // path.
      std::string parent = model::parent_rel(q);
      candidate = std::move(q);
      q = std::move(parent);
    }
    if (candidate) path = model::PendingPath{std::move(*candidate), false};
  }
  return paths;
}

}  // namespace zunt::state
