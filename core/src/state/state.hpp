// The SQLite store of state.db: the server view, the base of every pair, the hash cache, open
// upload sessions, the items that can't sync and a few bookkeeping keys.
//
// A StateDb is one connection with its cache of prepared statements. It is not safe to share
// between threads: its owner uses it from one thread at a time (the engine from its main task).
// Several processes may open the same file; the write-ahead log lets them read while another writes,
// and a statement that finds the file locked waits up to 5 s.
//
// Every operation runs one statement or a short fixed sequence, each committing on its own unless a
// write batch is open; an operation is no transaction, so when a sequence fails, the statements
// that ran before keep their effect.
// Every statement is fixed text with parameters bound by number; no text handed in ever becomes SQL.
//
// Error policies, as each declaration says: writes, list reads and single-row lookups return
// SQLite's error unchanged, and a lookup's none means only that no such row exists (a locked or
// damaged database must never look like a missing row); count_base_files answers 0; local_with_hash
// answers a shorter list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace zunt::state {

// Payload of the error a single-row query gives when no row matches.
struct NoRow {};
// Payload of an error that SQLite reported: its extended result code.
struct SqliteError {
  int code = 0;
};

namespace detail {
struct ImplAccess;
}

// The handle of an open state.db: one connection and its 16 most recently used prepared statements,
// keyed by SQL text. Dropping it closes the connection. Move-only.
class StateDb {
 public:
  struct Impl;

  explicit StateDb(std::unique_ptr<Impl> impl);
  StateDb(StateDb&&) noexcept;
  StateDb& operator=(StateDb&&) noexcept;
  ~StateDb();

 private:
  friend struct detail::ImplAccess;  // the store's own files reach the connection through it
  std::unique_ptr<Impl> impl_;
};

// Opens (creating when missing) the database file at `path` and makes sure every table and index
// exists; rows already there are left as they are. A relative path is made absolute first, and the
// name is never read as a URI. Fails when the path is not valid UTF-8 or holds a NUL, when SQLite
// can't open the file, or when a statement of the schema fails (the connection is then closed).
[[nodiscard]] Result<StateDb> open_state_db(const std::filesystem::path& path);

// ---- Base (table `base`) ----

// The pair's row at `rel`; none when there is no such row.
[[nodiscard]] Result<std::optional<model::BaseRow>> base_row(StateDb& db, std::string_view pair,
                                                             std::string_view rel);
// The pair's row of server item `item_id`; none without an id or when there is no such row.
[[nodiscard]] Result<std::optional<model::BaseRow>> base_by_item_id(
    StateDb& db, std::string_view pair, const std::optional<std::string>& item_id);
// The first of the pair's rows with local file identity `file_id`; none when there is no such row.
[[nodiscard]] Result<std::optional<model::BaseRow>> base_by_file_id(StateDb& db, std::string_view pair,
                                                                    std::string_view file_id);
// The rel of a looked-up row.
std::optional<std::string> base_row_rel(const std::optional<model::BaseRow>& row);
// Every row of the pair at or under `prefix` ("" for the whole pair), in no defined order. One row
// that fails to read fails the call.
[[nodiscard]] Result<std::vector<model::BaseRow>> base_rows_under(StateDb& db, std::string_view pair,
                                                                  std::string_view prefix);
// Stores `row` for the pair: first drops a row the same server item left at another rel (rows
// under that rel stay), then inserts or overwrites every column of (pair, row.rel). Refuses a row
// whose rel is not clean (model::is_clean_rel).
[[nodiscard]] Status put_base(StateDb& db, std::string_view pair, const model::BaseRow& row);
// Moves the pair's rows at and under `from` to `to`: whatever lay at and under `to` is deleted
// first, then a/x/y under from "a" becomes b/x/y under to "b". Nothing happens when from equals to
// or from is empty. Refuses a `to` that is empty or not clean.
[[nodiscard]] Status rename_base_subtree(StateDb& db, std::string_view pair, std::string_view from,
                                         std::string_view to);
// Deletes the pair's rows at and under `prefix` ("" for the whole pair).
[[nodiscard]] Status forget_base_subtree(StateDb& db, std::string_view pair, std::string_view prefix);
// The number of the pair's rows of kind file; 0 on any error.
int64_t count_base_files(StateDb& db, std::string_view pair);
// True when the pair has a row of any kind: a pair without one has never synced an item.
[[nodiscard]] Result<bool> pair_has_base(StateDb& db, std::string_view pair);
// Every base row with a conflict id, ordered by pair and rel.
[[nodiscard]] Result<std::vector<model::ConflictRow>> list_open_conflicts(StateDb& db);

// ---- Server view (table `remote`) ----

