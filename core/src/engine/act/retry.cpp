/*
 * Decides when a path that couldn't be synced is tried again, and what people are told about it.
 * An outcome enters through on_action_failure, which hands an offline or signed-out error or an
 * interruption back to its caller and otherwise passes the outcome to retry_outcome. From there
 * schedule_retry_at updates the path's entry in the retry table, keyed by pair and path. The
 * attempt count in that entry sets both the next wait and how often a note is written, until a
 * success erases it.
 */
#include "engine/act/retry.hpp"

#include <algorithm>
#include <functional>

#include "api/api.hpp"
#include "engine/overloaded.hpp"
#include "engine/report/activity.hpp"
#include "engine/report/progress.hpp"
#include "engine/sync/context.hpp"

namespace zunt::engine {

namespace {

// Doubling stops here: 5 s x 2^7 already passes the 600 s cap, and it keeps the shift far from
// overflow whatever the attempt count.
constexpr uint32_t kMaxDoublings = 7;

}  // namespace

size_t RetryKeyHash::operator()(const RetryKey& key) const {
  size_t h = std::hash<std::string>{}(key.first);
  // The first hash is shifted into the second before the XOR. A plain XOR would give 0 for each
  // key with two equal parts, and the same value for swapped parts.
  return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::chrono::milliseconds backoff_wait(const RetryOptions& options, uint32_t attempts) {
  // `attempts` counts the tries before this one. With a first wait of 5 s, 0 gives 5 s and 3 gives
  // 40 s; 7 gives 640 s, which a maximum of 600 s cuts down.
  auto wait = options.first * (int64_t{1} << std::min(attempts, kMaxDoublings));
  return std::min(wait, options.max);
}

bool schedule_retry_at(RetryTable& table, const RetryOptions& options, std::string_view pair,
                       std::string_view rel, std::optional<std::chrono::nanoseconds> delay,
                       Clock::time_point now) {
  // try_emplace leaves an existing entry alone, so `since` keeps the time of the first failure
  // while `due` is set anew below.
  auto [it, inserted] =
      table.try_emplace(RetryKey{std::string(pair), std::string(rel)}, Retry{.due = now, .since = now});
  Retry& retry = it->second;
  uint32_t n = retry.attempts;
  retry.attempts = n + 1;
  retry.armed = true;
  if (delay) {
    retry.due = now + std::chrono::duration_cast<Clock::duration>(*delay);
    // A fixed delay asks for no note, yet it has counted as an attempt, so a later retry without
    // one starts further up the backoff.
    return false;
  }
  retry.due = now + backoff_wait(options, n);
  // True on attempts 1, 5, 10, 15 and so on, so a path that keeps failing doesn't fill the
  // activity list.
  return n == 0 || (n + 1) % 5 == 0;
}

void schedule_retry(PairSync& sync, std::string_view pair, std::string_view rel, std::string_view reason,
                    std::optional<std::chrono::nanoseconds> delay) {
  if (schedule_retry_at(sync.retries, sync.options.retry, pair, rel, delay, Clock::now())) {
    record_activity(sync, pair, rel, ActivityKind::Info, "Waiting: " + std::string(reason));
  }
}

void note_failure(PairSync& sync, std::string_view pair, std::string_view rel, const Error& error) {
  std::string text = error.to_string();
  record_activity(sync, pair, rel, ActivityKind::Error, text);
  const ProblemReason* reason = error.payload<ProblemReason>();
  // A file still being written gets the same wait each time, so it isn't left for ever longer
  // while its writer finishes.
  if (reason != nullptr && *reason == ProblemReason::StillBeingWritten) {
    schedule_retry(sync, pair, rel, text, sync.options.retry.still_writing);
  } else {
    schedule_retry(sync, pair, rel, text);
  }
}

bool retry_outcome(PairSync& sync, std::string_view pair, std::string_view rel,
                   const ActionOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const ActionOutcome::Done&) { return false; },
                        [&](const ActionOutcome::Failed& failed) {
                          note_failure(sync, pair, rel, failed.error);
                          return true;
                        },
                        [&](const ActionOutcome::Problem& problem) {
                          if (problem.reason == ProblemReason::StillBeingWritten) {
                            schedule_retry(sync, pair, rel, problem.text(), sync.options.retry.still_writing);
                          } else {
                            schedule_retry(sync, pair, rel, problem.text());
                          }
                          return true;
                        },
                    },
                    as_variant(outcome));
}

zunt::Status on_action_failure(PairSync& sync, std::string_view pair_id, const planner::Action& action,
                               ActionOutcome outcome, uint64_t bytes) {
  std::string path = action_path(action);
  if (auto* failed = std::get_if<ActionOutcome::Failed>(&outcome)) {
    // Returns before the retry table and the progress are touched: these conditions aren't about
    // this one path, so it gets no failure note and no longer wait.
    if (zunt::is_interrupted(failed->error) || api::is_offline_or_signed_out(failed->error)) {
      return std::unexpected(std::move(failed->error));
    }
  }
  // Despite the function's name, Done arrives here too: retry_outcome returns false for it, and
  // the path's entry is erased, so a later failure starts again from the first wait.
  if (!retry_outcome(sync, pair_id, path, outcome)) sync.retries.erase(RetryKey{std::string(pair_id), path});
  if (sync.pass_progress_tx) progress_add_totals(*sync.pass_progress_tx, pair_id, 1, bytes);
  sync.services.progress_status_due();
  return {};
}

}  // namespace zunt::engine
