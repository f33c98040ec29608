// The sync of one pair, as a list of steps that each may end it: the roots, the scope, the move
// cycles, the final comparison and plan, a large side pair deferred, the plan's actions (inline and
// through the transfer pool), and the end.
#include "engine/sync/pair_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "base/log.hpp"
#include "engine/act/download.hpp"
#include "engine/act/execute.hpp"
#include "engine/act/record.hpp"
#include "engine/act/retry.hpp"
#include "engine/detect/detect.hpp"
#include "engine/detect/scope.hpp"
#include "engine/overloaded.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "engine/sync/context.hpp"
#include "engine/sync/order.hpp"
#include "engine/transfer/pool.hpp"
#include "localfs/localfs.hpp"
#include "planner/planner.hpp"
#include "state/state.hpp"

namespace zunt::engine {

namespace {

using model::PendingPath;
using planner::Action;

constexpr std::string_view kTarget = "zunt_sync_core::engine";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

bool is_folder_creation(const Action& action) {
  return std::visit(
      Overloaded{
          [](const OneOf<Action::CreateRemoteFolder, Action::CreateLocalFolder> auto&) { return true; },
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::Upload, Action::Download,
                         Action::Adopt, Action::Compare, Action::ConflictCopy, Action::DeleteRemote,
                         Action::TrashLocal, Action::Forget> auto&) { return false; },
          // Never carried out.
          [](const OneOf<Action::Problem, Action::HoldDeletes> auto&) { return false; },
      },
      as_variant(action));
}

// Inline actions that never wait for the running transfers: they touch nothing a transfer uses.
bool runs_beside_transfers(const Action& action) {
  return std::visit(
      Overloaded{
          [](const OneOf<Action::CreateLocalFolder, Action::Adopt, Action::Forget> auto&) { return true; },
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder, Action::Upload,
                         Action::Download, Action::Compare, Action::ConflictCopy, Action::DeleteRemote,
                         Action::TrashLocal> auto&) { return false; },
          // Never carried out.
          [](const OneOf<Action::Problem, Action::HoldDeletes> auto&) { return false; },
      },
      as_variant(action));
}

// The error a sync ends with, after giving its scope back: whatever ended the sync (a waiting
// command, the server gone, a fault of the store or of a transfer task), its paths stay queued for
// the next one instead of waiting for a retry or a whole comparison. An interruption becomes a
// plain `Interrupted`.
Error end_with(PairSync& sync, size_t index, const std::vector<PendingPath>& scope, Error error) {
  if (is_interrupted(error)) return requeue_paths(sync, index, scope);
  keep_scope(sync, index, scope);
  return error;
}

planner::PlanInput plan_input(const PairRuntime& pair, const LocalComparison& comparison,
                              uint64_t delete_limit) {
  return planner::PlanInput{
      .base = comparison.base,
      .local = comparison.local,
      .remote = comparison.remote,
      .quiet = comparison.quiet,
      .delete_limit = delete_limit,
      .first_sync = pair.restoring_folder ? model::FirstSync::ComputerWins : pair.config.first_sync,
      .mode = pair.config.mode,
      .case_fold = true,
      .restore = pair.restore,
  };
}

// The plan of a pair's final comparison. The mass-delete limit is never below the guard's minimum,
// so the pair's file count, a read of the whole base, is only needed once the plan would delete
// more files than that on the server; the plan is then made again with the real limit.
std::vector<Action> plan_with_limit(PairSync& sync, const PairRuntime& pair,
                                    const LocalComparison& comparison) {
  planner::PlanInput input =
      plan_input(pair, comparison, delete_limit(pair.allow_deletes, 0, sync.options.guard_min));
  std::vector<Action> plan = planner::plan_pair(input);
  const bool held = std::any_of(plan.begin(), plan.end(), [](const Action& action) {
    return std::holds_alternative<Action::HoldDeletes>(action);
  });
  if (!held) return plan;
  input.delete_limit = delete_limit(pair.allow_deletes, state::count_base_files(sync.db, pair.config.id),
                                    sync.options.guard_min);
  return planner::plan_pair(input);
}

// A move's problem or failure is retried; true when its target has been tried fewer than three
// times, so the sync should stop after this cycle rather than plan around it.
bool settle_move(PairSync& sync, const std::string& pair_id, const std::string& target,
                 const ActionOutcome& outcome) {
  if (!retry_outcome(sync, pair_id, target, outcome)) return false;
  auto it = sync.retries.find(RetryKey{pair_id, target});
  return it != sync.retries.end() && it->second.attempts < 3;
}

