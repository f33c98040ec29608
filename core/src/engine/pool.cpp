/*
 * Turns planned actions into transfer jobs and keeps the books that decide when a job may start.
 * prepare_transfer answers with a boxed job, a finished outcome, or Inline for an action that does
 * not go through the pool. transfer_must_wait only tests a job against the pool and reserves
 * nothing, so its answer holds until the pool next changes. spawn_transfer enters the job under
 * its index and starts it; forget_transfer takes the entries out again and needs that same index.
 */
#include "engine/pool.hpp"

#include <memory>
#include <utility>

#include "engine/download.hpp"
#include "engine/engine_state.hpp"
#include "engine/record.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

// The bytes a job counts towards kMaxBytesInFlight. Session uploads, folder creations and compares
// give 0 and so pass the byte limit; session uploads have a count limit of their own.
uint64_t sized(const TransferJob& job) {
  if (const auto* j = std::get_if<TransferJob::SimpleUpload>(&job)) return j->size;
  if (const auto* j = std::get_if<TransferJob::Download>(&job)) return j->size;
  return 0;
}

// `rel` is `folder` or lies under it; every rel lies under the pair's root (the empty rel).
bool under(std::string_view rel, std::string_view folder) {
  // The separator test keeps siblings apart: "a/bc" starts with "a/b", but its character at
  // position 3 is 'c', so it is not under it.
  if (folder.empty() || rel == folder) return true;
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

PreparedAction boxed(TransferJob job) {
  return PreparedAction::Job{std::make_unique<TransferJob>(std::move(job))};
}

PreparedAction prepare_upload(Engine& engine, const config::PairConfig& pair,
                              const planner::Action::Upload& up, const LocalComparison& comparison) {
  const model::LocalEntry* entry = find_local_entry(comparison, up.rel);
  // The hash is dereferenced below for the content hash and the known_hashes lookup, so an entry
  // without one must leave here.
  if (entry == nullptr || !entry->hash) return PreparedAction::Inline{};
  // Size and time come from this fresh look at the file, while the hash comes from the comparison.
  // A failed recheck becomes a finished Problem outcome and no job is made.
  std::expected<LocalMeta, std::string> now = recheck_local_file(pair, up.rel, comparison);
  if (!now) return PreparedAction::Ready{ActionOutcome::Problem{std::move(now.error())}};
  Result<std::filesystem::path> path = localfs::local_path(pair.local_path, up.rel);
  if (!path) return PreparedAction::Inline{};
  UploadFields fields{.local_path = std::move(*path),
                      .parent_path = model::server_path(pair.remote_path, model::parent_rel(up.rel)),
                      .name = model::file_name(up.rel),
                      .size = now->size,
                      .mtime = now->mtime,
                      .on_conflict = pair.mode == model::Mode::Backup ? "overwrite" : "fail",
                      .if_match = up.etag,
                      .content_hash = *entry->hash,
                      .server_has_content = engine.known_hashes.contains(*entry->hash)};
  // A file of exactly one part still goes up in a single request; without quick_transfers even the
  // smallest file takes a session.
  if (engine.quick_transfers && fields.size <= engine.part_size) {
    return boxed(TransferJob::SimpleUpload{std::move(fields)});
  }
  TransferJob::SessionUpload job{std::move(fields)};
  // A stored session for other content stays in the table until the new session is stored.
  Result<std::optional<model::UploadRow>> row = state::get_upload(engine.db, pair.id, up.rel);
  // A stored session is taken up again only for the same hash and size. The sign is tested before
  // the cast, since -1 would turn into a huge unsigned size. A failed lookup counts like a missing
  // row and does not stop the upload.
  if (row && *row && (*row)->hash == job.content_hash && (*row)->size >= 0 &&
      static_cast<uint64_t>((*row)->size) == job.size) {
    job.stored_upload_id = (*row)->upload_id;
  }
  job.pair_id = pair.id;
  job.rel = up.rel;
  job.pass_progress_tx = engine.pass_progress_tx;
  job.transfer_progress_tx = engine.transfer_progress_tx;
  job.interrupt = engine.interrupt;
  return boxed(std::move(job));
}

}  // namespace

