// Conflict reports.
#include "engine/act/conflicts.hpp"

#include <utility>
#include <vector>

#include "api/api.hpp"
#include "engine/act/record.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace asio = boost::asio;

// Works in a fixed order: the versions are gathered from the index and the store, the server is
// told, and only its answer changes stored rows, since the conflict id comes from it.
asio::awaitable<ActionOutcome> report_conflict(PairSync& sync, std::string rel, std::string item_id,
                                               std::string upload_id, const LocalComparison& comparison) {
  std::optional<model::BaseRow> base;
  // Copied, not referenced: the comparison is const, and the row is changed and stored below.
  if (const model::BaseRow* indexed = find_base_row(comparison, rel)) {
    base = *indexed;
  } else {
    // A row that can't be read counts as none: the report then carries no base version.
    Result<std::optional<model::BaseRow>> stored = state::base_row(sync.db, sync.pair.id, rel);
    if (stored) base = std::move(*stored);
  }
  // Stays unset when the server view can't be read or lacks the item; the report is still sent.
  std::optional<std::string> remote_etag;
  if (Result<std::optional<model::Entry>> remote = state::remote_by_id(sync.db, item_id); remote && *remote)
    remote_etag = (*remote)->etag;
  std::optional<std::string> base_etag;
  if (base && !base->etag.empty()) base_etag = base->etag;

  auto request = api::report_conflict(sync.api, item_id, upload_id, sync.config.device_id,
                                      sync.config.device_name, std::move(base_etag), std::move(remote_etag));
  Result<api::SyncConflict> reported = co_await std::move(request);
  if (!reported) co_return ActionOutcome::Failed{std::move(reported.error())};

  // Reached only once the server has accepted the report; a failed one returns above with the
  // stored session and base row untouched.
  if (zunt::Status s = state::drop_upload(sync.db, sync.pair.id, rel); !s)
    co_return ActionOutcome::Failed{std::move(s.error())};
  model::BaseRow row;
  if (base) {
    // An existing row keeps its other fields, so its etag still names the version before the
    // conflict, not the server's current one.
    row = std::move(*base);
  } else {
    row.rel = rel;
    row.kind = model::EntryKind::File;
    row.file_id = localfs::file_identity(sync.pair.local_path, rel);
  }
  row.item_id = item_id;
  row.conflict_id = reported->id;
  if (zunt::Status s = state::put_base(sync.db, sync.pair.id, row); !s)
    co_return ActionOutcome::Failed{std::move(s.error())};
  record_activity(sync, sync.pair.id, rel, ActivityKind::Conflict, std::string(kConflictReported));
  co_return ActionOutcome::Done{};
}

}  // namespace zunt::engine
