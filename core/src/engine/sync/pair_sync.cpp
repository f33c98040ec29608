// The sync of one pair, once the pass has found its folders in place, as a list of steps that each
// may end it: the scope, the move cycles, the final comparison and plan, a large side pair deferred,
// the plan's actions (inline and through the transfer pool), and the end.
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

// ---- The action loop ----

// The state the action loop's steps share. The settle batch they write into is the sync's
// (`PairSync::settle_batch`): a side pair's sync run during a wait commits into it too.
struct ActionLoop {
  PairSync& sync;
  const LocalComparison& comparison;
  const std::vector<Action>& plan;
  const PlanTotals& totals;
  std::vector<uint64_t> sizes;  // each action's bytes, as its progress counts them
  TransferPool pool;
  SidePass side_pass;                 // syncs other pairs while the loop waits on its jobs
  uint64_t folder_creations = 0;      // in the plan
  bool folders_pending = false;       // a folder may still be being created on the server
  std::vector<PlanProblem> problems;  // the plan's, stored once every action has ended
  std::optional<Error> first_error;   // what ended the loop; a later error is dropped

  PairRuntime& runtime() { return sync.pair_runtime(); }
};

const auto any_job = [] { return true; };

// Ends the loop with `error`, unless an earlier one ended it already. False, for `return`.
bool stop(ActionLoop& loop, Error error) {
  if (!loop.first_error) loop.first_error = std::move(error);
  return false;
}

// The wait of every step: settles finished jobs, one take at a time, while any runs and `blocked`
// holds. A take may run a side pass until an error has ended the loop; after one, the wait goes on
// without. False once the loop has ended.
template <class Blocked>
asio::awaitable<bool> wait_while(ActionLoop& loop, const Blocked& blocked) {
  while (!loop.pool.jobs.empty() && blocked()) {
    SidePass side_pass = loop.first_error ? SidePass{} : loop.side_pass;
    zunt::Status taken = co_await next_transfer_result(loop.plan, loop.sizes, loop.sync, loop.pool,
                                                       loop.comparison, std::move(side_pass));
    if (!taken) stop(loop, std::move(taken.error()));
  }
  co_return !loop.first_error;
}

void publish_stage(ActionLoop& loop, ProgressStage stage, uint64_t actions) {
  const PlanTotals& t = loop.totals;
  publish_pass_progress(loop.sync,
                        plan_progress(loop.sync.pair.id, stage, actions, t.bytes, t.uploads, t.downloads));
}

// The progress of the first stage (the folders, or else the transfers), and the contents the
// server already holds, which uploads may copy there instead of sending.
asio::awaitable<void> start_loop(ActionLoop& loop, const ServerSizes& server_sizes) {
  loop.folder_creations =
      static_cast<uint64_t>(std::count_if(loop.plan.begin(), loop.plan.end(), is_folder_creation));
  if (loop.folder_creations > 0) {
    publish_stage(loop, ProgressStage::Folders, loop.folder_creations);
  } else if (loop.totals.actions > 0) {
    publish_stage(loop, ProgressStage::Transfers, loop.totals.actions);
  }
  loop.folders_pending = loop.folder_creations > 0;
  loop.sizes = action_sizes(loop.plan, loop.comparison, server_sizes);
  loop.sync.known_hashes = co_await ask_known_hashes(loop.sync, loop.plan, loop.comparison);
}

// A problem is collected and the hold put on the pair; neither is carried out. True for them.
bool set_aside(ActionLoop& loop, const Action& action) {
  return std::visit(
      Overloaded{
          [&](const Action::Problem& problem) {
            loop.problems.push_back(PlanProblem{.rel = problem.rel, .reason = problem.reason});
            return true;
          },
          [&](const Action::HoldDeletes& hold) {
            loop.runtime().hold = Hold{HoldKind::Deletes, hold.count};
            record_activity(
                loop.sync, loop.sync.pair.id, "", ActivityKind::Info,
                fmt::format("Paused: {} files were deleted here. Delete them on the server too, or "
                            "restore them?",
                            hold.count));
            return true;
          },
          [](const OneOf<Action::MoveLocal, Action::MoveRemote, Action::CreateRemoteFolder,
                         Action::CreateLocalFolder, Action::Upload, Action::Download, Action::Adopt,
                         Action::Compare, Action::ConflictCopy, Action::DeleteRemote, Action::TrashLocal,
                         Action::Forget> auto&) { return false; },
      },
      as_variant(action));
}