// After a cycle whose move failed: every scope path is due again no sooner than the first back-off
// wait from now, so the retries bring the scope back.
void retry_scope_later(PairSync& sync, const std::string& pair_id, const std::vector<PendingPath>& scope) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point later = now + sync.options.retry.first;
  for (const PendingPath& path : scope) {
    auto [it, inserted] =
        sync.retries.try_emplace(RetryKey{pair_id, path.rel}, Retry{.due = now, .since = now});
    it->second.armed = true;
    it->second.due = std::max(it->second.due, later);
  }
}

// Stores the plan's problems for each scope path: a single file's problem is replaced; a path that
// takes its subtree replaces every stored problem at and under it, so one that no longer occurs goes.
// The problems of server items with unusable names stay: the plan never sees those items, and the
// server view's upkeep takes such a problem back when its item is renamed or deleted.
zunt::Status write_problems(PairSync& sync, const std::string& pair_id, const std::vector<PendingPath>& scope,
                            const std::vector<PlanProblem>& problems) {
  const int64_t now = localfs::now_ms();
  for (const PendingPath& path : scope) {
    std::vector<PlanProblem> taken = scope_problems(problems, path);
    if (path.exact) {
      if (zunt::Status s = state::clear_problem(sync.db, pair_id, path.rel); !s) return s;
      for (const PlanProblem& p : taken) {
        if (zunt::Status s = state::put_problem(sync.db, pair_id, p.rel, p.reason, now); !s) return s;
      }
      continue;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(taken.size());
    for (PlanProblem& p : taken) rows.emplace_back(std::move(p.rel), std::move(p.reason));
    if (zunt::Status s = state::replace_problems_under(sync.db, pair_id, path.rel, rows, now); !s) return s;
  }
  return {};
}

// What a wait for a transfer result needs of the sync that waits.
struct ResultWait {
  PairSync& sync;
  const std::vector<Action>& plan;
  const std::vector<uint64_t>& sizes;
  const LocalComparison& comparison;
  TransferPool& pool;
  std::optional<Error> first_error;  // what ended the action loop, or the first error while draining
};

// Takes one finished transfer and settles it; false when the sync must end. The first error is
// kept; any later one is dropped, as the sync already ends with the first.
asio::awaitable<bool> take_result(ResultWait& wait, const SidePass& side_pass) {
  zunt::Status result =
      co_await next_transfer_result(wait.plan, wait.sizes, wait.sync, wait.pool, wait.comparison, side_pass);
  if (result) co_return true;
  if (!wait.first_error) wait.first_error = std::move(result.error());
  co_return false;
}

}  // namespace

std::unordered_set<std::string> collect_known_candidates(const std::vector<Action>& plan,
                                                         const LocalComparison& comparison) {
  std::unordered_set<std::string> hashes;
  for (const Action& action : plan) {
    const auto* upload = std::get_if<Action::Upload>(&action);
    if (upload == nullptr) continue;
    const model::LocalEntry* entry = find_local_entry(comparison, upload->rel);
    if (entry != nullptr && entry->hash && entry->size >= kKnownHashMinSize) hashes.insert(*entry->hash);
  }
  return hashes;
}

asio::awaitable<std::unordered_set<std::string>> ask_known_hashes(PairSync& sync,
                                                                  const std::vector<Action>& plan,
                                                                  const LocalComparison& comparison) {
  std::unordered_set<std::string> known;
  if (!sync.quick_transfers) co_return known;
  std::unordered_set<std::string> candidates = collect_known_candidates(plan, comparison);
  if (candidates.empty()) co_return known;
  for (std::vector<std::string>& batch : known_hash_batches(candidates)) {
    Result<std::vector<std::string>> answer = co_await api::known_hashes(sync.api, std::move(batch));
    if (!answer) {
      const api::ApiError* e = answer.error().find<api::ApiError>();
      log::debug(kTarget, "couldn't ask which files the server has: {}",
                 e != nullptr ? api::error_to_string(*e) : answer.error().to_string());
      co_return std::unordered_set<std::string>{};
    }
    for (std::string& hash : *answer) known.insert(std::move(hash));
  }
  co_return known;
}

std::vector<std::vector<std::string>> known_hash_batches(const std::unordered_set<std::string>& candidates) {
  std::vector<std::string> all(candidates.begin(), candidates.end());
  std::sort(all.begin(), all.end());
  std::vector<std::vector<std::string>> batches;
  for (size_t start = 0; start < all.size(); start += kKnownHashBatch) {
    const size_t end = std::min(all.size(), start + kKnownHashBatch);
    batches.emplace_back(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start)),
                         std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
  }
  return batches;
}

