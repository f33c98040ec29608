// Recording the results of carried-out actions.
#include "engine/act/record.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "api/api.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

// The metadata of the item at `rel` itself and, unless it is a link or special file, its file
// identity, from one look at it beneath the pair's folder.
Result<std::pair<LocalMeta, std::optional<std::string>>> read_meta_and_identity(
    const std::filesystem::path& root, std::string_view rel) {
  Result<localfs::ItemStat> st = localfs::stat_item(root, rel);
  if (!st) return fail(std::move(st.error()), fmt::format("reading '{}'", rel));
  LocalMeta meta;
  meta.is_dir = st->is_dir;
  // A folder gets 0 for size and time whatever the stat reported, so two looks at the same folder
  // compare equal even when its contents changed in between.
  meta.size = meta.is_dir ? 0 : st->size;
  meta.mtime = meta.is_dir ? 0 : st->mtime;
  std::optional<std::string> identity;
  if (st->is_file || st->is_dir) identity = std::move(st->identity);
  return std::pair(meta, std::move(identity));
}

}  // namespace

Result<LocalMeta> read_local_meta(const std::filesystem::path& root, std::string_view rel) {
  Result<std::pair<LocalMeta, std::optional<std::string>>> read = read_meta_and_identity(root, rel);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->first;
}

const model::LocalEntry* find_local_entry(const LocalComparison& comparison, std::string_view rel) {
  return comparison.local_at(rel);
}

const model::BaseRow* find_base_row(const LocalComparison& comparison, std::string_view rel) {
  return comparison.base_at(rel);
}

// The kind is fixed to Dir and the hash, size and time keep their defaults, so a file has to go
// through record_synced_file instead. The path check comes before the identity lookup and the
// write; only its error is used, the resolved path is dropped.
zunt::Status record_base_row(PairSync& sync, std::string_view rel, const model::Entry& item) {
  model::BaseRow row;
  row.rel = std::string(rel);
  row.kind = model::EntryKind::Dir;
  row.item_id = item.id;
  row.etag = item.etag;
  // Refuses an unclean rel as every local path does.
  if (Result<std::filesystem::path> path = model::local_path(sync.pair.local_path, rel); !path)
    return std::unexpected(std::move(path.error()));
  row.file_id = localfs::file_identity(sync.pair.local_path, rel);
  return state::put_base(sync.db, sync.pair.id, row);
}

// Builds the row from a fresh look at the disk rather than from the comparison, then corrects size
// and time if the content was taken earlier. Without `compared` there is nothing to check against,
// and the current metadata is stored as it is.
zunt::Status record_synced_file(PairSync& sync, std::string_view rel, const model::Entry& item,
                                const std::string& hash, std::optional<LocalMeta> compared) {
  Result<std::pair<LocalMeta, std::optional<std::string>>> read =
      read_meta_and_identity(sync.pair.local_path, rel);
  if (!read) return std::unexpected(std::move(read.error()));
  const LocalMeta* meta = &read->first;
  model::BaseRow row;
  row.rel = std::string(rel);
  row.kind = model::EntryKind::File;
  row.item_id = item.id;
  row.etag = item.etag;
  row.hash = hash;
  row.size = meta->size;
  row.mtime = meta->mtime;
  row.file_id = std::move(read->second);
  // The hash belongs to the content as it was when taken; a file that changed since then keeps
  // the old size and time in its row, so the next pass compares it again instead of taking the
  // new content as synced.
  const bool changed_since = compared && (compared->size != meta->size || compared->mtime != meta->mtime);
  // If the hash was taken at 100 bytes and the disk now shows 120, the row stores 100 beside that
  // hash. The next scan reports 120, differs from the row, and the file is looked at again. Only
  // size and time are put back; the identity stays the one just read.
  if (changed_since) {
    row.size = compared->size;
    row.mtime = compared->mtime;
  }
  // The row goes in before the cached hash is dropped, since it now carries the hash itself; when
  // the write fails, the cached one is still there.
  if (zunt::Status s = state::put_base(sync.db, sync.pair.id, row); !s) return s;
  if (zunt::Status s = state::drop_cached_hash(sync.db, sync.pair.id, rel); !s) return s;
  // Queued only after both writes succeeded, so a store error returns without leaving a pending
  // path behind.
  if (changed_since) queue_path(sync, sync.pair.id, model::PendingPath{std::string(rel), true});
  return {};
}

// The base row is first written under the old `rel` and the rename comes last, because
// apply_server_name moves existing base rows to the new path. Called the other way round, the row
// would be written under a name the local folder no longer has.
zunt::Status adopt_server_item(PairSync& sync, std::string_view rel, const model::Entry& item) {
  Result<std::optional<std::string>> put = state::put_remote(sync.db, item);
  if (!put) return std::unexpected(std::move(put.error()));
  if (zunt::Status s = record_base_row(sync, rel, item); !s) return s;
  return apply_server_name(sync, rel, item.name);
}