// Before an action is carried out: a waiting command ends the loop, and a side pass may run.
asio::awaitable<bool> before_action(ActionLoop& loop) {
  if (loop.sync.interrupt->load()) co_return stop(loop, interrupted());
  zunt::Status side = co_await loop.sync.services.side_pass(loop.sync);
  if (!side) co_return stop(loop, std::move(side.error()));
  co_return true;
}

// The first action that creates no folder waits until no folder is still being created on the
// server; the progress goes on to the transfers.
asio::awaitable<bool> after_folders(ActionLoop& loop, const Action& action) {
  if (!loop.folders_pending || is_folder_creation(action)) co_return true;
  const auto folders_being_created = [&pool = loop.pool] { return !pool.creating_folders.empty(); };
  const bool waited = co_await wait_while(loop, folders_being_created);
  if (!waited) co_return false;
  loop.folders_pending = false;
  publish_stage(loop, ProgressStage::Transfers, loop.totals.actions - loop.folder_creations);
  co_return true;
}

// The outcome of action `i` settled: retried or forgotten, counted into the progress, and its
// store writes counted into the settle batch.
bool settle(ActionLoop& loop, size_t i, ActionOutcome outcome) {
  zunt::Status settled =
      on_action_failure(loop.sync, loop.sync.pair.id, loop.plan[i], std::move(outcome), loop.sizes[i]);
  if (!settled) return stop(loop, std::move(settled.error()));
  zunt::Status counted = settled_into_batch(loop.sync.db, loop.sync.settle_batch);
  if (!counted) return stop(loop, std::move(counted.error()));
  return true;
}

// A job for the pool waits until the pool admits it, then starts there.
asio::awaitable<bool> start_job(ActionLoop& loop, size_t i, TransferJob job) {
  const std::string rel = action_path(loop.plan[i]);
  const auto not_admitted = [&pool = loop.pool, &job, &rel] { return transfer_must_wait(pool, job, rel); };
  const bool waited = co_await wait_while(loop, not_admitted);
  if (!waited) co_return false;
  PairSync& sync = loop.sync;
  JobContext context{
      .api = sync.api, .blocking = &sync.runtime->blocking(), .place = {sync.pair.local_path, rel}};
  spawn_transfer(loop.pool, i, std::move(job), std::move(context));
  co_return true;
}

// Before an action runs on this task: it waits for every running job, unless it touches nothing a
// job uses, and the settle batch commits, as the action may wait on the server or the disk; an
// action that runs beside the jobs joins the batch instead.
asio::awaitable<bool> make_room_here(ActionLoop& loop, const Action& action) {
  if (runs_beside_transfers(action)) {
    join_settle_batch(loop.sync.db, loop.sync.settle_batch);
    co_return true;
  }
  const bool waited = co_await wait_while(loop, any_job);
  if (!waited) co_return false;
  zunt::Status committed = commit_settle_batch(loop.sync.db, loop.sync.settle_batch);
  if (!committed) co_return stop(loop, std::move(committed.error()));
  co_return true;
}

// A transfer job for this task runs here, and is finished as a pooled job's result.
asio::awaitable<bool> run_job_here(ActionLoop& loop, size_t i) {
  const bool room = co_await make_room_here(loop, loop.plan[i]);
  if (!room) co_return false;
  Result<ActionOutcome> done = co_await run_transfer_inline(loop.sync, loop.plan[i], loop.comparison);
  if (!done) co_return stop(loop, std::move(done.error()));
  co_return settle(loop, i, std::move(*done));
}