// The stored item with id `id`; none when there is no such row.
[[nodiscard]] Result<std::optional<model::Entry>> remote_by_id(StateDb& db, std::string_view id);
// A stored item at exactly `path` (the first when several share it); none when there is no such row.
[[nodiscard]] Result<std::optional<model::Entry>> remote_by_path(StateDb& db, std::string_view path);
// Stores `entry` (its name and parent id are not kept) and answers the path its id had before, none
// for a new id. Another item's row at the same path goes. When the stored item was a folder at
// another path, the rows under its old path move along under the new one; the folder's own row
// stays as written even when its new path lies under its old one.
[[nodiscard]] Result<std::optional<std::string>> put_remote(StateDb& db, const model::Entry& entry);
// Moves every row under `old_path` + "/" to the same rest under `new_path`; the row at `old_path`
// itself is not touched.
[[nodiscard]] Status rewrite_remote_child_paths(StateDb& db, std::string_view old_path,
                                                std::string_view new_path);
// Every stored item at or under the server path of `rel` in the pair's server `folder`, each with
// its rel in the pair, in no defined order. One row that fails to read fails the call.
[[nodiscard]] Result<std::vector<model::RemoteRow>> remote_entries_under(StateDb& db, std::string_view folder,
                                                                         std::string_view rel);
// The server deleted item `id`: deletes its row and every row under its path and answers that
// path; none, deleting nothing, when the id has no row.
[[nodiscard]] Result<std::optional<std::string>> remove_remote_item(StateDb& db, std::string_view id);
// Deletes the row at server path `path` and every row under it ("/" takes every row).
[[nodiscard]] Status remove_remote_under_path(StateDb& db, std::string_view path);
// Deletes every row of the server view.
[[nodiscard]] Status clear_remote(StateDb& db);

// ---- Reads in path order ----
//
// A cursor steps through rows one at a time in ascending byte order of their rel, so that a caller
// can walk the base and the server view side by side without holding either whole. A row's texts
// are views into the store's row, valid until the cursor moves on. A cursor borrows a statement of
// its StateDb and must not outlive it; two cursors may be open on one StateDb at once.

// A base row as a cursor shows it.
struct BaseRowView {
  std::string_view rel;
  model::EntryKind kind = model::EntryKind::File;
  std::string_view item_id;
  std::string_view etag;
  std::optional<std::string_view> hash;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string_view> file_id;
  std::optional<std::string_view> conflict_id;
  bool local_only = false;

  bool is_dir() const { return kind == model::EntryKind::Dir; }
  model::BaseRow row() const;  // a copy that owns its texts
};

// A server row as a cursor shows it, with its rel in the pair's server folder.
struct RemoteRowView {
  std::string_view rel;
  std::string_view path;
  std::string_view id;
  model::EntryKind kind = model::EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string_view etag;
  std::optional<std::string_view> hash;

  bool is_dir() const { return kind == model::EntryKind::Dir; }
  model::RemoteRow row() const;  // a copy that owns its texts
};

namespace detail {
struct CursorImpl;
}

// Steps through the rows of one read. Move-only.
template <class View>
class Cursor {
 public:
  explicit Cursor(std::unique_ptr<detail::CursorImpl> impl);
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // Moves to the next row: true when there is one, false past the last. A row that can't be read
  // is an error; so is every call after one.
  [[nodiscard]] Result<bool> next();
  // The row next() last moved to.
  const View& row() const { return row_; }

 private:
  std::unique_ptr<detail::CursorImpl> impl_;
  View row_;
};
using BaseCursor = Cursor<BaseRowView>;
using RemoteCursor = Cursor<RemoteRowView>;

// The pair's base rows at or under `prefix` ("" for the whole pair), by rel.
[[nodiscard]] Result<BaseCursor> base_rows_in_order(StateDb& db, std::string_view pair,
                                                    std::string_view prefix);
// The stored items at or under the server path of `rel` in the pair's server `folder`, by path; an
// item whose path gives no rel in the folder is passed over. Under one folder the order of paths is
// that of their rels, except for paths that aren't written the way model::server_path writes the
// rel (such as a doubled "/"): callers must not count on the order of those.
[[nodiscard]] Result<RemoteCursor> remote_rows_in_order(StateDb& db, std::string_view folder,
                                                        std::string_view rel);

// ---- Problems (table `problems`) ----

// Records why (pair, rel) can't sync, replacing what was recorded for it. The reason is kept as given.
[[nodiscard]] Status put_problem(StateDb& db, std::string_view pair, std::string_view rel,
                                 std::string_view reason, int64_t at);
[[nodiscard]] Status clear_problem(StateDb& db, std::string_view pair, std::string_view rel);
// Deletes the pair's problems at and under `prefix` ("" for all of the pair's), except those recorded
// for server items with unusable names (they go with their record), then records each (rel, reason)
// of `problems` in order, all with time `at`. The first failure ends it.
[[nodiscard]] Status replace_problems_under(StateDb& db, std::string_view pair, std::string_view prefix,
                                            const std::vector<std::pair<std::string, std::string>>& problems,
                                            int64_t at);
