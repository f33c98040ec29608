// The transfer pool of one pair sync: which planned actions become transfer jobs, when a job may
// start (at most 32 jobs, 32 MiB of sized jobs, 2 upload sessions, no folder created under one
// still being created, no two jobs on one partial file), and the jobs' tasks on the worker threads.
//
// Private to the engine module. Used on the main task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "engine/transfer/jobs.hpp"
#include "planner/planner.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

struct PairSync;

inline constexpr size_t kMaxJobs = 32;
inline constexpr uint64_t kMaxBytesInFlight = 32ull << 20;
inline constexpr size_t kMaxSessionUploads = 2;
// Downloads up to this size run on the pool; larger ones run alone on the main task.
inline constexpr uint64_t kMaxDownloadJobSize = 16ull << 20;

struct TransferPool {
  explicit TransferPool(rt::Executor workers) : jobs(std::move(workers)) {}

  // One task per running job; a task that throws or is cancelled yields the error
  // "a transfer stopped unexpectedly: ...".
  rt::JoinSet<JobResult> jobs;
  std::unordered_map<size_t, std::string> creating_folders;  // action index -> rel
  std::unordered_set<size_t> session_uploads;                // action indexes
  std::unordered_map<size_t, uint64_t> sized_jobs;           // simple uploads and downloads above 0 bytes
  uint64_t bytes_in_flight = 0;                              // the sum of `sized_jobs`
  // Action index -> the rel whose partial file a running download or comparison writes: a
  // comparison's file of "a" and the partial file of a sibling "a.compare" have the same name.
  std::unordered_map<size_t, std::string> part_owners;
};

// Turns an action of the plan into a job for the pool, a job for the main task (run_transfer_inline),
// an action for the main task (execute_action) or an outcome known at once.
PreparedAction prepare_transfer(PairSync& sync, const planner::Action& action,
                                const LocalComparison& comparison);

// Carries out a transfer action on the calling task, with no other job of the sync running: the job
// the pool would run (an upload through a session, a download showing its bytes as they come) is
// awaited here and finished through the same code as a pooled job's result. An error only for what
// must end the pair's sync, as for a pooled job.
asio::awaitable<Result<ActionOutcome>> run_transfer_inline(PairSync& sync, const planner::Action& action,
                                                           const LocalComparison& comparison);

// True while `job` (for the action's `rel`) may not start yet.
bool transfer_must_wait(const TransferPool& pool, const TransferJob& job, std::string_view rel);

// Registers the job under its action index and starts its task on the pool.
void spawn_transfer(TransferPool& pool, size_t index, TransferJob job, JobContext context);

// Removes a finished job's index from the pool's books.
void forget_transfer(TransferPool& pool, size_t index);

// Runs a side pass (other pairs synced in between); empty where none may run.
using SidePass = std::function<asio::awaitable<zunt::Status>()>;

// Takes one finished job from the pool, and with it every other job finished by then, finishes
// their outcomes on the main task (recording them, storing and completing a session, running the
// upload inline after all) and settles their actions. The store writes of outcomes that need no
// further request (uploads, folders, problems) commit together. With `side_pass` given, a wait
// that reaches the time the pass gives for the next side pass (`PassServices::side_pass_due`) runs
// a side pass first. Success at once for an empty
// pool; an error only for what must end the pair's sync (a job task that stopped, a store error
// while storing a session or committing, and what settling hands back), given once every taken job
// is settled.
asio::awaitable<zunt::Status> next_transfer_result(const std::vector<planner::Action>& plan,
                                                   const std::vector<uint64_t>& sizes, PairSync& sync,
                                                   TransferPool& pool, const LocalComparison& comparison,
                                                   SidePass side_pass);

}  // namespace zunt::engine
