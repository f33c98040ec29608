/*
 * Decides what becomes of a file changed on both sides by comparing content hashes. Equal hashes
 * end in a synced record; different ones go on to the upload, which must come before the report
 * because the report carries its upload id. A failing step ends the coroutine there, and what
 * earlier steps stored is not undone here.
 */
#include "engine/act/compare.hpp"

#include <optional>
#include <utility>

#include "engine/act/conflicts.hpp"
#include "engine/act/record.hpp"
#include "engine/sync/context.hpp"
#include "engine/transfer/upload_session.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace zunt::engine {

// `sync` and `comparison` are references held across suspensions, so the caller must keep both
// alive until the coroutine finishes.
boost::asio::awaitable<ActionOutcome> settle_comparison(PairSync& sync, std::string rel, std::string item_id,
                                                        model::Entry entry, std::string server_hash,
                                                        const LocalComparison& comparison) {
  Result<std::optional<std::string>> stored = state::put_remote(sync.db, entry);
  if (!stored) co_return ActionOutcome::Failed{std::move(stored.error())};

  std::string local_hash;
  const model::LocalEntry* local = find_local_entry(comparison, rel);
  if (local != nullptr && local->hash) {
    local_hash = *local->hash;
  } else {
    // Without a hash from the comparison the file is read now, on the blocking pool, so that
    // hashing doesn't hold up the main task.
    localfs::HashJob job = localfs::hash_file_job(sync.pair.local_path, rel);
    Result<std::string> hashed = co_await rt::offload(sync.runtime->blocking(), std::move(job));
    if (!hashed) co_return ActionOutcome::Failed{std::move(hashed.error())};
    local_hash = std::move(*hashed);
  }

  if (local_hash == server_hash) {
    zunt::Status recorded = record_synced_file(sync, rel, entry, local_hash);
    if (!recorded) co_return ActionOutcome::Failed{std::move(recorded.error())};
    co_return ActionOutcome::Done{};
  }
  co_return co_await upload_conflict_copy(sync, std::move(rel), std::move(item_id), comparison);
}

boost::asio::awaitable<ActionOutcome> upload_conflict_copy(PairSync& sync, std::string rel,
                                                           std::string item_id,
                                                           const LocalComparison& comparison) {
  std::string if_match(kConflictIfMatch);
  // A missing base row and an empty etag are treated alike: both keep the fixed value.
  if (const model::BaseRow* base = find_base_row(comparison, rel); base != nullptr && !base->etag.empty()) {
    if_match = base->etag;
  }
  std::optional<std::string> hash;
  if (const model::LocalEntry* local = find_local_entry(comparison, rel); local != nullptr)
    hash = local->hash;

  // `rel` is passed without a move because the report below still needs it.
  Result<UploadFileResult> sent =
      co_await upload_file(sync, rel, "fail", std::move(if_match), std::move(hash));
  if (!sent) co_return ActionOutcome::Failed{std::move(sent.error())};
  if (auto* problem = std::get_if<outcomes::Problem>(&*sent)) co_return std::move(*problem);
  std::string upload_id = std::get<SentSession>(*sent).upload_id;
  co_return co_await report_conflict(sync, std::move(rel), std::move(item_id), std::move(upload_id),
                                     comparison);
}

}  // namespace zunt::engine
