/*
 * Checks when a failed path is tried again and what is told about it meanwhile. The first two
 * tests work on the bare schedule with made-up times, so nothing sleeps. The rest run on a rig,
 * where a failure or an action's outcome goes in and the retry table, the activity list and the
 * pass progress are read back. Retry entries are keyed by pair and path, and their attempt count
 * drives both the growing wait and the choice of calls that write a note.
 */
#include "engine/act/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "engine/sync_fixture.hpp"

namespace zunt::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryTest, AttemptsToDueTimesAndNotes) {
  // An empty delay asks for the back-off wait; a given one is used as it is. want_note is the
  // expected return value, which tells the caller whether to write a note.
  struct Call {
    std::optional<milliseconds> delay;
    milliseconds want_wait;
    bool want_note;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  // The wait before the cap is 5 s times 2 to the number of earlier attempts: the eighth call
  // would give 5 * 128 = 640 s and is cut to 600 s. In the second case the two short waits count
  // as attempts, so the third call gets 5 * 4 = 20 s and the note comes on the fifth.
  const Case kCases[] = {
      {"back-off doubles from 5 s to the 600 s cap; notes on the 1st, 5th and 10th call",
       {{{}, 5s, true},
        {{}, 10s, false},
        {{}, 20s, false},
        {{}, 40s, false},
        {{}, 80s, true},
        {{}, 160s, false},
        {{}, 320s, false},
        {{}, 600s, false},
        {{}, 600s, false},
        {{}, 600s, true},
        {{}, 600s, false},
        {{}, 600s, false}}},
      {"a file still being written waits 1.15 s, counts an attempt and writes no note",
       {{1150ms, 1150ms, false},
        {1150ms, 1150ms, false},
        {{}, 20s, false},
        {{}, 40s, false},
        {{}, 80s, true}}},
  };
  const RetryOptions options;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RetryTable table;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      // Moving the clock before each call separates the two times: due is counted from the latest
      // call, while since stays at the first one, start + 1s.
      now += 1s;
      EXPECT_EQ(c.calls[i].want_note, schedule_retry_at(table, options, "p1", "a", c.calls[i].delay, now));
      const Retry& r = table.at(RetryKey{"p1", "a"});
      EXPECT_EQ(c.calls[i].want_wait, r.due - now);
      EXPECT_EQ(start + 1s, r.since);
      EXPECT_EQ(i + 1, r.attempts);
      EXPECT_TRUE(r.armed);
    }
  }
}

// Here the cap is 120 times the first wait, as with the 5 s and 600 s above, so it is reached at
// the same step: 5 ms * 128 = 640 ms becomes 600 ms.
TEST(RetryTest, ShrunkDurationsKeepTheSchedule) {
  const RetryOptions options{.first = 5ms, .max = 600ms, .still_writing = 1ms};
  const milliseconds kWant[] = {5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms};
  for (uint32_t n = 0; n < std::size(kWant); ++n) EXPECT_EQ(kWant[n], backoff_wait(options, n)) << n;
  // A huge attempt count must still give the cap; doubling without a bound would overflow long
  // before this.
  EXPECT_EQ(600s, backoff_wait(RetryOptions{}, UINT32_MAX));
}

// Activities as "kind:text", newest first.
std::string activities(const SyncRig& rig) {
  // Each entry comes out as kind:pair:rel:text, joined by " | ", in the order the rig's list holds
  // them. An empty list gives an empty string, which the cases below use for "nothing written".
  std::string out;
  for (const Activity& a : rig.activity) {
    out +=
        (out.empty() ? "" : " | ") + std::string(to_word(a.kind)) + ":" + a.pair + ":" + a.rel + ":" + a.text;
  }
  return out;
}

class RetryEngineTest : public SyncFixture {
 protected:
  // A rig over pair "p1", whose sync settles the actions.
  SyncRig& start_p1() { return start({pair("p1", dir_ / "p1")}); }
};

// The kind decides, never the text: a failure that is itself a file still being written waits the
// short time; one under a context, or one that only reads the same, backs off.
TEST_F(RetryEngineTest, OnlyAFailureThatIsItselfAFileStillBeingWrittenWaitsTheShortTime) {
  SyncRig& rig = start_p1();
  const Error busy = Error::with(ProblemReason::StillBeingWritten, "still being written");
  note_failure(rig.sync(), "p1", "a", busy);
  note_failure(rig.sync(), "p1", "b", busy.context("hashing 'b'"));
  note_failure(rig.sync(), "p1", "c", Error("still being written"));
  // The error is recorded before its waiting note, so the note stands first in this newest-first
  // text. Path "a" has the error alone, since the short wait writes no note.
  EXPECT_EQ(
      "info:p1:c:Waiting: still being written | error:p1:c:still being written | "
      "info:p1:b:Waiting: hashing 'b': still being written | error:p1:b:hashing 'b': still being written | "
      "error:p1:a:still being written",
      activities(rig));
  const Retry& a = rig.retries.at(RetryKey{"p1", "a"});
  const Retry& b = rig.retries.at(RetryKey{"p1", "b"});
  const Retry& c = rig.retries.at(RetryKey{"p1", "c"});
  // On a first attempt since is the time of the failure itself, so due minus since is exactly the
  // wait.
  EXPECT_EQ(1150ms, a.due - a.since);
  EXPECT_EQ(5s, b.due - b.since);
  EXPECT_EQ(5s, c.due - c.since);
}

