#include "engine/transfer/pool.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/act/compare.hpp"
#include "engine/act/download.hpp"
#include "engine/act/execute.hpp"
#include "engine/act/record.hpp"
#include "engine/act/retry.hpp"
#include "engine/detect/scope.hpp"
#include "engine/overloaded.hpp"
#include "engine/report/progress.hpp"
#include "engine/sync/context.hpp"
#include "engine/transfer/upload_session.hpp"
#include "localfs/localfs.hpp"
#include "model/model.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

constexpr std::string_view kTarget = "zunt_sync_core::engine";

ActionOutcome wrong_action(std::string_view what) {
  return ActionOutcome::Failed{Error(fmt::format("a {} result for another action", what))};
}

using FinishedJob = asio::awaitable<Result<ActionOutcome>>;

// A session whose parts went up, all or some, is stored first: the next attempt resumes it.
zunt::Status store_session(PairSync& sync, const planner::Action::Upload& upload, const SentSession& s) {
  return state::put_upload(sync.db, sync.pair.id, upload.rel, s.upload_id, s.hash,
                           static_cast<int64_t>(s.size));
}

FinishedJob finish_upload(PairSync& sync, const planner::Action& action,
                          const TransferOutcome::Uploaded& done) {
  const auto* upload = std::get_if<planner::Action::Upload>(&action);
  if (upload == nullptr) co_return wrong_action("upload");
  zunt::Status recorded = record_upload(sync, upload->rel, upload->item_id.has_value(), done);
  if (!recorded) co_return ActionOutcome::Failed{std::move(recorded.error())};
  co_return ActionOutcome::Done{};
}

FinishedJob finish_parts_sent(PairSync& sync, const planner::Action& action,
                              const TransferOutcome::PartsSent& sent, const LocalComparison& comparison) {
  const auto* upload = std::get_if<planner::Action::Upload>(&action);
  if (upload == nullptr) co_return wrong_action("upload");
  const SentSession& s = sent.session;
  if (zunt::Status stored = store_session(sync, *upload, s); !stored)
    co_return std::unexpected(std::move(stored.error()));
  co_return co_await complete_upload(sync, upload->rel, s, s.mtime, upload->item_id, comparison);
}

FinishedJob finish_upload_stopped(PairSync& sync, const planner::Action& action,
                                  TransferOutcome::UploadInterrupted& stopped) {
  const auto* upload = std::get_if<planner::Action::Upload>(&action);
  if (upload == nullptr) co_return wrong_action("upload");
  if (zunt::Status stored = store_session(sync, *upload, stopped.session); !stored)
    co_return std::unexpected(std::move(stored.error()));
  co_return ActionOutcome::Failed{std::move(stopped.error)};
}

FinishedJob finish_folder(PairSync& sync, const planner::Action& action,
                          const TransferOutcome::FolderCreated& folder) {
  const auto* create = std::get_if<planner::Action::CreateRemoteFolder>(&action);
  if (create == nullptr) co_return wrong_action("folder");
  zunt::Status adopted = adopt_server_item(sync, create->rel, folder.entry);
  if (!adopted) co_return ActionOutcome::Failed{std::move(adopted.error())};
  co_return ActionOutcome::Done{};
}

FinishedJob finish_download_job(PairSync& sync, const planner::Action& action,
                                TransferOutcome::Downloaded& downloaded, const LocalComparison& comparison) {
  const auto* down = std::get_if<planner::Action::Download>(&action);
  if (down == nullptr) co_return wrong_action("download");
  co_return co_await finish_download(sync, down->rel, down->item_id, comparison, down->trash_old,
                                     std::move(downloaded));
}

FinishedJob finish_comparison(PairSync& sync, const planner::Action& action,
                              TransferOutcome::Compared& compared, const LocalComparison& comparison) {
  const auto* cmp = std::get_if<planner::Action::Compare>(&action);
  if (cmp == nullptr) co_return wrong_action("comparison");
  co_return co_await settle_comparison(sync, cmp->rel, cmp->item_id, std::move(compared.entry),
                                       std::move(compared.hash), comparison);
}