zunt::Status apply_server_name(PairSync& sync, std::string_view rel, std::string_view server_name) {
  const std::string local_name = model::file_name(rel);
  // The names are compared byte for byte, so a difference in letter case alone also leads to a
  // rename.
  if (local_name == server_name) return {};
  // Checked before the name is joined into a path, so a refused name leaves both the disk and the
  // base rows as they were.
  if (!model::is_clean_name(server_name)) {
    return fail(fmt::format("the server named '{}' '{}', a name that can't be used on this computer", rel,
                            server_name));
  }
  const std::string parent = model::parent_rel(rel);
  // An item at the top of the pair has an empty parent, and joining with "/" would give "/b.txt".
  // With the parent "docs" the result is "docs/b.txt".
  const std::string new_rel =
      parent.empty() ? std::string(server_name) : parent + "/" + std::string(server_name);
  // The disk is changed before the store: if the move fails, the base rows still name the path the
  // item really has. The whole subtree is renamed, since the rows beneath a folder carry its path
  // as their prefix.
  if (zunt::Status s = localfs::move_local(sync.pair.local_path, rel, new_rel); !s) return s;
  if (zunt::Status s = state::rename_base_subtree(sync.db, sync.pair.id, rel, new_rel); !s) return s;
  record_activity(sync, sync.pair.id, new_rel, ActivityKind::Move,
                  fmt::format("Renamed from {} to match the server", local_name));
  return {};
}

