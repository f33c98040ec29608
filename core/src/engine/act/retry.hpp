// Failures and retries: the retry table says, for each (pair, rel) that failed or has to wait,
// when to try it again; failures become "error" activities; the outcome of each executed action is
// settled here. All of it runs on the main task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "engine/act/outcome.hpp"
#include "engine/engine.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {

struct PairSync;

using Clock = std::chrono::steady_clock;

// The retry state of one path.
struct Retry {
  Clock::time_point due;    // when the path is to be tried again
  Clock::time_point since;  // when the entry was made; never changed afterwards
  uint32_t attempts = 0;    // schedulings since the entry was made
  bool armed = true;        // scheduled since the last sync of its pair that had it in scope
};

using RetryKey = std::pair<std::string, std::string>;  // (pair id, rel)
struct RetryKeyHash {
  size_t operator()(const RetryKey& key) const;
};
using RetryTable = std::unordered_map<RetryKey, Retry, RetryKeyHash>;

// The back-off wait before the attempt that follows `attempts` earlier ones: `first` doubled per
// attempt (at most seven times), never more than `max`.
std::chrono::milliseconds backoff_wait(const RetryOptions& options, uint32_t attempts);

// Creates or updates the entry of (pair, rel) at `now`: one more attempt, armed, due after `delay`
// or, without one, after the back-off wait. True when a "Waiting" note is due: a back-off
// scheduling that is the entry's 1st, 5th, 10th, 15th, ...
bool schedule_retry_at(RetryTable& table, const RetryOptions& options, std::string_view pair,
                       std::string_view rel, std::optional<std::chrono::nanoseconds> delay,
                       Clock::time_point now);

// schedule_retry_at on the engine's table now, recording the note "Waiting: {reason}" when due.
void schedule_retry(PairSync& sync, std::string_view pair, std::string_view rel, std::string_view reason,
                    std::optional<std::chrono::nanoseconds> delay = std::nullopt);

// Records the failure as an "error" activity with its whole chain and schedules a retry: the short
// fixed wait when the error itself (not a cause under a context) carries
// ProblemReason::StillBeingWritten, the back-off otherwise.
void note_failure(PairSync& sync, std::string_view pair, std::string_view rel, const Error& error);

// Retries (pair, rel) as `outcome` asks: a failure is noted (note_failure), a problem is retried
// after the short fixed wait when the file is still being written, else after the back-off. False
// for Done, which asks for no retry.
bool retry_outcome(PairSync& sync, std::string_view pair, std::string_view rel, const ActionOutcome& outcome);

// Settles one executed action of a pair's sync: Done clears the path's retry; a problem or an
// ordinary failure is retried; a failure that is an interruption, offline or signed out is handed
// back unchanged, leaving everything as it was. Otherwise the action counts as finished in the
// pass progress (one item, `bytes` bytes) when that shows the pair.
[[nodiscard]] zunt::Status on_action_failure(PairSync& sync, std::string_view pair_id,
                                             const planner::Action& action, ActionOutcome outcome,
                                             uint64_t bytes);

}  // namespace zunt::engine
