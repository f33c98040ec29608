#include "engine/act/execute.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/act/compare.hpp"
#include "engine/act/download.hpp"
#include "engine/act/record.hpp"
#include "engine/detect/ignore_cache.hpp"
#include "engine/overloaded.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "engine/sync/context.hpp"
#include "engine/transfer/pool.hpp"
#include "engine/transfer/upload_session.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Action = planner::Action;

ActionOutcome failed(Error error) { return ActionOutcome::Failed{std::move(error)}; }
ActionOutcome failed(zunt::Status status) { return ActionOutcome::Failed{std::move(status.error())}; }

asio::awaitable<ActionOutcome> move_local(PairSync& sync, const Action::MoveLocal& a) {
  zunt::Status moved = ctx_renaming(localfs::move_local(sync.pair.local_path, a.from, a.to), a.from, a.to);
  if (!moved) co_return failed(std::move(moved));
  std::string old_rel = a.from;
  Result<std::optional<model::Entry>> item =
      state::remote_by_path(sync.db, model::server_path(sync.pair.remote_path, a.to));
  if (!item) co_return failed(std::move(item.error()));
  if (*item) {
    Result<std::optional<model::BaseRow>> base = state::base_by_item_id(sync.db, sync.pair.id, (*item)->id);
    if (!base) co_return failed(std::move(base.error()));
    if (*base) old_rel = (*base)->rel;
  }
  zunt::Status renamed = state::rename_base_subtree(sync.db, sync.pair.id, old_rel, a.to);
  if (!renamed) co_return failed(std::move(renamed));
  record_activity(sync, sync.pair.id, a.to, ActivityKind::Move,
                  fmt::format("Renamed from {} (changed on the server)", a.from));
  co_return ActionOutcome::Done{};
}

asio::awaitable<ActionOutcome> move_remote(PairSync& sync, Action::MoveRemote a) {
  std::optional<model::Entry> item;
  const std::string to_parent = model::parent_rel(a.to);
  if (model::parent_rel(a.from) != to_parent) {
    zunt::Status parents = co_await ensure_remote_parents(sync, to_parent);
    if (!parents) co_return failed(std::move(parents));
    Result<model::Entry> moved =
        co_await api::move_item(sync.api, a.item_id, model::server_path(sync.pair.remote_path, to_parent));
    if (!moved) co_return failed(std::move(moved.error()));
    item = std::move(*moved);
  }
  const std::string name_now = item ? item->name : model::file_name(a.from);
  const std::string wanted = model::file_name(a.to);
  if (name_now != wanted) {
    Result<model::Entry> renamed = co_await api::rename(sync.api, a.item_id, wanted);
    if (!renamed) co_return failed(std::move(renamed.error()));
    item = std::move(*renamed);
  }
  if (item) {
    Result<std::optional<std::string>> stored = state::put_remote(sync.db, *item);
    if (!stored) co_return failed(std::move(stored.error()));
  }
  zunt::Status rebased = state::rename_base_subtree(sync.db, sync.pair.id, a.from, a.to);
  if (!rebased) co_return failed(std::move(rebased));
  if (item) {
    zunt::Status named = apply_server_name(sync, a.to, item->name);
    if (!named) co_return failed(std::move(named));
  }
  record_activity(sync, sync.pair.id, a.to, ActivityKind::Move,
                  fmt::format("Renamed from {} on the server", a.from));
  co_return ActionOutcome::Done{};
}