FinishedJob finish_problem(PairSync& sync, TransferOutcome::Problem& problem) {
  if (problem.pull) sync.pull_changes = true;
  co_return std::move(problem.problem);
}

FinishedJob run_inline_after_all(PairSync& sync, const planner::Action& action,
                                 const LocalComparison& comparison) {
  co_return co_await run_transfer_inline(sync, action, comparison);
}

// What a finished job's outcome means for its action; an error only when the sync must end.
FinishedJob finish_job(PairSync& sync, const planner::Action& action, Result<TransferOutcome> result,
                       const LocalComparison& comparison) {
  if (!result) co_return ActionOutcome::Failed{std::move(result.error())};
  auto finish = Overloaded{
      [&](TransferOutcome::Uploaded& done) { return finish_upload(sync, action, done); },
      [&](TransferOutcome::PartsSent& sent) { return finish_parts_sent(sync, action, sent, comparison); },
      [&](TransferOutcome::UploadInterrupted& stopped) {
        return finish_upload_stopped(sync, action, stopped);
      },
      [&](TransferOutcome::FolderCreated& folder) { return finish_folder(sync, action, folder); },
      [&](TransferOutcome::Downloaded& downloaded) {
        return finish_download_job(sync, action, downloaded, comparison);
      },
      [&](TransferOutcome::Compared& compared) {
        return finish_comparison(sync, action, compared, comparison);
      },
      [&](TransferOutcome::Problem& problem) { return finish_problem(sync, problem); },
      [&](TransferOutcome::RunInline&) { return run_inline_after_all(sync, action, comparison); },
  };
  co_return co_await std::visit(finish, as_variant(*result));
}

// The bytes a job counts against kMaxBytesInFlight; 0 for a job that counts none.
uint64_t sized(const TransferJob& job) {
  return std::visit(
      Overloaded{
          [](const OneOf<TransferJob::SimpleUpload, TransferJob::Download> auto& j) { return j.size; },
          // Not counted (upload sessions have a limit of their own).
          [](const OneOf<TransferJob::SessionUpload, TransferJob::CreateFolder, TransferJob::Compare> auto&) {
            return uint64_t{0};
          },
      },
      as_variant(job));
}

PreparedAction boxed(TransferJob job) {
  return PreparedAction::Job{std::make_unique<TransferJob>(std::move(job))};
}

ActionOutcome failed(Error error) { return ActionOutcome::Failed{std::move(error)}; }

// The job of a transfer action, or the outcome known without one.
using JobOrOutcome = std::expected<TransferJob, ActionOutcome>;

TransferJob folder_job(const PairSync& sync, const planner::Action::CreateRemoteFolder& a) {
  return TransferJob::CreateFolder{
      .rel = a.rel,
      .parent_path = model::server_path(sync.pair.remote_path, model::parent_rel(a.rel)),
      .name = model::file_name(a.rel),
      .folder_path = model::server_path(sync.pair.remote_path, a.rel)};
}

// What an upload job sends for the file at `up.rel`, planned with `size`, `mtime` and `hash`.
Result<UploadFields> upload_fields(const PairSync& sync, const planner::Action::Upload& up, uint64_t size,
                                   int64_t mtime, const std::string& hash) {
  Result<std::filesystem::path> path = localfs::local_path(sync.pair.local_path, up.rel);
  if (!path) return std::unexpected(std::move(path.error()));
  return UploadFields{.local_path = std::move(*path),
                      .parent_path = model::server_path(sync.pair.remote_path, model::parent_rel(up.rel)),
                      .name = model::file_name(up.rel),
                      .size = size,
                      .mtime = mtime,
                      .on_conflict = sync.pair.mode == model::Mode::Backup ? "overwrite" : "fail",
                      .if_match = up.etag,
                      .content_hash = hash,
                      .server_has_content = sync.known_hashes.contains(hash)};
}

