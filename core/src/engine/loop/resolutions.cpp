// What the server decided about conflicts reported from here: applied to the base row as each
// resolution arrives, as a live event or when the connection compares the open conflicts with the
// server's list.
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "base/log.hpp"
#include "engine/act/record.hpp"
#include "engine/engine_state.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {
namespace {

constexpr std::string_view kTarget = "zunt_sync_core::engine";

}  // namespace

// Run by the connection step, and by a pass while `conflicts_unchecked` is still set. The flag is
// cleared once there is nothing open to ask about or the server has answered; a failed read of the
// local state leaves it as it was, so a later pass can ask again.
asio::awaitable<void> reconcile_open_conflicts(Engine& engine) {
  Result<std::vector<model::ConflictRow>> open = state::list_open_conflicts(engine.db);
  if (!open) {
    log::debug(kTarget, "couldn't read the open conflicts: {}", open.error().to_string());
    co_return;
  }
  if (open->empty()) {
    engine.conflicts_unchecked = false;
    co_return;
  }
  Result<std::vector<api::SyncConflict>> listed = co_await api::list_conflicts(engine.api);
  if (!listed) {
    // Asked again once the server is back; an answer that refuses the request stands.
    if (!api::is_offline_or_signed_out(listed.error())) engine.conflicts_unchecked = false;
    co_return;
  }
  engine.conflicts_unchecked = false;
  // Undecided conflicts go into the map too, with an empty resolution: one that is listed but
  // undecided stays open, while one that isn't listed at all is settled for this computer.
  std::unordered_map<std::string, std::optional<std::string>> resolutions;
  for (const api::SyncConflict& conflict : *listed) resolutions.emplace(conflict.id, conflict.resolution);
  for (const model::ConflictRow& row : *open) {
    auto found = resolutions.find(row.conflict_id);
    if (found == resolutions.end()) {
      // The server no longer knows the conflict: this computer's version stands.
      apply_conflict_resolution(engine, row.conflict_id, "computer");
    } else if (found->second) {
      apply_conflict_resolution(engine, row.conflict_id, *found->second);
    }
  }
}

// Does nothing unless the conflict is still open here, its path has a base row and its pair is
// still configured. It syncs nothing itself: it rewrites the base row and queues the path for a
// later sync.
void apply_conflict_resolution(Engine& engine, std::string_view conflict_id, std::string_view resolution) {
  Result<std::vector<model::ConflictRow>> open = state::list_open_conflicts(engine.db);
  if (!open) return;
  const model::ConflictRow* conflict = nullptr;
  for (const model::ConflictRow& c : *open) {
    if (c.conflict_id == conflict_id) {
      conflict = &c;
      break;
    }
  }
  if (conflict == nullptr) return;
  Result<std::optional<model::BaseRow>> stored = state::base_row(engine.db, conflict->pair, conflict->rel);
  if (!stored || !*stored) return;
  std::optional<model::BaseRow> row = std::move(*stored);
  const PairRuntime* pair = nullptr;
  for (const PairRuntime& p : engine.pairs) {
    if (p.config.id == conflict->pair) {
      pair = &p;
      break;
    }
  }
  if (pair == nullptr) return;
  const std::string pair_id = conflict->pair;
  const std::string rel = conflict->rel;

  // For "computer" this is the row's only change: its recorded size, time, hash and etag stay.
  row->conflict_id.reset();
  std::string text = "Conflict resolved: kept this computer's version";
  if (resolution != "computer") {
    const std::filesystem::path& root = pair->config.local_path;
    Result<LocalMeta> meta = read_local_meta(root, rel);
    // With no readable local file there is nothing to describe in a base row, so the rows at and
    // below the path are dropped and the path is queued to be compared without them.
    if (!meta) {
      (void)state::forget_base_subtree(engine.db, pair_id, rel);
      queue_path(engine, pair_id, model::PendingPath{rel, true});
      return;
    }
    row->size = meta->size;
    row->mtime = meta->mtime;
    Result<std::string> hash = localfs::hash_file(root, rel);
    // A failed hash clears the old one, which would otherwise stand beside a size and time read
    // from newer content.
    row->hash = hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
    row->etag.clear();
    row->local_only = true;
    // Any word other than "computer" and "server" is reported as both versions kept; the row is
    // written the same way for either.
    text = resolution == "server" ? "Conflict resolved: kept the server's version"
                                  : "Conflict resolved: kept both versions";
  }
  (void)state::put_base(engine.db, pair_id, *row);
  record_activity(engine, pair_id, rel, ActivityKind::Info, std::move(text));
  // The next pass reads the change feed before it syncs any pair, so the queued path is compared
  // with an up-to-date server view.
  engine.pull_changes = true;
  queue_path(engine, pair_id, model::PendingPath{rel, true});
}

}  // namespace zunt::engine