// Every problem, ordered by pair and rel.
[[nodiscard]] Result<std::vector<model::ProblemRow>> list_problems(StateDb& db);

// ---- Server items with unusable names (table `unusable`) ----
//
// A server item whose name can't name a local item never enters the server view. Its problem is
// recorded together with the item's id, so that the change feed, which names items by id only, can
// take the problem back when the item is renamed or deleted. One record per (pair, rel): the item
// last seen there.

// Records `reason` as the problem of (pair, rel) and `item_id` as the server item it is about.
[[nodiscard]] Status put_unusable(StateDb& db, std::string_view pair, std::string_view rel,
                                  std::string_view item_id, std::string_view reason, int64_t at);
// Deletes the pair's recorded problems at and under `prefix` ("" for all of the pair's) with their
// records; other problems stay.
[[nodiscard]] Status clear_unusable_under(StateDb& db, std::string_view pair, std::string_view prefix);
// Deletes the problems recorded for item `item_id`, and those recorded under it in the same pair
// (a folder's items), with their records. True when the item had a record.
[[nodiscard]] Result<bool> clear_unusable_item(StateDb& db, std::string_view item_id);

// ---- Upload sessions (table `uploads`) ----

// The open session of (pair, rel); none when there is no such row.
[[nodiscard]] Result<std::optional<model::UploadRow>> get_upload(StateDb& db, std::string_view pair,
                                                                 std::string_view rel);
[[nodiscard]] Status put_upload(StateDb& db, std::string_view pair, std::string_view rel,
                                std::string_view upload_id, std::string_view hash, int64_t size);
[[nodiscard]] Status drop_upload(StateDb& db, std::string_view pair, std::string_view rel);

// ---- Hash cache (table `hashes`) and copies by content ----

// The cached hash of (pair, rel) while both `size` and `mtime` equal those it was taken with; none
// when nothing is cached for them.
[[nodiscard]] Result<std::optional<std::string>> cached_hash(StateDb& db, std::string_view pair,
                                                             std::string_view rel, uint64_t size,
                                                             int64_t mtime);
[[nodiscard]] Status put_cached_hash(StateDb& db, std::string_view pair, std::string_view rel, uint64_t size,
                                     int64_t mtime, std::string_view hash);
[[nodiscard]] Status drop_cached_hash(StateDb& db, std::string_view pair, std::string_view rel);
// Up to 8 local files that held content `hash` when last seen: synced files of every pair first,
// then files of the hash cache. Possibly stale: the caller checks each on disk. Rows that fail to
// read are skipped; an error ends the list early (empty when the statement can't run).
std::vector<model::CopyCandidate> local_with_hash(StateDb& db, std::string_view hash);

// ---- Meta keys (table `meta`) ----

// The value of `key`; none when the key is missing.
[[nodiscard]] Result<std::optional<std::string>> get_meta(StateDb& db, std::string_view key);
[[nodiscard]] Status set_meta(StateDb& db, std::string_view key, std::string_view value);
// Deleting a missing key is no error.
[[nodiscard]] Status delete_meta(StateDb& db, std::string_view key);

// ---- Whole pair and scope ----

// Deletes the pair's base rows, problems, records of unusable server items, upload sessions and
// cached hashes, in that order; the first failure ends it. The server view and the meta keys stay.
[[nodiscard]] Status forget_pair(StateDb& db, std::string_view pair);
// Widens each queued path whose parent folder has no base row to the topmost folder of the unbroken
// run of ancestors without one (not exact): a change inside a new folder brings the whole folder
// into scope. Other paths stay as they are. Same length and order as `paths`. A failed base read
// fails the call, since it can't tell whether a folder is new.
[[nodiscard]] Result<std::vector<model::PendingPath>> widen_to_new_folders(
    StateDb& db, std::string_view pair, std::vector<model::PendingPath> paths);

// ---- Write batches ----

// Starts a batch: the writes that follow, until commit_batch, form one transaction and commit
// together, so that many small writes cost one commit. The batch takes the database for writing at
// once; another process's write transaction is waited for up to 5 s, as a statement waits. Fails,
// leaving the connection as it was (each write committing on its own), when it can't start.
[[nodiscard]] Status begin_batch(StateDb& db);
// Commits the batch. Fails when the commit fails, or when SQLite already gave the batch up after a
// failed statement (its earlier writes are then gone); the connection is out of the batch in every
// case, so the writes that follow commit on their own again.
[[nodiscard]] Status commit_batch(StateDb& db);

// ---- Faults, for tests ----

// From now on every statement that reads or writes table `table` fails as a damaged or unreadable
// store would (an error carrying SqliteError), until `clear_faults`; other tables answer as usual.
// Tests use it to show how callers treat a failing store. Nothing in the program calls it.
void fail_table(StateDb& db, std::string_view table);
// Ends every fault that fail_table set.
void clear_faults(StateDb& db);

}  // namespace zunt::state