// Needs the server item to be in the store already, and fails on an unknown id. Folders have no
// content to compare and end at record_base_row; files go on to settle a hash and then share
// record_synced_file with uploads.
zunt::Status record_identical_item(PairSync& sync, std::string_view rel, std::string_view item_id,
                                   const LocalComparison& comparison) {
  Result<std::optional<model::Entry>> found = state::remote_by_id(sync.db, item_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return fail("unknown server item");
  const std::optional<model::Entry>& item = *found;
  if (item->is_dir()) return record_base_row(sync, rel, *item);

  const model::LocalEntry* local = find_local_entry(comparison, rel);
  const model::BaseRow* base = find_base_row(comparison, rel);
  std::optional<std::string> hash;
  if (local != nullptr && local->hash) {
    hash = local->hash;
  } else if (item->hash) {
    hash = item->hash;
  } else if (base != nullptr && base->hash) {
    hash = base->hash;
  } else {
    // The file is read now, but `compared` below still holds the size and time from the
    // comparison. If the file changed in between, those differ from the disk, and
    // record_synced_file keeps the older values so that the path is compared again.
    Result<std::string> read = localfs::hash_file(sync.pair.local_path, rel);
    if (!read) return std::unexpected(std::move(read.error()));
    hash = std::move(*read);
  }
  std::optional<LocalMeta> compared;
  // Without a local entry `compared` stays empty, which turns off the changed-since check.
  if (local != nullptr) compared = LocalMeta{local->size, local->mtime, false};
  return record_synced_file(sync, rel, *item, *hash, compared);
}

// Runs once the server holds the file. The stored session goes first, as it has no further use,
// then the server view, the base row and last the name, which needs the base row in place to move
// it. The first failing step ends the sequence, and the activity note is written only when all of
// them succeeded.
zunt::Status record_upload(PairSync& sync, std::string_view rel, bool replaced,
                           const TransferOutcome::Uploaded& uploaded) {
  if (zunt::Status s = state::drop_upload(sync.db, sync.pair.id, rel); !s) return s;
  Result<std::optional<std::string>> put = state::put_remote(sync.db, uploaded.entry);
  if (!put) return std::unexpected(std::move(put.error()));
  // The row keeps the size and time the upload read: when the file changed after that, the next
  // pass sees it as changed and uploads it again.
  const LocalMeta sent{uploaded.size, uploaded.mtime, false};
  if (zunt::Status s = record_synced_file(sync, rel, uploaded.entry, uploaded.hash, sent); !s) return s;
  // Counted once the rows are stored and before the name is taken over, so a server name that is
  // refused still leaves the upload counted.
  ++sync.uploads;
  if (zunt::Status s = apply_server_name(sync, rel, uploaded.entry.name); !s) return s;
  // The copied form wins over `replaced`: changed content that the server copied from what it held
  // is noted as a copy, not as "Uploaded changes".
  std::string text = uploaded.copied ? "Uploaded (the server already had it, so it was copied there)"
                     : replaced      ? "Uploaded changes"
                                     : "Uploaded";
  record_activity(sync, sync.pair.id, rel, ActivityKind::Up, std::move(text));
  return {};
}

std::expected<LocalMeta, ProblemReason> recheck_local_file(const config::PairConfig& pair,
                                                           std::string_view rel,
                                                           const LocalComparison& comparison) {
  Result<LocalMeta> meta = read_local_meta(pair.local_path, rel);
  // Any failure to read the metadata ends up as Vanished; the underlying error isn't passed on.
  if (!meta) return std::unexpected(ProblemReason::Vanished);
  // A path without an entry in the comparison has nothing to differ from, so it goes straight to
  // the busy check.
  if (const model::LocalEntry* entry = find_local_entry(comparison, rel)) {
    if (entry->size != meta->size || entry->mtime != meta->mtime) {
      return std::unexpected(ProblemReason::ChangedWhileSyncing);
    }
  }
  // Comes last because it takes the modification time just read, and a file that already changed
  // is reported as such rather than as busy.
  if (std::optional<localfs::BusyKind> busy = localfs::busy_reason(pair.local_path, rel, meta->mtime)) {
    return std::unexpected(busy_problem(*busy));
  }
  return *meta;
}

// Like the three helpers below, wraps a failing call directly: the context is laid over the error,
// which stays beneath it as the cause.
zunt::Status ctx_replacing(zunt::Status result, std::string_view what) {
  if (result) return result;
  return fail(std::move(result.error()), fmt::format("replacing {}", what));
}

zunt::Status ctx_moving_old_to_trash(zunt::Status result, std::string_view what) {
  if (result) return result;
  return fail(std::move(result.error()), fmt::format("moving the old {} to the trash", what));
}

zunt::Status ctx_renaming(zunt::Status result, std::string_view from, std::string_view to) {
  if (result) return result;
  return fail(std::move(result.error()), fmt::format("renaming {} to {}", from, to));
}

zunt::Status ctx_moving_to_trash(zunt::Status result, std::string_view what) {
  if (result) return result;
  return fail(std::move(result.error()), fmt::format("moving {} to the trash", what));
}

// Only errors that carry an HTTP status are sorted here. For other errors `http` is null, and they
// fall through to the end unchanged, as do statuses not listed.
Result<TransferOutcome> start_error_outcome(const Error& error) {
  const api::ApiError* api_error = error.find<api::ApiError>();
  const api::ApiError::Http* http = api_error == nullptr ? nullptr : api_error->http();
  if (http != nullptr) {
    if (http->status == 412) return TransferOutcome(TransferOutcome::RunInline{});
    if (http->status == 409 || http->status == 422) {
      // Setting only `told` leaves the reason at its default, Told, so text() shows the server's
      // message. The 404 case below does the opposite: it sets a reason and drops the message.
      return TransferOutcome(TransferOutcome::Problem{.problem = {.told = http->message}, .pull = true});
    }
    if (http->status == 404) {
      return TransferOutcome(
          TransferOutcome::Problem{.problem = {ProblemReason::FolderMissing}, .pull = true});
    }
  }
  return std::unexpected(error);
}

void join_settle_batch(state::StateDb& db, SettleBatch& batch) {
  // The open test comes first, so begin_batch isn't called for a batch already open. If it fails,
  // `batch` stays closed, and the other batch functions then do nothing.
  if (batch.open || !state::begin_batch(db)) return;
  // The opening time is set once and not moved by later results, so a steady stream of them can't
  // put off the commit.
  batch = SettleBatch{.open = true, .results = 0, .opened = std::chrono::steady_clock::now()};
}

zunt::Status settled_into_batch(state::StateDb& db, SettleBatch& batch) {
  if (!batch.open) return {};
  ++batch.results;
  // The result is counted before the test: the 255th leaves the batch open, the 256th commits it.
  // Age is only looked at when a result arrives, so a caller waiting for the next one needs
  // settle_batch_due to know when to commit.
  if (batch.results < kMaxSettledPerCommit &&
      std::chrono::steady_clock::now() - batch.opened < kSettleBatchWindow) {
    return {};
  }
  return commit_settle_batch(db, batch);
}

zunt::Status commit_settle_batch(state::StateDb& db, SettleBatch& batch) {
  if (!batch.open) return {};
  // Cleared before the commit, so that even a failed one leaves the batch closed and the next join
  // can begin a new one.
  batch = SettleBatch{};
  return state::commit_batch(db);
}

std::optional<std::chrono::steady_clock::time_point> settle_batch_due(const SettleBatch& batch) {
  if (!batch.open) return std::nullopt;
  return batch.opened + kSettleBatchWindow;
}

}  // namespace zunt::engine