// A transfer carried out here: the job the pool would run, awaited on this task. An error that
// would end the pair's sync fails the action instead.
asio::awaitable<ActionOutcome> transfer_inline(PairSync& sync, const Action& action,
                                               const LocalComparison& comparison) {
  Result<ActionOutcome> done = co_await run_transfer_inline(sync, action, comparison);
  if (!done) co_return failed(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<ActionOutcome> create_local_folder(PairSync& sync, const Action::CreateLocalFolder& a) {
  zunt::Status made = localfs::make_folders(sync.pair.local_path, a.rel);
  if (!made) co_return failed(std::move(made));
  Result<std::optional<model::Entry>> row = state::remote_by_id(sync.db, a.item_id);
  if (!row) co_return failed(std::move(row.error()));
  if (!*row) co_return failed(Error("unknown server folder"));
  zunt::Status recorded = record_base_row(sync, a.rel, **row);
  if (!recorded) co_return failed(std::move(recorded));
  co_return ActionOutcome::Done{};
}

asio::awaitable<ActionOutcome> adopt(PairSync& sync, const Action::Adopt& a,
                                     const LocalComparison& comparison) {
  zunt::Status adopted = record_identical_item(sync, a.rel, a.item_id, comparison);
  if (!adopted) co_return failed(std::move(adopted));
  co_return ActionOutcome::Done{};
}

asio::awaitable<ActionOutcome> forget(PairSync& sync, const Action::Forget& a) {
  zunt::Status forgot = state::forget_base_subtree(sync.db, sync.pair.id, a.rel);
  if (!forgot) co_return failed(std::move(forgot));
  co_return ActionOutcome::Done{};
}

asio::awaitable<ActionOutcome> nothing_to_do() { co_return ActionOutcome::Done{}; }

std::shared_ptr<const ignore::IgnoreRules> rules_of(const PairSync& sync) {
  for (const PairRuntime& p : sync.pairs) {
    if (p.config.id == sync.pair.id) return p.ignore;
  }
  return nullptr;
}

// Whether the server view holds at and under the deletion's rel only what the base recorded there:
// the item the plan means, at its path, and under a folder no item new or changed since the base.
// Items the pair's rules ignore were in no plan and no base; they go with their folder, as always.
Result<bool> server_as_recorded(PairSync& sync, const Action::DeleteRemote& a) {
  Result<std::vector<model::RemoteRow>> rows =
      state::remote_entries_under(sync.db, sync.pair.remote_path, a.rel);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Result<std::vector<model::BaseRow>> bases = state::base_rows_under(sync.db, sync.pair.id, a.rel);
  if (!bases) return std::unexpected(std::move(bases.error()));
  std::unordered_map<std::string_view, const model::BaseRow*> base_at;
  for (const model::BaseRow& row : *bases) base_at.emplace(row.rel, &row);
  const std::shared_ptr<const ignore::IgnoreRules> rules = rules_of(sync);
  MarkerCache markers;
  IgnoreContext context{sync.pair.local_path, sync.pair.remote_path, sync.db, markers};
  bool item_there = false;
  for (const model::RemoteRow& row : *rows) {
    if (row.rel == a.rel) {
      if (row.id != a.item_id) return false;
      item_there = true;
    }
    const auto base = base_at.find(row.rel);
    if (base == base_at.end()) {
      if (row.rel != a.rel && rules && is_ignored_cached(*rules, row.rel, row.is_dir(), context)) continue;
      return false;
    }
    const planner::SideChange change = planner::compare_remote(*base->second, &row);
    if (change != planner::SideChange::Same && change != planner::SideChange::SameContent) return false;
  }
  return item_there;
}

// Whether the change feed must be read before a deletion of the plan made from `comparison`: the
// view was not brought up to date since the plan was made, or its last read began too long ago.
bool feed_read_due(const PairSync& sync, const LocalComparison& comparison) {
  return sync.feed_reads <= comparison.feed_reads ||
         std::chrono::steady_clock::now() - sync.feed_read_began >= sync.options.delete_feed_age;
}

// A deletion on the server is final for whatever version it meets, and the server can't make it
// conditional on a version: so the view is brought up to date with the change feed after the plan
// was made and close before the request (at most `delete_feed_age` before it, so that a plan of many
// deletions reads the feed about once per that time, not once per deletion), and the item goes only
// while it, and everything under a folder, is still what the base recorded. Otherwise the path is
// planned again, so that what another device put there since comes here instead of being deleted.
asio::awaitable<ActionOutcome> delete_remote(PairSync& sync, const Action::DeleteRemote& a,
                                             const LocalComparison& comparison) {
  if (feed_read_due(sync, comparison)) {
    if (zunt::Status read = co_await sync.services.read_feed(sync); !read) co_return failed(std::move(read));
  }
  Result<bool> unchanged = server_as_recorded(sync, a);
  if (!unchanged) co_return failed(std::move(unchanged.error()));
  if (!*unchanged) {
    queue_path(sync, sync.pair.id, model::PendingPath{.rel = a.rel, .exact = false});
    co_return ActionOutcome::Problem{ProblemReason::ChangedOnServer};
  }
  zunt::Status deleted = co_await api::delete_item(sync.api, a.item_id);
  if (!deleted && api::http_status(deleted.error()) != 404) co_return failed(std::move(deleted));
  Result<std::optional<std::string>> removed = state::remove_remote_item(sync.db, a.item_id);
  if (!removed) co_return failed(std::move(removed.error()));
  zunt::Status forgot = state::forget_base_subtree(sync.db, sync.pair.id, a.rel);
  if (!forgot) co_return failed(std::move(forgot));
  record_activity(sync, sync.pair.id, a.rel, ActivityKind::Delete,
                  "Deleted on the server (in its recycle bin)");
  co_return ActionOutcome::Done{};
}

// Whether the folder at `rel` holds only what the comparison saw: every item in it has a local
// entry in the pass index, files with the same size and time.
bool folder_unchanged(PairSync& sync, const std::string& rel, const LocalComparison& comparison) {
  const std::shared_ptr<const ignore::IgnoreRules> rules = rules_of(sync);
  if (!rules) return false;
  Result<localfs::ScanResult> now = localfs::scan(sync.pair.local_path, rel, *rules);
  if (!now || !now->unreadable.empty()) return false;
  for (const model::LocalEntry& e : now->entries) {
    const model::LocalEntry* seen = find_local_entry(comparison, e.rel);
    if (seen == nullptr || seen->is_dir != e.is_dir) return false;
    if (!e.is_dir && (seen->size != e.size || seen->mtime != e.mtime)) return false;
  }
  return true;
}

asio::awaitable<ActionOutcome> trash_local(PairSync& sync, const Action::TrashLocal& a,
                                           const LocalComparison& comparison) {
  Result<fs::path> path = localfs::local_path(sync.pair.local_path, a.rel);
  if (!path) co_return failed(std::move(path.error()));
  const model::LocalEntry* entry = find_local_entry(comparison, a.rel);
  // Looked at beneath the pair's folder: a link in the way is a failure, not an item gone.
  const Result<localfs::ItemStat> status = localfs::stat_item(sync.pair.local_path, a.rel);
  if (!status) {
    const IoError* io = status.error().find<IoError>();
    if (io == nullptr || io->code != ENOENT) co_return failed(status.error());
  }
  if (entry != nullptr && !entry->is_dir && status && status->is_file) {
    if (Result<FileStamp> now = read_stamp(sync.pair.local_path, a.rel);
        now && (now->size != entry->size || now->mtime != entry->mtime)) {
      co_return ActionOutcome::Problem{ProblemReason::ChangedWhileSyncing};
    }
  }
  // A folder goes only when nothing in it is new or changed since the comparison.
  if (status && status->is_dir && !folder_unchanged(sync, a.rel, comparison)) {
    co_return ActionOutcome::Problem{ProblemReason::ChangedWhileSyncing};
  }
  if (status) {
    zunt::Status trashed = ctx_moving_to_trash(
        localfs::move_to_trash(sync.options.trash_dir, sync.pair.local_path, a.rel), a.rel);
    if (!trashed) co_return failed(std::move(trashed));
  }
  zunt::Status forgot = state::forget_base_subtree(sync.db, sync.pair.id, a.rel);
  if (!forgot) co_return failed(std::move(forgot));
  record_activity(sync, sync.pair.id, a.rel, ActivityKind::Trash,
                  "Deleted on the server: moved to the Recycle Bin");
  co_return ActionOutcome::Done{};
}

}  // namespace

asio::awaitable<zunt::Status> ensure_remote_parents(PairSync& sync, std::string parent) {
  std::string prefix;
  std::string_view rest = parent;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    prefix = prefix.empty() ? component : prefix + "/" + component;
    const std::string server = model::server_path(sync.pair.remote_path, prefix);
    Result<std::optional<model::Entry>> known = state::remote_by_path(sync.db, server);
    if (!known) co_return std::unexpected(std::move(known.error()));
    if (*known && (*known)->is_dir()) continue;
    Result<model::Entry> made = co_await api::make_folder(
        sync.api, model::server_path(sync.pair.remote_path, model::parent_rel(prefix)), component);
    if (!made) {
      if (api::http_status(made.error()) != 409) co_return std::unexpected(std::move(made.error()));
      Result<std::optional<model::Entry>> found = co_await api::stat_path(sync.api, server);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (!*found || !(*found)->is_dir()) co_return std::unexpected(std::move(made.error()));
      made = std::move(**found);
    }
    Result<std::optional<std::string>> stored = state::put_remote(sync.db, *made);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (Result<localfs::ItemStat> local = localfs::stat_item(sync.pair.local_path, prefix);
        local && local->is_dir) {
      zunt::Status recorded = record_base_row(sync, prefix, *made);
      if (!recorded) co_return recorded;
    }
  }
  co_return zunt::Status{};
}