void keep_scope(PairSync& sync, size_t index, const std::vector<PendingPath>& scope) {
  std::vector<PendingPath>& pending = sync.pairs[index].pending;
  pending.insert(pending.end(), scope.begin(), scope.end());
}

Error requeue_paths(PairSync& sync, size_t index, const std::vector<PendingPath>& scope) {
  keep_scope(sync, index, scope);
  return interrupted();
}

void drop_paths_under(RetryTable& retries, std::string_view pair_id, const std::vector<PendingPath>& scope) {
  if (scope.empty()) return;
  std::erase_if(retries, [&](const auto& item) {
    const auto& [key, retry] = item;
    if (retry.armed || key.first != pair_id) return false;
    return std::any_of(scope.begin(), scope.end(),
                       [&](const PendingPath& path) { return lies_in(key.second, path); });
  });
}

ServerSizes download_sizes(const std::vector<Action>& plan, const std::vector<model::RemoteRow>& rows) {
  ServerSizes sizes;
  for (const Action& action : plan) {
    if (const auto* download = std::get_if<Action::Download>(&action))
      sizes.try_emplace(download->item_id, 0);
  }
  if (sizes.empty()) return sizes;
  for (const model::RemoteRow& row : rows) {
    if (auto it = sizes.find(row.id); it != sizes.end()) it->second = row.size;
  }
  return sizes;
}

uint64_t delete_limit(bool allow_deletes, int64_t base_files, uint64_t guard_min) {
  if (allow_deletes) return std::numeric_limits<uint64_t>::max();
  const uint64_t half = base_files > 0 ? static_cast<uint64_t>(base_files) / 2 : 0;
  return std::max(half, guard_min);
}

uint64_t side_pair_cost(const PlanTotals& totals) {
  return saturating_add(totals.bytes, saturating_mul(totals.actions, kActionCost));
}

uint64_t remaining_cost(const std::optional<PassProgress>& progress) {
  if (!progress) return 0;
  const uint64_t actions_left = progress->total > progress->done ? progress->total - progress->done : 0;
  const uint64_t bytes_left =
      progress->total_bytes > progress->done_bytes ? progress->total_bytes - progress->done_bytes : 0;
  return saturating_add(saturating_mul(actions_left, kActionCost), bytes_left);
}

bool defer_side_pair(const PlanTotals& totals, const std::optional<PassProgress>& current) {
  const uint64_t own = side_pair_cost(totals);
  return own > kSidePairCostLimit && own > remaining_cost(current);
}

namespace {

// One pair's sync as it goes from step to step. The pair's runtime is looked up again after each
// wait: a command may change the list of pairs meanwhile.
struct SyncRun {
  PairSync& sync;  // holds the pair's index and its configuration when the sync began
  const std::shared_ptr<const ignore::IgnoreRules> rules;
  std::vector<PendingPath> scope;  // taken from the pair's queue; given back by whatever ends the sync
  bool full_compare = false;       // the scope is the whole pair