PreparedAction prepare_transfer(Engine& engine, const config::PairConfig& pair, const planner::Action& action,
                                const LocalComparison& comparison) {
  if (const auto* a = std::get_if<planner::Action::CreateRemoteFolder>(&action)) {
    return boxed(TransferJob::CreateFolder{
        .rel = a->rel,
        .parent_path = model::server_path(pair.remote_path, model::parent_rel(a->rel)),
        .name = model::file_name(a->rel),
        .folder_path = model::server_path(pair.remote_path, a->rel)});
  }
  if (const auto* a = std::get_if<planner::Action::Upload>(&action)) {
    return prepare_upload(engine, pair, *a, comparison);
  }
  if (const auto* a = std::get_if<planner::Action::Download>(&action)) {
    Result<std::optional<model::Entry>> row = state::remote_by_id(engine.db, a->item_id);
    // A failed lookup, an item without a row and a file above kMaxDownloadJobSize are all left to
    // the inline path.
    if (!row || !*row || (*row)->size > kMaxDownloadJobSize) return PreparedAction::Inline{};
    Result<std::filesystem::path> part = localfs::part_path(pair.local_path, a->rel);
    if (!part) return PreparedAction::Inline{};
    return boxed(TransferJob::Download{.item_id = a->item_id,
                                       .part_path = std::move(*part),
                                       .etag = (*row)->etag,
                                       .local_copy = find_local_copy(engine, pair.id, a->rel, **row),
                                       .size = (*row)->size});
  }
  if (const auto* a = std::get_if<planner::Action::Compare>(&action)) {
    Result<std::filesystem::path> part = localfs::part_path(pair.local_path, compare_rel(a->rel));
    if (!part) return PreparedAction::Inline{};
    return boxed(TransferJob::Compare{
        .item_id = a->item_id, .part_path = std::move(*part), .quick_transfers = engine.quick_transfers});
  }
  return PreparedAction::Inline{};
}

bool transfer_must_wait(const TransferPool& pool, const TransferJob& job, std::string_view rel) {
  if (pool.jobs.size() >= kMaxJobs) return true;
  const uint64_t size = sized(job);
  // A job larger than the whole limit may start while no bytes are in flight; otherwise it would
  // wait forever. With a limit of 100 and 60 in flight, a job of 40 starts and one of 41 waits.
  if (size > 0 && pool.bytes_in_flight > 0 && pool.bytes_in_flight + size > kMaxBytesInFlight) return true;
  if (std::holds_alternative<TransferJob::SessionUpload>(job) &&
      pool.session_uploads.size() >= kMaxSessionUploads) {
    return true;
  }
  // A parent has to exist before its child: "a/b" waits while "a" is being created, but "ab" does
  // not.
  if (const auto* folder = std::get_if<TransferJob::CreateFolder>(&job)) {
    for (const auto& [index, creating] : pool.creating_folders) {
      if (under(folder->rel, creating)) return true;
    }
  }
  // Two jobs with the same owner rel must not run side by side. The map is keyed by job index, so
  // the rels have to be searched.
  if (std::optional<std::string> owner = part_owner_rel(job, rel)) {
    for (const auto& [index, running] : pool.part_owners) {
      if (running == *owner) return true;
    }
  }
  return false;
}

// `index` must not belong to a job still in the books: its stored size would be overwritten while
// bytes_in_flight kept both, and the difference would never be subtracted.
void spawn_transfer(TransferPool& pool, size_t index, TransferJob job, JobContext context) {
  if (const uint64_t size = sized(job); size > 0) {
    pool.sized_jobs[index] = size;
    pool.bytes_in_flight += size;
  }
  if (std::holds_alternative<TransferJob::SessionUpload>(job)) pool.session_uploads.insert(index);
  if (const auto* folder = std::get_if<TransferJob::CreateFolder>(&job))
    pool.creating_folders[index] = folder->rel;
  if (std::optional<std::string> owner = part_owner_rel(job, context.place.rel))
    pool.part_owners[index] = *owner;
  // This comes last because it moves `job` and `context` away, and the entries above read both.
  pool.jobs.spawn(transfer_task(std::move(context), std::move(job), index));
}

// Works for every kind of job, as erasing an absent index does nothing. A second call for the same
// index finds no stored size and subtracts nothing.
void forget_transfer(TransferPool& pool, size_t index) {
  pool.creating_folders.erase(index);
  pool.session_uploads.erase(index);
  pool.part_owners.erase(index);
  if (auto it = pool.sized_jobs.find(index); it != pool.sized_jobs.end()) {
    pool.bytes_in_flight -= it->second;
    pool.sized_jobs.erase(it);
  }
}

}  // namespace zunt::engine