asio::awaitable<ActionOutcome> execute_action(PairSync& sync, planner::Action action,
                                              const LocalComparison& comparison) {
  // Each kind is named: a new kind of action doesn't compile until it is carried out here.
  auto carry_out = Overloaded{
      [&](Action::MoveLocal& a) { return move_local(sync, a); },
      [&](Action::MoveRemote& a) { return move_remote(sync, std::move(a)); },
      [&](Action::CreateRemoteFolder&) { return transfer_inline(sync, action, comparison); },
      [&](Action::CreateLocalFolder& a) { return create_local_folder(sync, a); },
      [&](Action::Adopt& a) { return adopt(sync, a, comparison); },
      [&](Action::Forget& a) { return forget(sync, a); },
      [&](Action::ConflictCopy& a) { return upload_conflict_copy(sync, a.rel, a.item_id, comparison); },
      [&](Action::DeleteRemote& a) { return delete_remote(sync, a, comparison); },
      [&](Action::TrashLocal& a) { return trash_local(sync, a, comparison); },
      [&](Action::Upload&) { return transfer_inline(sync, action, comparison); },
      [&](Action::Download&) { return transfer_inline(sync, action, comparison); },
      [&](Action::Compare&) { return transfer_inline(sync, action, comparison); },
      // Problems and the hold are collected by the pair's sync, never carried out.
      [](Action::Problem&) { return nothing_to_do(); },
      [](Action::HoldDeletes&) { return nothing_to_do(); },
  };
  co_return co_await std::visit(carry_out, as_variant(action));
}

}  // namespace zunt::engine