// Three results are possible: a finished action drops its path's entry, a problem or ordinary
// failure schedules a retry, and an interruption, a lost connection or a 401 is returned to the
// caller with the entry untouched. The last group concerns more than one path, so it must not cost
// that path an attempt.
TEST_F(RetryEngineTest, SettlesActionOutcomes) {
  using Action = planner::Action;
  struct Case {
    const char* name;
    Action action;
    ActionOutcome outcome;
    bool seeded;  // the path has a retry entry from an earlier attempt
    bool want_error;
    const char* want_activity;
    std::optional<milliseconds> want_wait;  // a new entry for the action's path and its wait
  };
  const Case kCases[] = {
      {"done clears the path's retry",
       Action::Upload{.rel = "a"},
       ActionOutcome::Done{},
       true,
       false,
       "",
       {}},
      {"a move's path is its target",
       Action::MoveLocal{.from = "old", .to = "a"},
       ActionOutcome::Done{},
       true,
       false,
       "",
       {}},
      {"done without an entry", Action::Upload{.rel = "a"}, ActionOutcome::Done{}, false, false, "", {}},
      {"a problem backs off with a note", Action::Download{.rel = "a", .item_id = "i"},
       ActionOutcome::Problem{ProblemReason::DeletedMeanwhile}, false, false,
       "info:p1:a:Waiting: deleted on the server meanwhile", 5s},
      {"a file still being written", Action::Upload{.rel = "a"},
       ActionOutcome::Problem{ProblemReason::StillBeingWritten}, false, false, "", 1150ms},
      {"an ordinary failure", Action::MoveRemote{.item_id = "i", .from = "old", .to = "a"},
       ActionOutcome::Failed{api::http_error({.status = 500, .message = "boom"}).context("renaming 'a'")},
       false, false, "info:p1:a:Waiting: renaming 'a': boom | error:p1:a:renaming 'a': boom", 5s},
      {"the hold's path is the pair", Action::HoldDeletes{.count = 3}, ActionOutcome::Failed{Error("x")},
       false, false, "info:p1::Waiting: x | error:p1::x", 5s},
      {"interrupted goes back up",
       Action::Upload{.rel = "a"},
       ActionOutcome::Failed{interrupted().context("uploading")},
       true,
       true,
       "",
       {}},
      {"offline goes back up",
       Action::Upload{.rel = "a"},
       ActionOutcome::Failed{api::network_error("refused").context("uploading")},
       true,
       true,
       "",
       {}},
      {"signed out goes back up",
       Action::Upload{.rel = "a"},
       ActionOutcome::Failed{api::http_error({.status = 401, .message = "no"})},
       true,
       true,
       "",
       {}},
  };
  SyncRig& rig = start_p1();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one rig, so activity, retries and progress are reset each time; a leftover
    // entry would raise the attempt count and change the expected wait.
    rig.activity.clear();
    rig.retries.clear();
    rig.pass_progress_tx->send(PassProgress{.pair = "p1", .total = 5});
    // A move is keyed by its target and a delete hold by the empty path, as the case names say;
    // seeding under this key tests that settling looks in the same place.
    const RetryKey key{"p1", action_path(c.action)};
    if (c.seeded) (void)schedule_retry_at(rig.retries, rig.options.retry, "p1", key.second, 1s, Clock::now());
    // A copy taken before the call, to prove below that a returned error did not shift the due
    // time.
    const RetryTable before = rig.retries;

    zunt::Status settled = on_action_failure(rig.sync(), "p1", c.action, c.outcome, 40);
    EXPECT_EQ(c.want_error, !settled.has_value());
    EXPECT_EQ(c.want_activity, activities(rig));
    // Only an error handed back leaves the pass progress alone.
    const uint64_t counted = c.want_error ? 0 : 1;
    EXPECT_EQ(counted, rig.pass_progress_tx->get()->done);
    // The 40 bytes passed in count as done even when the action failed and will be retried, so the
    // pass can still reach its total.
    EXPECT_EQ(counted * 40, rig.pass_progress_tx->get()->done_bytes);
    if (c.want_error) {
      EXPECT_EQ(before.at(key).due, rig.retries.at(key).due);
      EXPECT_EQ(1u, rig.retries.at(key).attempts);
    } else if (c.want_wait) {
      const Retry& r = rig.retries.at(key);
      EXPECT_EQ(*c.want_wait, r.due - r.since);
      EXPECT_EQ(1u, r.attempts);
    } else {
      // Covers both the seeded entry that had to be removed and the case with none, where nothing
      // may be created.
      EXPECT_FALSE(rig.retries.contains(key));
    }
  }

  // Settling another pair's action changes nothing in the progress this pair shows.
  rig.pass_progress_tx->send(PassProgress{.pair = "p2", .total = 5});
  ASSERT_TRUE(on_action_failure(rig.sync(), "p1", Action::Upload{.rel = "a"}, ActionOutcome::Done{}, 40));
  EXPECT_EQ(0u, rig.pass_progress_tx->get()->done);
}

}  // namespace
}  // namespace zunt::engine