  PairRuntime& runtime() { return sync.pair_runtime(); }
};

// Takes the pair's queued paths as the sync's scope and disarms the retries inside it: this sync
// tries them now.
zunt::Status take_scope(SyncRun& run) {
  std::vector<PendingPath> taken = std::exchange(run.runtime().pending, {});
  Result<std::vector<PendingPath>> built = scope_from_pending(run.sync.db, run.sync.pair.id, taken);
  if (!built) {
    keep_scope(run.sync, run.sync.index, taken);  // a store fault must not lose the queued paths
    return std::unexpected(std::move(built.error()));
  }
  run.scope = std::move(*built);
  run.full_compare = run.scope.size() == 1 && run.scope[0] == whole_pair();
  for (auto& [key, retry] : run.sync.retries) {
    if (key.first != run.sync.pair.id) continue;
    if (std::any_of(run.scope.begin(), run.scope.end(),
                    [&](const PendingPath& p) { return lies_in(key.second, p); })) {
      retry.armed = false;
    }
  }
  return {};
}

// Where the move cycles left the sync.
struct AfterMoves {
  bool stop = false;  // a move failed: the scope waits for its retries
  // The last cycle's comparison when it found nothing to move: nothing changed since, so the final
  // comparison is this one with its hashes filled in, not a second look at the folder and the store.
  std::optional<LocalComparison> unmoved;
};

// Cheap comparisons without hashing, each cycle's moves run at once, until a cycle finds nothing to
// move (or kMaxMoveCycles have run). Moved targets join the scope.
asio::awaitable<Result<AfterMoves>> run_move_cycles(SyncRun& run) {
  PairSync& sync = run.sync;
  for (uint32_t cycle = 0; cycle < kMaxMoveCycles; ++cycle) {
    Result<LocalComparison> compared =
        co_await classify_local(sync, run.sync.pair, run.rules, run.scope, false);
    if (!compared) co_return std::unexpected(std::move(compared.error()));
    const LocalComparison& comparison = *compared;
    // Moves delete nothing, so no limit applies to them.
    const std::vector<Action> moves =
        planner::plan_moves(plan_input(run.runtime(), comparison, std::numeric_limits<uint64_t>::max()));
    if (moves.empty()) co_return AfterMoves{.unmoved = std::move(*compared)};

    bool move_failed = false;
    for (const Action& move : moves) {
      const std::string target = action_path(move);
      ActionOutcome outcome = co_await execute_action(sync, move, comparison);
      if (const auto* failed = std::get_if<ActionOutcome::Failed>(&outcome)) {
        if (is_interrupted(failed->error) || api::is_offline_or_signed_out(failed->error)) {
          co_return std::unexpected(failed->error);
        }
      }
      if (settle_move(sync, run.sync.pair.id, target, outcome)) move_failed = true;
      run.scope.push_back(PendingPath{.rel = target, .exact = false});
      if (sync.interrupt->load()) co_return std::unexpected(interrupted());
    }
    run.scope = scope_after_moves(std::move(run.scope));
    if (move_failed) {
      retry_scope_later(sync, run.sync.pair.id, run.scope);
      co_return AfterMoves{.stop = true};
    }
  }
  co_return AfterMoves{};
}

// The comparison the plan is made from, with hashes: the last move cycle's with its hashes filled
// in, or a new one.
asio::awaitable<Result<LocalComparison>> final_comparison(SyncRun& run,
                                                          std::optional<LocalComparison> unmoved) {
  if (!unmoved) co_return co_await classify_local(run.sync, run.sync.pair, run.rules, run.scope, true);
  zunt::Status hashed = co_await hash_comparison(run.sync, run.sync.pair, *unmoved);
  if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  co_return std::move(*unmoved);
}

// The files the comparison found busy are tried again later, each after its own wait when it has one.
void retry_busy(SyncRun& run, const LocalComparison& comparison) {
  for (const BusyItem& busy : comparison.busy) {
    std::optional<std::chrono::nanoseconds> delay;
    if (busy.delay) delay = *busy.delay;
    schedule_retry(run.sync, run.sync.pair.id, busy.rel, busy_text(busy.reason), delay);
  }
}

// The plan in transfer order, with the sizes and totals its progress is measured by.
struct SyncPlan {
  std::vector<Action> actions;
  ServerSizes server_sizes;
  PlanTotals totals;
};

SyncPlan make_plan(SyncRun& run, const LocalComparison& comparison) {
  std::vector<Action> plan = plan_with_limit(run.sync, run.runtime(), comparison);
  sort_by_transfer_order(plan, run.sync.config.order, comparison);
  ServerSizes server_sizes = download_sizes(plan, comparison.remote);
  const PlanTotals totals = plan_totals(plan, comparison, server_sizes);
  return SyncPlan{.actions = std::move(plan), .server_sizes = std::move(server_sizes), .totals = totals};
}

// A large side pair would hold up the pair whose transfers it runs between: it gives its scope
// back and waits for its own turn in the pass. True when it does.
bool defer_large_side_pair(SyncRun& run, const PlanTotals& totals) {
  PairSync& sync = run.sync;
  if (!sync.side_pair || !defer_side_pair(totals, main_pair_progress(sync))) return false;
  keep_scope(sync, run.sync.index, run.scope);
  sync.deferred = true;
  record_activity(sync, run.sync.pair.id, "", ActivityKind::Info, std::string(kLotsToSync));
  return true;
}

// Settles finished transfers, one take at a time, while any runs and `blocked` holds; false when
// a settled result ends the sync.
template <class Blocked>
asio::awaitable<bool> wait_while(ResultWait& wait, const SidePass& side_pass, const Blocked& blocked) {
  while (!wait.pool.jobs.empty() && blocked()) {
    const bool taken = co_await take_result(wait, side_pass);
    if (!taken) co_return false;
  }
  co_return true;
}

// Carries out the plan: inline on this task or as jobs on the pool. The problems the plan names
// come back, to be stored once every action has ended.
//
// The loop, in plan order (folder creations first, then the rest in transfer order):
//   a problem or the hold      collected; never carried out
//   before any other action    a waiting command ends the loop; a side pass may run
//   the first non-folder one   waits until no folder is still being created on the server
//   a transfer job             waits until the pool admits it, then runs on the pool
//   an outcome known at once   settled here
//   a job for the main task    waits for every running job, then runs here and is finished as a
//                              pooled job's result
//   an inline action           waits for every running job, unless it touches nothing a job
//                              uses, then runs here and is settled
// Every wait settles finished jobs as they come and may run a side pass. The first error ends the
// loop; the jobs still running are collected and recorded all the same, without side passes.
asio::awaitable<Result<std::vector<PlanProblem>>> run_actions(SyncRun& run, const LocalComparison& comparison,
                                                              const SyncPlan& planned) {
  PairSync& sync = run.sync;
  const config::PairConfig& pair = run.sync.pair;
  const std::vector<Action>& plan = planned.actions;
  const PlanTotals& totals = planned.totals;

  const uint64_t folder_creations =
      static_cast<uint64_t>(std::count_if(plan.begin(), plan.end(), is_folder_creation));
  if (folder_creations > 0) {
    publish_pass_progress(sync, plan_progress(pair.id, ProgressStage::Folders, folder_creations, totals.bytes,
                                              totals.uploads, totals.downloads));
  } else if (totals.actions > 0) {
    publish_pass_progress(sync, plan_progress(pair.id, ProgressStage::Transfers, totals.actions, totals.bytes,
                                              totals.uploads, totals.downloads));
  }
  bool folders_pending = folder_creations > 0;
  const std::vector<uint64_t> sizes = action_sizes(plan, comparison, planned.server_sizes);
  sync.known_hashes = co_await ask_known_hashes(sync, plan, comparison);

  TransferPool pool(sync.runtime->worker_executor());
  std::vector<PlanProblem> problems;
  const SidePass side_pass = [&sync]() { return sync.services.side_pass(sync); };
  const SidePass no_side_pass;
  ResultWait wait{.sync = sync, .plan = plan, .sizes = sizes, .comparison = comparison, .pool = pool};
  std::optional<Error>& first_error = wait.first_error;
  const auto folders_being_created = [&pool] { return !pool.creating_folders.empty(); };
  const auto any_job = [] { return true; };

  for (size_t i = 0; i < plan.size(); ++i) {
    const Action& action = plan[i];
    if (const auto* problem = std::get_if<Action::Problem>(&action)) {
      problems.push_back(PlanProblem{.rel = problem->rel, .reason = problem->reason});
      continue;
    }
    if (const auto* hold = std::get_if<Action::HoldDeletes>(&action)) {
      run.runtime().hold = Hold{HoldKind::Deletes, hold->count};
      record_activity(sync, pair.id, "", ActivityKind::Info,
                      fmt::format("Paused: {} files were deleted here. Delete them on the server too, or "
                                  "restore them?",
                                  hold->count));
      continue;
    }
    if (sync.interrupt->load()) {
      first_error = interrupted();
      break;
    }
    if (zunt::Status side = co_await sync.services.side_pass(sync); !side) {
      first_error = std::move(side.error());
      break;
    }
    if (folders_pending && !is_folder_creation(action)) {
      const bool waited = co_await wait_while(wait, side_pass, folders_being_created);
      if (!waited) break;
      folders_pending = false;
      publish_pass_progress(
          sync, plan_progress(pair.id, ProgressStage::Transfers, totals.actions - folder_creations,
                              totals.bytes, totals.uploads, totals.downloads));
    }

    PreparedAction prepared = prepare_transfer(sync, action, comparison);
    if (auto* job = std::get_if<PreparedAction::Job>(&prepared)) {
      const std::string rel = action_path(action);
      const auto not_admitted = [&pool, &job, &rel] { return transfer_must_wait(pool, *job->job, rel); };
      const bool waited = co_await wait_while(wait, side_pass, not_admitted);
      if (!waited) break;
      JobContext context{
          .api = sync.api, .blocking = &sync.runtime->blocking(), .place = {pair.local_path, rel}};
      spawn_transfer(pool, i, std::move(*job->job), std::move(context));
      continue;
    }
    ActionOutcome outcome;
    if (auto* ready = std::get_if<PreparedAction::Ready>(&prepared)) {
      outcome = std::move(ready->outcome);
    } else {
      // Not `a && co_await b` in one condition: GCC 12 destroys the awaitable of a co_await that a
      // short circuit skipped.
      if (!runs_beside_transfers(action)) {
        const bool waited = co_await wait_while(wait, side_pass, any_job);
        if (!waited) break;
        // It may wait on the server or the disk: the settled records don't wait with it.
        if (zunt::Status committed = commit_settle_batch(sync.db, sync.settle_batch); !committed) {
          first_error = std::move(committed.error());
          break;
        }
      } else {
        join_settle_batch(sync.db, sync.settle_batch);
      }
      if (std::holds_alternative<PreparedAction::InlineJob>(prepared)) {
        Result<ActionOutcome> done = co_await run_transfer_inline(sync, action, comparison);
        if (!done) {
          first_error = std::move(done.error());
          break;
        }
        outcome = std::move(*done);
      } else {
        outcome = co_await execute_action(sync, action, comparison);
      }
    }
    if (zunt::Status settled = on_action_failure(sync, pair.id, action, std::move(outcome), sizes[i]);
        !settled) {
      first_error = std::move(settled.error());
      break;
    }
    if (zunt::Status counted = settled_into_batch(sync.db, sync.settle_batch); !counted) {
      first_error = std::move(counted.error());
      break;
    }
  }

  while (!pool.jobs.empty()) {
    const SidePass& side = first_error ? no_side_pass : side_pass;
    (void)co_await take_result(wait, side);
  }
  // Every action has ended: the next plan reads what they recorded from the store as committed.
  if (zunt::Status committed = commit_settle_batch(sync.db, sync.settle_batch); !committed && !first_error) {
    first_error = std::move(committed.error());
  }
  sync.known_hashes.clear();
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return problems;
}

// A sync that carried out its plan: the plan's problems stored, the retries of the scope that
// settled dropped, leftover partial files removed, the user's one-time words spent.
zunt::Status finish_sync(SyncRun& run, const LocalComparison& comparison,
                         const std::vector<PlanProblem>& problems) {
  PairSync& sync = run.sync;
  if (zunt::Status written = write_problems(sync, run.sync.pair.id, run.scope, problems); !written)
    return written;
  drop_paths_under(sync.retries, run.sync.pair.id, run.scope);
  // Every transfer has ended: a partial file that no download can resume now is a leftover.
  drop_unneeded_parts(sync, run.scope, comparison.parts);
  run.runtime().allow_deletes = false;
  run.runtime().restore = false;
  run.runtime().restoring_folder = false;
  if (run.full_compare) {
    record_activity(sync, run.sync.pair.id, "", ActivityKind::Info, std::string(kComparedWholeFolder));
  }
  return {};
}

// The sync once its scope is taken: moves, the final comparison, the plan, its actions, the end.
// An error leaves the scope to the caller to give back.
asio::awaitable<zunt::Status> sync_scope(SyncRun& run) {
  Result<AfterMoves> moved = co_await run_move_cycles(run);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (moved->stop) co_return zunt::Status{};
  Result<LocalComparison> compared = co_await final_comparison(run, std::move(moved->unmoved));
  if (!compared) co_return std::unexpected(std::move(compared.error()));
  const LocalComparison& comparison = *compared;
  retry_busy(run, comparison);
  const SyncPlan planned = make_plan(run, comparison);
  if (defer_large_side_pair(run, planned.totals)) co_return zunt::Status{};
  Result<std::vector<PlanProblem>> problems = co_await run_actions(run, comparison, planned);
  if (!problems) co_return std::unexpected(std::move(problems.error()));
  co_return finish_sync(run, comparison, *problems);
}

// The pair sync for real: the pair's queued paths become its scope, and whatever ends the sync
// from there on gives the scope back (`end_with`).
class RealPairSyncer final : public PairSyncer {
 public:
  asio::awaitable<zunt::Status> sync(PairSync& context) override {
    SyncRun run{.sync = context, .rules = context.pair_runtime().ignore, .scope = {}};
    if (zunt::Status taken = take_scope(run); !taken) co_return taken;
    zunt::Status synced = co_await sync_scope(run);
    if (!synced) {
      co_return std::unexpected(end_with(context, context.index, run.scope, std::move(synced.error())));
    }
    co_return zunt::Status{};
  }
};

}  // namespace

std::shared_ptr<PairSyncer> new_pair_syncer() { return std::make_shared<RealPairSyncer>(); }

}  // namespace zunt::engine
