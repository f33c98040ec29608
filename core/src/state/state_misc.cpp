// Operations on the small tables: problems, upload sessions, the hash cache, meta keys, and the
// pair-wide deletion.
#include <fmt/format.h>

#include "state/state_sqlite.hpp"

namespace zunt::state {

namespace {

// Runs a single-row lookup of one text column; none when no row matches.
template <class... Args>
Result<std::optional<std::string>> lookup_text(StateDb& db, std::string_view sql, const Args&... args) {
  Result<detail::Stmt> stmt = detail::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(args...); !b) return std::unexpected(std::move(b.error()));
  Result<bool> has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  // No row is a success with an empty optional, so callers can tell an absent value from a failed
  // query.
  if (!*has_row) return std::optional<std::string>();
  detail::RowReader r(stmt->get());
  // The read is strict: a NULL or non-text value in the column comes back as an error, not as an
  // absent value.
  std::string value = r.text(0);
  if (!r.ok()) return r.error();
  return std::optional<std::string>(std::move(value));
}

}  // namespace

// ---- Problems ----

Status put_problem(StateDb& db, std::string_view pair, std::string_view rel, std::string_view reason,
                   int64_t at) {
  // The key is (pair, rel), so a second problem at the same path overwrites the reason and time
  // instead of adding a row.
  return detail::execute(db,
                         "INSERT INTO problems (pair, rel, reason, at) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT (pair, rel) DO UPDATE SET reason = excluded.reason, at = excluded.at",
                         pair, rel, reason, at);
}

// Matches this one rel exactly and leaves problems below it alone. Deleting nothing still
// succeeds.
Status clear_problem(StateDb& db, std::string_view pair, std::string_view rel) {
  return detail::execute(db, "DELETE FROM problems WHERE pair = ?1 AND rel = ?2", pair, rel);
}

// Deletes the old problems of the subtree, then inserts the given ones. No transaction is opened
// here, so a caller that needs all or nothing must hold one.
Status replace_problems_under(StateDb& db, std::string_view pair, std::string_view prefix,
                              const std::vector<std::pair<std::string, std::string>>& problems, int64_t at) {
  // With prefix "docs" this takes "docs" and "docs/a.txt" but not "docs2"; an empty prefix takes
  // the whole pair. Rows also listed in `unusable` survive, because they are cleared through the
  // functions for that table.
  const std::string sql = "DELETE FROM problems WHERE pair = ?1 AND " + detail::under_prefix(prefix) +
                          " AND rel NOT IN (SELECT rel FROM unusable WHERE pair = ?1)";
  Status s = detail::execute(db, sql, pair, prefix);
  if (!s) return s;
  // The rels are not checked against the prefix. If one occurs twice, the later reason wins
  // through the upsert.
  for (const auto& [rel, reason] : problems) {
    s = put_problem(db, pair, rel, reason, at);
    if (!s) return s;
  }
  return {};
}

Result<std::vector<model::ProblemRow>> list_problems(StateDb& db) {
  Result<detail::Stmt> stmt =
      detail::prepare(db, "SELECT pair, rel, reason, at FROM problems ORDER BY pair, rel");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<model::ProblemRow> rows;
  for (;;) {
    Result<bool> has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    detail::RowReader r(stmt->get());
    model::ProblemRow row{r.text(0), r.text(1), r.text(2), r.integer(3)};
    // One malformed row fails the whole list, so a caller never takes a partial list for a
    // complete one.
    if (!r.ok()) return r.error();
    rows.push_back(std::move(row));
  }
}

// ---- Server items with unusable names ----

Status put_unusable(StateDb& db, std::string_view pair, std::string_view rel, std::string_view item_id,
                    std::string_view reason, int64_t at) {
  // The item is recorded twice: as a problem to list, and in `unusable`, which ties the path to
  // its item id and shields the problem from replace_problems_under.
  if (Status s = put_problem(db, pair, rel, reason, at); !s) return s;
  return detail::execute(db,
                         "INSERT INTO unusable (pair, rel, item_id) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (pair, rel) DO UPDATE SET item_id = excluded.item_id",
                         pair, rel, item_id);
}

// Removes the unusable records of a subtree together with their problems. If "docs/a" is unusable
// and "docs/b" has an ordinary problem, clearing "docs" removes only the first.
Status clear_unusable_under(StateDb& db, std::string_view pair, std::string_view prefix) {
  const std::string under = detail::under_prefix(prefix);
  const std::string problems = "DELETE FROM problems WHERE pair = ?1 AND " + under +
                               " AND rel IN (SELECT rel FROM unusable WHERE pair = ?1 AND " + under + ")";
  // The problems must go first: their subquery reads `unusable`, so emptying that table earlier
  // would match nothing and leave them behind.
  if (Status s = detail::execute(db, problems, pair, prefix); !s) return s;
  return detail::execute(db, "DELETE FROM unusable WHERE pair = ?1 AND " + under, pair, prefix);
}

// Looks the item up by id alone, since the same server item may be recorded under several pairs.
// The answer tells whether any record was found.
Result<bool> clear_unusable_item(StateDb& db, std::string_view item_id) {
  std::vector<std::pair<std::string, std::string>> recorded;
  {
    // The rows are collected and the statement released at the end of this block, before the
    // deletes below change the table it reads.
    Result<detail::Stmt> stmt = detail::prepare(db, "SELECT pair, rel FROM unusable WHERE item_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (Status b = stmt->bind(item_id); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      Result<bool> has_row = stmt->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) break;
      detail::RowReader r(stmt->get());
      std::pair<std::string, std::string> row{r.text(0), r.text(1)};
      if (!r.ok()) return r.error();
      recorded.push_back(std::move(row));
    }
  }
  for (const auto& [pair, rel] : recorded) {
    // The rel serves as a prefix, so unusable records below it go too. If that already covered a
    // later entry of the list, its turn deletes nothing.
    if (Status s = clear_unusable_under(db, pair, rel); !s) return std::unexpected(std::move(s.error()));
  }
  return !recorded.empty();
}