TransferJob session_job(PairSync& sync, const planner::Action::Upload& up, UploadFields fields) {
  TransferJob::SessionUpload job{std::move(fields)};
  // A stored session for other content stays in the table until the new session is stored.
  Result<std::optional<model::UploadRow>> row = state::get_upload(sync.db, sync.pair.id, up.rel);
  if (row && *row && (*row)->hash == job.content_hash && (*row)->size >= 0 &&
      static_cast<uint64_t>((*row)->size) == job.size) {
    job.stored_upload_id = (*row)->upload_id;
  }
  job.pair_id = sync.pair.id;
  job.rel = up.rel;
  job.pass_progress_tx = sync.pass_progress_tx;
  job.transfer_progress_tx = sync.transfer_progress_tx;
  job.interrupt = sync.interrupt;
  // The job may not touch the store: it hands the session's id to the main task, which writes the
  // row. The engine outlives every job of a sync (the sync collects them all before it returns),
  // and the row is posted before the job's own result, so it is written before the result is read.
  job.on_session = [main = sync.runtime->main_executor(), db = &sync.db, pair_id = sync.pair.id, rel = up.rel,
                    hash = job.content_hash, size = job.size](std::string upload_id) {
    asio::post(main, [db, pair_id, rel, hash, size, upload_id = std::move(upload_id)] {
      zunt::Status stored = state::put_upload(*db, pair_id, rel, upload_id, hash, static_cast<int64_t>(size));
      // Not fatal: the row is written again when the job's result comes back, and that failure ends the sync.
      if (!stored) {
        log::debug(kTarget, "couldn't store the upload session of {}: {}", rel, stored.error().to_string());
      }
    });
  };
  return job;
}

PreparedAction prepare_upload(PairSync& sync, const planner::Action::Upload& up,
                              const LocalComparison& comparison) {
  const model::LocalEntry* entry = find_local_entry(comparison, up.rel);
  if (entry == nullptr || !entry->hash) return PreparedAction::InlineJob{};
  // A simple upload checks that the file is still as compared and not busy as it reads it, on the
  // blocking pool: the same checks here would cost the main task three lookups per file.
  const bool simple = sync.quick_transfers && entry->size <= sync.part_size;
  if (!simple) {
    std::expected<LocalMeta, ProblemReason> now = recheck_local_file(sync.pair, up.rel, comparison);
    if (!now) return PreparedAction::Ready{ActionOutcome::Problem{now.error()}};
  }
  Result<UploadFields> fields = upload_fields(sync, up, entry->size, entry->mtime, *entry->hash);
  if (!fields) return PreparedAction::InlineJob{};
  if (simple) return boxed(TransferJob::SimpleUpload{std::move(*fields)});
  return boxed(session_job(sync, up, std::move(*fields)));
}

// On the main task an upload always goes through a session, whose completion turns a change on the
// server into a conflict; a content hash the comparison lacks is taken first.
asio::awaitable<JobOrOutcome> upload_job_here(PairSync& sync, const planner::Action::Upload& up,
                                              const LocalComparison& comparison) {
  std::expected<LocalMeta, ProblemReason> now = recheck_local_file(sync.pair, up.rel, comparison);
  if (!now) co_return std::unexpected(ActionOutcome(ActionOutcome::Problem{now.error()}));
  std::optional<std::string> hash;
  if (const model::LocalEntry* entry = find_local_entry(comparison, up.rel)) hash = entry->hash;
  if (!hash) {
    localfs::HashJob job = localfs::hash_file_job(sync.pair.local_path, up.rel);
    Result<std::string> hashed = co_await rt::offload(sync.runtime->blocking(), std::move(job));
    if (!hashed) co_return std::unexpected(failed(std::move(hashed.error())));
    hash = std::move(*hashed);
  }
  Result<UploadFields> fields = upload_fields(sync, up, now->size, now->mtime, *hash);
  if (!fields) co_return std::unexpected(failed(std::move(fields.error())));
  co_return session_job(sync, up, std::move(*fields));
}

