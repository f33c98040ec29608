// Conflict reports and resolutions.
#include "engine/act/conflicts.hpp"

#include <utility>
#include <vector>

#include "api/api.hpp"
#include "engine/act/record.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

asio::awaitable<ActionOutcome> report_conflict(Engine& engine, config::PairConfig pair, std::string rel,
                                               std::string item_id, std::string upload_id,
                                               const LocalComparison& comparison) {
  std::optional<model::BaseRow> base;
  if (const model::BaseRow* indexed = find_base_row(comparison, rel)) {
    base = *indexed;
  } else {
    // A row that can't be read counts as none: the report then carries no base version.
    Result<std::optional<model::BaseRow>> stored = state::base_row(engine.db, pair.id, rel);
    if (stored) base = std::move(*stored);
  }
  std::optional<std::string> remote_etag;
  if (Result<std::optional<model::Entry>> remote = state::remote_by_id(engine.db, item_id); remote && *remote)
    remote_etag = (*remote)->etag;
  std::optional<std::string> base_etag;
  if (base && !base->etag.empty()) base_etag = base->etag;

  auto request =
      api::report_conflict(engine.api, item_id, upload_id, engine.config.device_id, engine.config.device_name,
                           std::move(base_etag), std::move(remote_etag));
  Result<api::SyncConflict> reported = co_await std::move(request);
  if (!reported) co_return ActionOutcome::Failed{std::move(reported.error())};

  if (zunt::Status s = state::drop_upload(engine.db, pair.id, rel); !s)
    co_return ActionOutcome::Failed{std::move(s.error())};
  model::BaseRow row;
  if (base) {
    row = std::move(*base);
  } else {
    row.rel = rel;
    row.kind = model::EntryKind::File;
    row.file_id = localfs::file_identity(pair.local_path, rel);
  }
  row.item_id = item_id;
  row.conflict_id = reported->id;
  if (zunt::Status s = state::put_base(engine.db, pair.id, row); !s)
    co_return ActionOutcome::Failed{std::move(s.error())};
  record_activity(engine, pair.id, rel, ActivityKind::Conflict, std::string(kConflictReported));
  co_return ActionOutcome::Done{};
}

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

  row->conflict_id.reset();
  std::string text = "Conflict resolved: kept this computer's version";
  if (resolution != "computer") {
    const std::filesystem::path& root = pair->config.local_path;
    Result<LocalMeta> meta = read_local_meta(root, rel);
    if (!meta) {
      (void)state::forget_base_subtree(engine.db, pair_id, rel);
      queue_path(engine, pair_id, model::PendingPath{rel, true});
      return;
    }
    row->size = meta->size;
    row->mtime = meta->mtime;
    Result<std::string> hash = localfs::hash_file(root, rel);
    row->hash = hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
    row->etag.clear();
    row->local_only = true;
    text = resolution == "server" ? "Conflict resolved: kept the server's version"
                                  : "Conflict resolved: kept both versions";
  }
  (void)state::put_base(engine.db, pair_id, *row);
  record_activity(engine, pair_id, rel, ActivityKind::Info, std::move(text));
  engine.pull_changes = true;
  queue_path(engine, pair_id, model::PendingPath{rel, true});
}

}  // namespace zunt::engine
