// Operations on table `remote`: the server view, one row per server item the client has seen,
// shared by every pair.
#include <fmt/format.h>

#include "state/state_sql.hpp"
#include "state/state_sqlite.hpp"

namespace zunt::state {

namespace {

// Where each column of a `SELECT * FROM remote` sits, found by name once per statement run.
struct RemoteColumns {
  int id, path, kind, size, mtime, etag, hash;
};

Result<RemoteColumns> remote_columns(sqlite3_stmt* stmt) {
  RemoteColumns c{};
  struct Slot {
    const char* name;
    int* index;
  };
  const Slot slots[] = {{"id", &c.id},       {"path", &c.path}, {"kind", &c.kind}, {"size", &c.size},
                        {"mtime", &c.mtime}, {"etag", &c.etag}, {"hash", &c.hash}};
  for (const Slot& s : slots) {
    *s.index = detail::column_index(stmt, s.name);
    if (*s.index < 0) return fail(fmt::format("table `remote` has no column `{}`", s.name));
  }
  return c;
}

// The row as a stored entry: its name is the path's last component, its parent unknown.
Result<model::Entry> read_entry(sqlite3_stmt* stmt, const RemoteColumns& c) {
  detail::RowReader r(stmt);
  model::Entry e;
  e.id = r.text(c.id);
  e.path = r.text(c.path);
  e.kind = r.text_view(c.kind) == "dir" ? model::EntryKind::Dir : model::EntryKind::File;
  e.size = static_cast<uint64_t>(r.integer(c.size));  // stored with the same bits as the unsigned size
  e.mtime = r.integer(c.mtime);
  e.etag = r.text(c.etag);
  e.hash = r.optional_text(c.hash);
  if (!r.ok()) return r.error();
  e.name = model::file_name(e.path);
  return e;
}

// The entry, none when no row matches, or the error of a statement that failed.
Result<std::optional<model::Entry>> lookup(StateDb& db, std::string_view sql, std::string_view value) {
  Result<std::pair<std::string, model::Entry>> row = query_remote_row(db, sql, value);
  if (row) return std::optional<model::Entry>(std::move(row->second));
  if (row.error().find<NoRow>() != nullptr) return std::optional<model::Entry>();
  return std::unexpected(std::move(row.error()));
}

// Moves the rows under `old_path` along to `new_path`, except the row of item `keep_id`: a folder
// whose new path lies under its old one would otherwise be moved a second time.
Status rewrite_children_except(StateDb& db, std::string_view old_path, std::string_view new_path,
                               std::string_view keep_id) {
  return detail::execute(db,
                         "UPDATE remote SET path = ?2 || substr(path, length(?1) + 1) "
                         "WHERE substr(path, 1, length(?1) + 1) = ?1 || '/' AND id != ?3",
                         old_path, new_path, keep_id);
}

}  // namespace

Result<std::pair<std::string, model::Entry>> query_remote_row(StateDb& db, std::string_view lookup,
                                                              std::string_view value) {
  Result<detail::Stmt> stmt = detail::prepare(db, lookup);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(value); !b) return std::unexpected(std::move(b.error()));
  Result<bool> has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::unexpected(Error::with(NoRow{}, "no such server item"));
  Result<RemoteColumns> columns = remote_columns(stmt->get());
  if (!columns) return std::unexpected(std::move(columns.error()));
  Result<model::Entry> entry = read_entry(stmt->get(), *columns);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::string path = entry->path;
  return std::pair<std::string, model::Entry>(std::move(path), std::move(*entry));
}

Result<std::optional<model::Entry>> remote_by_id(StateDb& db, std::string_view id) {
  return lookup(db, kRemoteById, id);
}

Result<std::optional<model::Entry>> remote_by_path(StateDb& db, std::string_view path) {
  return lookup(db, kRemoteByPath, path);
}