// A download's job from its server row; with `shown`, its bytes show in the progress as they come.
JobOrOutcome download_job(PairSync& sync, const planner::Action::Download& a, const model::Entry& row,
                          bool shown) {
  Result<std::filesystem::path> part = localfs::part_path(sync.pair.local_path, a.rel);
  if (!part) return std::unexpected(failed(std::move(part.error())));
  TransferJob::Download job{.item_id = a.item_id,
                            .part_path = std::move(*part),
                            .etag = row.etag,
                            .local_copy = find_local_copy(sync, a.rel, row),
                            .size = row.size};
  if (shown) {
    job.pair_id = sync.pair.id;
    job.pass_progress_tx = sync.pass_progress_tx;
    job.transfer_progress_tx = sync.transfer_progress_tx;
  }
  return job;
}

// Small downloads run on the pool; a larger one runs alone on the main task, and so does one whose
// row or partial file can't be had, where its preparation there says why.
PreparedAction prepare_download(PairSync& sync, const planner::Action::Download& a) {
  Result<std::optional<model::Entry>> row = state::remote_by_id(sync.db, a.item_id);
  if (!row || !*row || (*row)->size > kMaxDownloadJobSize) return PreparedAction::InlineJob{};
  JobOrOutcome job = download_job(sync, a, **row, false);
  if (!job) return PreparedAction::InlineJob{};
  return boxed(std::move(*job));
}

JobOrOutcome download_job_here(PairSync& sync, const planner::Action::Download& a) {
  Result<std::optional<model::Entry>> row = state::remote_by_id(sync.db, a.item_id);
  if (!row) return std::unexpected(failed(std::move(row.error())));
  if (!*row) return std::unexpected(failed(Error("unknown server item")));
  return download_job(sync, a, **row, true);
}

JobOrOutcome compare_job(const PairSync& sync, const planner::Action::Compare& a) {
  Result<std::filesystem::path> part = localfs::part_path(sync.pair.local_path, compare_rel(a.rel));
  if (!part) return std::unexpected(failed(std::move(part.error())));
  return TransferJob::Compare{
      .item_id = a.item_id, .part_path = std::move(*part), .quick_transfers = sync.quick_transfers};
}

PreparedAction prepare_compare(PairSync& sync, const planner::Action::Compare& a) {
  JobOrOutcome job = compare_job(sync, a);
  if (!job) return PreparedAction::InlineJob{};
  return boxed(std::move(*job));
}

asio::awaitable<JobOrOutcome> at_once(JobOrOutcome prepared) { co_return prepared; }

// The job of a transfer action as the main task runs it.
asio::awaitable<JobOrOutcome> prepare_here(PairSync& sync, const planner::Action& action,
                                           const LocalComparison& comparison) {
  using A = planner::Action;
  const auto no_transfer = [] {
    return at_once(std::unexpected(failed(Error("no transfer to run for this action"))));
  };
  auto prepare = Overloaded{
      [&](const A::CreateRemoteFolder& a) { return at_once(folder_job(sync, a)); },
      [&](const A::Upload& a) { return upload_job_here(sync, a, comparison); },
      [&](const A::Download& a) { return at_once(download_job_here(sync, a)); },
      [&](const A::Compare& a) { return at_once(compare_job(sync, a)); },
      // Carried out by execute_action, or never.
      [&](const A::MoveLocal&) { return no_transfer(); },
      [&](const A::MoveRemote&) { return no_transfer(); },
      [&](const A::CreateLocalFolder&) { return no_transfer(); },
      [&](const A::Adopt&) { return no_transfer(); },
      [&](const A::Forget&) { return no_transfer(); },
      [&](const A::ConflictCopy&) { return no_transfer(); },
      [&](const A::DeleteRemote&) { return no_transfer(); },
      [&](const A::TrashLocal&) { return no_transfer(); },
      [&](const A::Problem&) { return no_transfer(); },
      [&](const A::HoldDeletes&) { return no_transfer(); },
  };
  co_return co_await std::visit(prepare, as_variant(action));
}

// A job's result finished for its action: the bytes its parts counted into the pass progress come
// off again, and its outcome is finished on the main task.
FinishedJob finish_result(PairSync& sync, const planner::Action& action, JobResult job,
                          const LocalComparison& comparison) {
  if (job.counted > 0 && sync.pass_progress_tx) {
    progress_sub_bytes_if_current(*sync.pass_progress_tx, sync.pair.id, job.counted);
  }
  co_return co_await finish_job(sync, action, std::move(job.outcome), comparison);
}

}  // namespace