// An action that is no transfer runs here.
asio::awaitable<bool> run_here(ActionLoop& loop, size_t i) {
  const bool room = co_await make_room_here(loop, loop.plan[i]);
  if (!room) co_return false;
  ActionOutcome outcome = co_await execute_action(loop.sync, loop.plan[i], loop.comparison);
  co_return settle(loop, i, std::move(outcome));
}

asio::awaitable<bool> at_once(bool went_on) { co_return went_on; }

// Action `i` carried out as prepare_transfer prepared it.
asio::awaitable<bool> carry_out(ActionLoop& loop, size_t i) {
  PreparedAction prepared = prepare_transfer(loop.sync, loop.plan[i], loop.comparison);
  auto step = Overloaded{
      [&](PreparedAction::Job& job) { return start_job(loop, i, std::move(*job.job)); },
      [&](PreparedAction::Ready& ready) { return at_once(settle(loop, i, std::move(ready.outcome))); },
      [&](PreparedAction::InlineJob&) { return run_job_here(loop, i); },
      [&](PreparedAction::Inline&) { return run_here(loop, i); },
  };
  co_return co_await std::visit(step, as_variant(prepared));
}

// The jobs still running are collected and recorded, even after an error; then the settle batch
// commits, so that the next plan reads what every action recorded.
asio::awaitable<Result<std::vector<PlanProblem>>> end_loop(ActionLoop& loop) {
  (void)co_await wait_while(loop, any_job);
  zunt::Status committed = commit_settle_batch(loop.sync.db, loop.sync.settle_batch);
  if (!committed) stop(loop, std::move(committed.error()));
  loop.sync.known_hashes.clear();
  if (loop.first_error) co_return std::unexpected(std::move(*loop.first_error));
  co_return std::move(loop.problems);
}

// Carries out the plan: inline on this task or as jobs on the pool. The problems the plan names
// come back, to be stored once every action has ended.
//
// The loop goes through the plan in its order (folder creations first, then the rest in transfer
// order), each action through these steps; a step that fails ends the loop:
//   set_aside        a problem or the hold: collected, never carried out
//   before_action    a waiting command ends the loop; a side pass may run
//   after_folders    the first action that creates no folder waits until no folder is still being
//                    created on the server
//   carry_out        by what prepare_transfer made of the action:
//     Job              start_job: waits until the pool admits the job, which then runs there
//     Ready            settle: the outcome is known at once
//     InlineJob        run_job_here: waits for every running job and commits the settle batch
//                      (make_room_here), runs the job here and finishes it as a pooled job's result
//     Inline           run_here: as InlineJob, but an action that touches nothing a job uses joins
//                      the settle batch without waiting; execute_action carries it out
//   settle           the outcome retried or forgotten, counted into the progress and the batch
// Then end_loop: the jobs still running are collected, and the settle batch commits.
// Every wait is wait_while: it settles finished jobs as they come (the pool commits the batch when
// it grows old) and may run a side pass, until an error has ended the loop.
asio::awaitable<Result<std::vector<PlanProblem>>> run_actions(SyncRun& run, const LocalComparison& comparison,
                                                              const SyncPlan& planned) {
  PairSync& sync = run.sync;
  ActionLoop loop{.sync = sync,
                  .comparison = comparison,
                  .plan = planned.actions,
                  .totals = planned.totals,
                  .sizes = {},
                  .pool = TransferPool(sync.runtime->worker_executor()),
                  .side_pass = [&sync]() { return sync.services.side_pass(sync); }};
  co_await start_loop(loop, planned.server_sizes);
  for (size_t i = 0; i < loop.plan.size(); ++i) {
    if (set_aside(loop, loop.plan[i])) continue;
    const bool ready = co_await before_action(loop);
    if (!ready) break;
    const bool waited = co_await after_folders(loop, loop.plan[i]);
    if (!waited) break;
    const bool went_on = co_await carry_out(loop, i);
    if (!went_on) break;
  }
  co_return co_await end_loop(loop);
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