// ---- Upload sessions ----

Result<std::optional<model::UploadRow>> get_upload(StateDb& db, std::string_view pair, std::string_view rel) {
  // The row brings the hash and size stored with the session; comparing them with the current file
  // is left to the caller.
  Result<detail::Stmt> stmt =
      detail::prepare(db, "SELECT upload_id, hash, size FROM uploads WHERE pair = ?1 AND rel = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (Status b = stmt->bind(pair, rel); !b) return std::unexpected(std::move(b.error()));
  Result<bool> has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::optional<model::UploadRow>();
  detail::RowReader r(stmt->get());
  model::UploadRow row{r.text(0), r.text(1), r.integer(2)};
  if (!r.ok()) return r.error();
  return std::optional<model::UploadRow>(std::move(row));
}

Status put_upload(StateDb& db, std::string_view pair, std::string_view rel, std::string_view upload_id,
                  std::string_view hash, int64_t size) {
  // Id, hash and size are replaced together, so a row never mixes two sessions.
  return detail::execute(db,
                         "INSERT INTO uploads (pair, rel, upload_id, hash, size) VALUES (?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT (pair, rel) DO UPDATE SET upload_id = excluded.upload_id, "
                         "hash = excluded.hash, size = excluded.size",
                         pair, rel, upload_id, hash, size);
}

// Deletes only the local row; nothing is sent to the server.
Status drop_upload(StateDb& db, std::string_view pair, std::string_view rel) {
  return detail::execute(db, "DELETE FROM uploads WHERE pair = ?1 AND rel = ?2", pair, rel);
}

// ---- Hash cache and copies by content ----

Result<std::optional<std::string>> cached_hash(StateDb& db, std::string_view pair, std::string_view rel,
                                               uint64_t size, int64_t mtime) {
  // Size and mtime are part of the match: a hash stored for size 10 and mtime 5 is not found for
  // size 10 and mtime 6. Such a stale row stays until it is overwritten or dropped.
  return lookup_text(db, "SELECT hash FROM hashes WHERE pair = ?1 AND rel = ?2 AND size = ?3 AND mtime = ?4",
                     pair, rel, size, mtime);
}

// Keeps one hash per path, so storing a newer size and mtime replaces the older entry.
Status put_cached_hash(StateDb& db, std::string_view pair, std::string_view rel, uint64_t size, int64_t mtime,
                       std::string_view hash) {
  return detail::execute(
      db,
      "INSERT INTO hashes (pair, rel, size, mtime, hash) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (pair, rel) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
      "hash = excluded.hash",
      pair, rel, size, mtime, hash);
}

Status drop_cached_hash(StateDb& db, std::string_view pair, std::string_view rel) {
  return detail::execute(db, "DELETE FROM hashes WHERE pair = ?1 AND rel = ?2", pair, rel);
}

// Searches every pair, in the base and in the hash cache, for at most 8 rows in total. A path
// present in both tables can appear twice, and no order is promised.
std::vector<model::CopyCandidate> local_with_hash(StateDb& db, std::string_view hash) {
  std::vector<model::CopyCandidate> found;
  Result<detail::Stmt> stmt =
      detail::prepare(db,
                      "SELECT pair, rel, size, mtime FROM base WHERE hash = ?1 AND kind = 'file' "
                      "UNION ALL SELECT pair, rel, size, mtime FROM hashes WHERE hash = ?1 LIMIT 8");
  // Errors are not reported here: a failed query looks the same as no match.
  if (!stmt || !stmt->bind(hash)) return found;
  for (;;) {
    Result<bool> has_row = stmt->step();
    // The end of the rows and a failed step both return what was gathered so far.
    if (!has_row || !*has_row) return found;
    detail::RowReader r(stmt->get());
    model::CopyCandidate c{r.text(0), r.text(1), r.integer(2), r.integer(3)};
    // A row with a NULL or wrongly typed column is skipped, and the search goes on.
    if (r.ok()) found.push_back(std::move(c));
  }
}

// ---- Meta keys ----

Result<std::optional<std::string>> get_meta(StateDb& db, std::string_view key) {
  // A missing key gives none, while a key stored with an empty value gives an empty string.
  return lookup_text(db, "SELECT value FROM meta WHERE key = ?1", key);
}

Status set_meta(StateDb& db, std::string_view key, std::string_view value) {
  return detail::execute(db,
                         "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                         key, value);
}

Status delete_meta(StateDb& db, std::string_view key) {
  return detail::execute(db, "DELETE FROM meta WHERE key = ?1", key);
}

// ---- Whole pair ----

Status forget_pair(StateDb& db, std::string_view pair) {
  // Each statement must take the pair as its only parameter, or the bind fails. `remote` is left
  // out because its rows are shared by all pairs. A new table with rows per pair needs its own
  // entry here.
  for (std::string_view sql : {"DELETE FROM base WHERE pair = ?1", "DELETE FROM problems WHERE pair = ?1",
                               "DELETE FROM unusable WHERE pair = ?1", "DELETE FROM uploads WHERE pair = ?1",
                               "DELETE FROM hashes WHERE pair = ?1"}) {
    // Stops at the first failure. Running the function again is harmless, as tables already
    // emptied just delete nothing.
    Status s = detail::execute(db, sql, pair);
    if (!s) return s;
  }
  return {};
}

}  // namespace zunt::state