PreparedAction prepare_transfer(PairSync& sync, const planner::Action& action,
                                const LocalComparison& comparison) {
  using A = planner::Action;
  const auto run_inline = [] { return PreparedAction{PreparedAction::Inline{}}; };
  auto prepare = Overloaded{
      [&](const A::CreateRemoteFolder& a) { return boxed(folder_job(sync, a)); },
      [&](const A::Upload& a) { return prepare_upload(sync, a, comparison); },
      [&](const A::Download& a) { return prepare_download(sync, a); },
      [&](const A::Compare& a) { return prepare_compare(sync, a); },
      // Moves, local folders, the store's own records and deletions run on the main task, and so
      // does a conflict copy; problems and the hold are never carried out.
      [&](const A::MoveLocal&) { return run_inline(); },
      [&](const A::MoveRemote&) { return run_inline(); },
      [&](const A::CreateLocalFolder&) { return run_inline(); },
      [&](const A::Adopt&) { return run_inline(); },
      [&](const A::Forget&) { return run_inline(); },
      [&](const A::ConflictCopy&) { return run_inline(); },
      [&](const A::DeleteRemote&) { return run_inline(); },
      [&](const A::TrashLocal&) { return run_inline(); },
      [&](const A::Problem&) { return run_inline(); },
      [&](const A::HoldDeletes&) { return run_inline(); },
  };
  return std::visit(prepare, as_variant(action));
}

bool transfer_must_wait(const TransferPool& pool, const TransferJob& job, std::string_view rel) {
  if (pool.jobs.size() >= kMaxJobs) return true;
  const uint64_t size = sized(job);
  if (size > 0 && pool.bytes_in_flight > 0 && pool.bytes_in_flight + size > kMaxBytesInFlight) return true;
  if (std::holds_alternative<TransferJob::SessionUpload>(job) &&
      pool.session_uploads.size() >= kMaxSessionUploads) {
    return true;
  }
  if (const auto* folder = std::get_if<TransferJob::CreateFolder>(&job)) {
    for (const auto& [index, creating] : pool.creating_folders) {
      if (at_or_under(folder->rel, creating)) return true;
    }
  }
  if (std::optional<std::string> owner = part_owner_rel(job, rel)) {
    for (const auto& [index, running] : pool.part_owners) {
      if (running == *owner) return true;
    }
  }
  return false;
}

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
  pool.jobs.spawn(transfer_task(std::move(context), std::move(job), index));
}

void forget_transfer(TransferPool& pool, size_t index) {
  pool.creating_folders.erase(index);
  pool.session_uploads.erase(index);
  pool.part_owners.erase(index);
  if (auto it = pool.sized_jobs.find(index); it != pool.sized_jobs.end()) {
    pool.bytes_in_flight -= it->second;
    pool.sized_jobs.erase(it);
  }
}

namespace {

// The most results settled at one take: every job the pool may hold.
constexpr size_t kMaxSettledTogether = kMaxJobs;

// True when finishing the outcome asks nothing of the server or the disk's slow paths: its store
// writes may join a batch. The others (completing a session, placing a download, settling a
// comparison, running the action inline) wait on the network, which no open batch should do.
bool settles_at_once(const Result<TransferOutcome>& outcome) {
  if (!outcome) return true;
  using T = TransferOutcome;
  return std::visit(Overloaded{
                        [](const OneOf<T::Uploaded, T::FolderCreated, T::Problem> auto&) { return true; },
                        [](const OneOf<T::PartsSent, T::UploadInterrupted, T::Downloaded, T::Compared,
                                       T::RunInline> auto&) { return false; },
                    },
                    as_variant(*outcome));
}

// Finishes one taken job: its books, its progress, its outcome, its action's settling.
asio::awaitable<zunt::Status> settle_job(const std::vector<planner::Action>& plan,
                                         const std::vector<uint64_t>& sizes, PairSync& sync,
                                         TransferPool& pool, const LocalComparison& comparison,
                                         JobResult job) {
  forget_transfer(pool, job.index);
  if (job.index >= plan.size())
    co_return std::unexpected(Error("a transfer result for no action of the plan"));
  const planner::Action& action = plan[job.index];
  const uint64_t bytes = job.index < sizes.size() ? sizes[job.index] : 0;
  Result<ActionOutcome> outcome = co_await finish_result(sync, action, std::move(job), comparison);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return on_action_failure(sync, sync.pair.id, action, std::move(*outcome), bytes);
}

}  // namespace