Result<std::optional<std::string>> put_remote(StateDb& db, const model::Entry& entry) {
  std::optional<std::string> old_path;
  bool was_dir = false;
  {
    Result<detail::Stmt> stmt = detail::prepare(db, "SELECT path, kind FROM remote WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (Status b = stmt->bind(entry.id); !b) return std::unexpected(std::move(b.error()));
    Result<bool> has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (*has_row) {
      detail::RowReader r(stmt->get());
      std::string path = r.text(0);
      was_dir = r.text(1) == "dir";
      if (!r.ok()) return r.error();
      old_path = std::move(path);
    }
  }
  // One item per path: another item still recorded here is gone on the server.
  Status s = detail::execute(db, "DELETE FROM remote WHERE path = ?1 AND id != ?2", entry.path, entry.id);
  if (!s) return std::unexpected(std::move(s.error()));
  s = detail::execute(
      db,
      "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (id) DO UPDATE SET path = excluded.path, kind = excluded.kind, "
      "size = excluded.size, mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash",
      entry.id, entry.path, model::kind_word(entry.kind), entry.size, entry.mtime, entry.etag, entry.hash);
  if (!s) return std::unexpected(std::move(s.error()));
  // An empty old path is no folder of anything (as a prefix it would take every row).
  if (was_dir && old_path && !old_path->empty() && *old_path != entry.path) {
    s = rewrite_children_except(db, *old_path, entry.path, entry.id);
    if (!s) return std::unexpected(std::move(s.error()));
  }
  return old_path;
}

Status rewrite_remote_child_paths(StateDb& db, std::string_view old_path, std::string_view new_path) {
  return detail::execute(db,
                         "UPDATE remote SET path = ?2 || substr(path, length(?1) + 1) "
                         "WHERE substr(path, 1, length(?1) + 1) = ?1 || '/'",
                         old_path, new_path);
}

Result<std::vector<model::RemoteRow>> remote_entries_under(StateDb& db, std::string_view folder,
                                                           std::string_view rel) {
  const std::string top = model::server_path(folder, rel);
  // Sized up front: growing a list of 100,000 rows would hold it twice for a moment.
  std::vector<model::RemoteRow> rows;
  rows.reserve(
      detail::row_count_hint(db, "SELECT COUNT(*) FROM remote WHERE " + detail::under_path(top), top));
  Result<RemoteCursor> cursor = remote_rows_in_order(db, folder, rel);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (;;) {
    Result<bool> has_row = cursor->next();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    rows.push_back(cursor->row().row());
  }
}

model::RemoteRow RemoteRowView::row() const {
  return model::RemoteRow{.rel = std::string(rel),
                          .id = std::string(id),
                          .kind = kind,
                          .size = size,
                          .mtime = mtime,
                          .etag = std::string(etag),
                          .hash = hash ? std::optional<std::string>(*hash) : std::nullopt};
}

namespace detail {

Result<bool> read_row(CursorImpl& cursor, RemoteRowView& row) {
  RowReader r(cursor.stmt.get());
  row.id = r.text_view(0);
  row.path = r.text_view(1);
  row.kind = r.text_view(2) == "dir" ? model::EntryKind::Dir : model::EntryKind::File;
  row.size = static_cast<uint64_t>(r.integer(3));  // stored with the same bits as the unsigned size
  row.mtime = r.integer(4);
  row.etag = r.text_view(5);
  row.hash = r.optional_text_view(6);
  if (!r.ok()) return r.error();
  std::optional<std::string_view> rel = model::rel_view_of_server_path(cursor.folder, row.path);
  if (!rel) return false;
  row.rel = *rel;
  return true;
}

}  // namespace detail

std::string remote_in_order_sql(std::string_view path) {
  return "SELECT id, path, kind, size, mtime, etag, hash FROM remote WHERE " + detail::under_path(path) +
         " ORDER BY path";
}

Result<RemoteCursor> remote_rows_in_order(StateDb& db, std::string_view folder, std::string_view rel) {
  const std::string top = model::server_path(folder, rel);
  Result<detail::Stmt> stmt = detail::prepare(db, remote_in_order_sql(top));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(top); !b) return std::unexpected(std::move(b.error()));
  std::string trimmed(folder);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return RemoteCursor(std::make_unique<detail::CursorImpl>(std::move(*stmt), std::move(trimmed)));
}

Result<std::optional<std::string>> remove_remote_item(StateDb& db, std::string_view id) {
  std::string path;
  {
    Result<detail::Stmt> stmt = detail::prepare(db, "SELECT path FROM remote WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (Status b = stmt->bind(id); !b) return std::unexpected(std::move(b.error()));
    Result<bool> has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return std::optional<std::string>();
    detail::RowReader r(stmt->get());
    path = r.text(0);
    if (!r.ok()) return r.error();
  }
  // An empty stored path is no server path; as a prefix it would take every row with it.
  Status s = path.empty() ? detail::execute(db, "DELETE FROM remote WHERE id = ?1", id)
                          : remove_remote_under_path(db, path);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(path));
}

Status remove_remote_under_path(StateDb& db, std::string_view path) {
  const std::string sql = "DELETE FROM remote WHERE " + detail::under_path(path);
  return detail::execute(db, sql, path);
}

Status clear_remote(StateDb& db) { return detail::execute(db, "DELETE FROM remote"); }

}  // namespace zunt::state