asio::awaitable<Result<ActionOutcome>> run_transfer_inline(PairSync& sync, const planner::Action& action,
                                                           const LocalComparison& comparison) {
  JobOrOutcome prepared = co_await prepare_here(sync, action, comparison);
  if (!prepared) co_return std::move(prepared.error());
  JobContext context{.api = sync.api,
                     .blocking = &sync.runtime->blocking(),
                     .place = {.root = sync.pair.local_path, .rel = action_path(action)}};
  JobResult done = co_await transfer_task(std::move(context), std::move(*prepared), 0);
  co_return co_await finish_result(sync, action, std::move(done), comparison);
}

asio::awaitable<zunt::Status> next_transfer_result(const std::vector<planner::Action>& plan,
                                                   const std::vector<uint64_t>& sizes, PairSync& sync,
                                                   TransferPool& pool, const LocalComparison& comparison,
                                                   SidePass side_pass) {
  std::optional<Result<JobResult>> finished;
  for (;;) {
    // The wait ends in time for a side pass, and for the commit of a settle batch grown old.
    std::optional<std::chrono::steady_clock::time_point> side_due;
    if (side_pass) side_due = sync.services.side_pass_due();
    const bool sides = side_due.has_value();
    std::optional<std::chrono::steady_clock::time_point> until = settle_batch_due(sync.settle_batch);
    if (sides && (!until || *side_due < *until)) until = side_due;
    if (!until) {
      finished = co_await pool.jobs.next();
      break;
    }
    finished = co_await pool.jobs.next_until(*until);
    if (finished || pool.jobs.empty()) break;
    if (const auto due = settle_batch_due(sync.settle_batch);
        due && std::chrono::steady_clock::now() >= *due) {
      if (zunt::Status committed = commit_settle_batch(sync.db, sync.settle_batch); !committed)
        co_return committed;
    }
    if (sides) {
      zunt::Status side = co_await side_pass();
      if (!side) co_return side;
    }
  }
  if (!finished) co_return zunt::Status{};
  if (!*finished) co_return std::unexpected(std::move(finished->error()));

  // The jobs that finished meanwhile are settled now too; the store writes of those that settle at
  // once go into the settle batch, which many takes share.
  std::vector<JobResult> taken;
  taken.push_back(std::move(**finished));
  std::optional<Error> stopped;  // a job task that stopped: it ends the sync once the rest is settled
  while (taken.size() < kMaxSettledTogether) {
    std::optional<Result<JobResult>> more = pool.jobs.try_next();
    if (!more) break;
    if (!*more) {
      stopped = std::move(more->error());
      break;
    }
    taken.push_back(std::move(**more));
  }

  std::optional<Error> first_error;
  auto keep_first = [&first_error](zunt::Status s) {
    if (!s && !first_error) first_error = std::move(s.error());
  };
  for (JobResult& job : taken) {
    if (settles_at_once(job.outcome)) {
      join_settle_batch(sync.db, sync.settle_batch);
    } else {
      keep_first(commit_settle_batch(sync.db, sync.settle_batch));
    }
    zunt::Status settled = co_await settle_job(plan, sizes, sync, pool, comparison, std::move(job));
    keep_first(std::move(settled));
    keep_first(settled_into_batch(sync.db, sync.settle_batch));
  }
  // The sync ends: what it settled is kept.
  if (first_error || stopped) keep_first(commit_settle_batch(sync.db, sync.settle_batch));
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (stopped) co_return std::unexpected(std::move(*stopped));
  co_return zunt::Status{};
}

}  // namespace zunt::engine
