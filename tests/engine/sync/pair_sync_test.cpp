// The sync of one pair against the test server: scopes, move cycles, the plan's actions through the
// pool, what an ended sync keeps, known contents, problems and the side-pair deferral; and the
// sync's pure helpers.
#include "engine/sync/pair_sync.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "engine/sync_fixture.hpp"
#include "support/fake_content.hpp"

namespace zunt::engine {
namespace {

using model::PendingPath;
using planner::Action;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kGiB = 1ull << 30;

// ---- the pure helpers ----

TEST(PairSyncHelpers, DeleteLimit) {
  struct Case {
    bool allow;
    int64_t base_files;
    uint64_t limit;
  };
  // The limit is half the files in the base, but at least the given minimum of 20: 39 / 2 = 19 is
  // raised to 20, 40 gives exactly 20 and 100 gives 50. With permission the limit is the largest
  // value, so no count can exceed it.
  const Case cases[] = {
      {false, 39, 20}, {false, 40, 20}, {false, 100, 50}, {false, 0, 20}, {true, 100, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit, delete_limit(c.allow, c.base_files, 20)) << c.base_files << " allow " << c.allow;
  }
}

TEST(PairSyncHelpers, SidePairDeferral) {
  const uint64_t edge = 2 * kGiB - 262'144;  // with its one action exactly 2 GiB
  // The totals come before the done counts in the argument list, for actions as well as for bytes.
  auto progress = [](uint64_t total, uint64_t done, uint64_t total_bytes, uint64_t done_bytes) {
    return std::optional<PassProgress>(PassProgress{
        .pair = "main", .done = done, .total = total, .done_bytes = done_bytes, .total_bytes = total_bytes});
  };
  struct Case {
    std::string name;
    PlanTotals totals;
    std::optional<PassProgress> current;
    bool deferred;
  };
  // An action costs 262,144 bytes on top of its content, so 8,192 actions alone make 2 GiB and
  // 8,193 are over it. Above 2 GiB a side pair is deferred only if its cost is greater than what
  // the current pair has left: 1 action and 1 GiB is less and defers it, 10 actions and 3 GiB is
  // more and does not. Done counts beyond the total must floor at 0, since wrapping would make the
  // remainder look huge. In the saturating row both costs reach the maximum, and a tie does not
  // defer.
  const std::vector<Case> cases = {
      {"exactly 2 GiB", {.actions = 1, .bytes = edge}, std::nullopt, false},
      {"one byte more, nothing left", {.actions = 1, .bytes = edge + 1}, std::nullopt, true},
      {"one byte more, less left",
       {.actions = 1, .bytes = edge + 1},
       progress(10, 9, 3 * kGiB, 2 * kGiB),
       true},
      {"one byte more, more left", {.actions = 1, .bytes = edge + 1}, progress(10, 0, 3 * kGiB, 0), false},
      {"done beyond total floors at 0", {.actions = 1, .bytes = edge + 1}, progress(1, 5, 1, 9), true},
      {"actions alone", {.actions = 8193, .bytes = 0}, std::nullopt, true},
      {"saturating",
       {.actions = UINT64_MAX, .bytes = UINT64_MAX},
       progress(UINT64_MAX, 0, UINT64_MAX, 0),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.deferred, defer_side_pair(c.totals, c.current)) << c.name;
  EXPECT_EQ(2 * kGiB, side_pair_cost({.actions = 1, .bytes = edge}));
  EXPECT_EQ(UINT64_MAX, remaining_cost(progress(UINT64_MAX, 0, UINT64_MAX, 0)));
}

TEST(PairSyncHelpers, KnownCandidatesAndTheirBatches) {
  LocalComparison comparison;
  auto local = [&](std::string rel, uint64_t size, std::optional<std::string> hash) {
    comparison.local.push_back(
        model::LocalEntry{.rel = std::move(rel), .hash = std::move(hash), .size = size});
    // Indexed again after each entry, because the candidates are found by looking up the plan's
    // paths through the index.
    index_comparison(comparison);
  };
  local("big", 65'536, "h-big");
  local("twin", 70'000, "h-big");  // the same content counts once
  local("small", 65'535, "h-small");
  local("unhashed", 1 << 20, std::nullopt);
  local("dl", 1 << 20, "h-dl");
  // Only "big" and "twin" qualify, and they share a hash. "small" is one byte under 65,536,
  // "unhashed" has no hash to ask about, "missing" has no local entry, and "dl" is a download.
  const std::vector<Action> plan = {
      Action::Upload{.rel = "big"},     Action::Upload{.rel = "twin"},
      Action::Upload{.rel = "small"},   Action::Upload{.rel = "unhashed"},
      Action::Upload{.rel = "missing"}, Action::Download{.rel = "dl", .item_id = "i"}};
  EXPECT_EQ(std::unordered_set<std::string>{"h-big"}, collect_known_candidates(plan, comparison));

  std::unordered_set<std::string> many;
  for (int i = 0; i < 12'000; ++i) many.insert(fmt::format("{:064x}", i));
  // 12,000 hashes split into 5,000 + 5,000 + 2,000. The sizes add up to the input and the union
  // below equals it, so no hash is lost or sent twice.
  std::vector<std::vector<std::string>> batches = known_hash_batches(many);
  ASSERT_EQ(3u, batches.size());
  EXPECT_EQ(5'000u, batches[0].size());
  EXPECT_EQ(5'000u, batches[1].size());
  EXPECT_EQ(2'000u, batches[2].size());
  std::unordered_set<std::string> again;
  for (const auto& batch : batches) again.insert(batch.begin(), batch.end());
  EXPECT_EQ(many, again);
  // Without candidates there is no batch at all, not one empty batch.
  EXPECT_THAT(known_hash_batches({}), IsEmpty());
}

// Holds what these tests share: a server with the folder "/p", a local folder, and shortcuts to
// run one pair's sync and look at its traces. The usual order is to write files, call
// start_listed, then sync; changes made on the server later need a feed before the next sync can
// see them.
class PairSyncTest : public SyncFixture {
 protected:
  void SetUp() override {
    // The base class goes first, because the server and the scratch folder used below are its
    // work.
    SyncFixture::SetUp();
    test::install_content_route(server_);
    server_.add_folder("/p");
    local_ = folder("local");
  }

  // Opens the rig over pair "p" (and `more`) and lists the server folders.
  SyncRig& start_listed(std::vector<config::PairConfig> more = {}) {
    // Pair "p" always has index 0 and the additional pairs follow from 1, which is why the table
    // tests add one to their row number.
    std::vector<config::PairConfig> pairs = {pair("p", local_)};
    pairs.insert(pairs.end(), more.begin(), more.end());
    SyncRig& rig = start_online(std::move(pairs));
    // The view must be read before the first sync, which compares the local folder with the view
    // instead of listing the server itself.
    zunt::Status listed = block_on(rig.read_view());
    EXPECT_TRUE(listed) << listed.error().to_string();
    return rig;
  }

  // Syncs the pair at `index` as a pass would once the pair's folders are found ready.
  zunt::Status sync(SyncRig& rig, size_t index = 0) { return block_on(rig.sync_pair(index)); }

  // Reads the server's changes into the view.
  void feed(SyncRig& rig) { ASSERT_TRUE(block_on(rig.read_view())); }

  void write(const std::string& rel, const std::string& content) { write_file(local_ / rel, content); }

  bool has_base(SyncRig& rig, const std::string& rel) {
    // A failed read is reported as a test failure and then counts as no row, so the caller never
    // reads through an error.
    Result<std::optional<model::BaseRow>> row = state::base_row(rig.db, "p", rel);
    EXPECT_TRUE(row);
    return row && *row;
  }

  // Where in the journal the first and last request of a kind came.
  std::vector<size_t> positions(std::function<bool(const test::RecordedRequest&)> match) {
    // Positions count all requests since the journal was last cleared, so the results of two calls
    // can be compared to see which kind came first.
    std::vector<size_t> at;
    const std::vector<test::RecordedRequest> journal = server_.journal();
    for (size_t i = 0; i < journal.size(); ++i) {
      if (match(journal[i])) at.push_back(i);
    }
    return at;
  }
  size_t count(std::string_view method, std::string_view path) {
    return server_.requests(method, path).size();
  }

  static bool has_note(SyncRig& rig, std::string_view text) {
    return std::any_of(rig.activity.begin(), rig.activity.end(),
                       [&](const Activity& a) { return a.text == text; });
  }

  std::filesystem::path local_;
};

TEST_F(PairSyncTest, AWholeComparisonBringsBothSidesInStepFoldersFirst) {
  write("d/e/x.txt", "made here, deep");
  write("y.txt", "made here");
  server_.put_file("/p/s/z.txt", "made on the server");
  SyncRig& rig = start_listed();
  // A disarmed retry in the scope that nothing schedules again goes; another pair's stays.
  rig.retries[{"p", "gone.txt"}] = Retry{.attempts = 1};
  rig.retries[{"q", "gone.txt"}] = Retry{.attempts = 1};
  // Both flags are permissions for one sync; the checks at the end show that a finished sync uses
  // them up.
  rig.pairs[0].allow_deletes = true;
  rig.pairs[0].restore = true;
  // Drops the requests of the listing, so that the positions below come from the sync alone.
  server_.clear_journal();

  zunt::Status synced = sync(rig);
  ASSERT_TRUE(synced) << synced.error().to_string();

  EXPECT_EQ("made here, deep", server_.find("/p/d/e/x.txt")->content);
  EXPECT_EQ("made here", server_.find("/p/y.txt")->content);
  EXPECT_EQ("made on the server", read_file(local_ / "s/z.txt"));
  for (const char* rel : {"d", "d/e", "d/e/x.txt", "y.txt", "s", "s/z.txt"})
    EXPECT_TRUE(has_base(rig, rel)) << rel;
  // No upload starts before every folder the plan creates on the server exists.
  std::vector<size_t> folders = positions([](const auto& r) { return r.path == "/api/v1/files/mkdir"; });
  std::vector<size_t> uploads =
      positions([](const auto& r) { return r.path.starts_with("/api/v1/uploads"); });
  // Two folders are created on the server, "d" and "d/e". The folder "s" is there already and has
  // to be made only on the local side.
  ASSERT_EQ(2u, folders.size());
  ASSERT_FALSE(uploads.empty());
  EXPECT_LT(folders.back(), uploads.front());

  EXPECT_THAT(rig.pairs[0].pending, IsEmpty());
  EXPECT_FALSE(rig.pairs[0].hold);
  EXPECT_TRUE(has_note(rig, "Compared the whole folder"));
  EXPECT_FALSE(rig.retries.contains({"p", "gone.txt"}));
  EXPECT_TRUE(rig.retries.contains({"q", "gone.txt"}));
  EXPECT_FALSE(rig.pairs[0].allow_deletes);
  EXPECT_FALSE(rig.pairs[0].restore);
  // The server's answers about known contents belong to one plan and must not reach the next sync.
  EXPECT_TRUE(rig.known_hashes.empty());
  // The last pass progress is the plan's transfers, all of them finished.
  std::optional<PassProgress> progress = rig.pass_progress_tx->get();
  ASSERT_TRUE(progress);
  EXPECT_EQ(ProgressStage::Transfers, progress->stage);
  EXPECT_EQ(progress->total, progress->done);
}

// Settled transfers and items found the same on both sides share commits, and every one of them is
// committed by the time the sync ends: another connection to the store (the next run, a crash
// after this point) finds them all.
TEST_F(PairSyncTest, EverythingSettledIsCommittedWhenTheSyncEnds) {
  // 40 files go through uploads and 40 are found equal on both sides, so the two ways to settle a
  // file mix in the same commits and the base must end with 80 rows.
  for (int i = 0; i < 40; ++i) write(fmt::format("up{:02}.txt", i), fmt::format("up {}", i));
  for (int i = 0; i < 40; ++i) {
    write(fmt::format("same{:02}.txt", i), "same");
    server_.put_file(fmt::format("/p/same{:02}.txt", i), "same");
  }
  SyncRig& rig = start_listed();
  ASSERT_TRUE(sync(rig));

  // A second connection sees only what is committed; reading through the rig's own connection
  // would also show rows of an open transaction and prove nothing.
  Result<state::StateDb> other = state::open_state_db(dir_ / "state" / "state.db");
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(80, state::count_base_files(*other, "p"));
  EXPECT_FALSE(rig.settle_batch.open);
}

TEST_F(PairSyncTest, OnlyAScopeOfTheWholePairEndsWithTheWholeFolderNote) {
  write("a.txt", "a");
  SyncRig& rig = start_listed();
  // Uses up the scope the pair starts with, so that each row below runs with exactly the paths it
  // queues.
  ASSERT_TRUE(sync(rig));
  struct Case {
    std::vector<PendingPath> pending;
    bool note;
  };
  const Case cases[] = {
      {{{"", false}}, true},
      {{{"a.txt", true}, {"", false}, {"a.txt", false}}, true},  // normalised to the marker alone
      {{{"a.txt", true}}, false},
      {{{"a.txt", false}}, false},
  };
  for (const Case& c : cases) {
    // Cleared for each row, since a note left from an earlier row would pass for a new one.
    rig.activity.clear();
    rig.pairs[0].pending = c.pending;
    ASSERT_TRUE(sync(rig));
    EXPECT_EQ(c.note, has_note(rig, "Compared the whole folder")) << c.pending.size();
    EXPECT_THAT(rig.pairs[0].pending, IsEmpty());
  }
}

// Pairs "m0", "m1", ... each with one file synced; returns the rig.
TEST_F(PairSyncTest, AMoveThatFailsStopsTheSyncUntilItsThirdAttempt) {
  enum class End { Ok, Offline, Interrupted };
  struct Case {
    std::string name;
    test::Fault fault;  // on the server rename; no status and no drop: none
    uint32_t earlier_attempts;
    bool interrupt_on_move;
    End end;
    bool planned;                      // other.txt went up
    std::vector<PendingPath> pending;  // after the sync
  };
  // A first failed move ends the sync without an error and without a plan: the scope leaves the
  // queue and waits as a retry. With two earlier attempts this is the third, and the rest is
  // planned in spite of the failure, so other.txt goes up. Being offline or interrupted returns an
  // error and keeps the whole scope queued. In the last row the move itself went through, so its
  // new path is queued as well.
  const std::vector<Case> cases = {
      {"first failure",
       {.status = 500, .body = R"({"error":{"code":"x","message":"boom"}})"},
       0,
       false,
       End::Ok,
       false,
       {}},
      {"third failure",
       {.status = 500, .body = R"({"error":{"code":"x","message":"boom"}})"},
       2,
       false,
       End::Ok,
       true,
       {}},
      {"offline", {.drop = true}, 0, false, End::Offline, false, {{"", false}}},
      {"interrupted after the move", {}, 0, true, End::Interrupted, false, {{"", false}, {"f1.txt", false}}},
  };
  std::vector<config::PairConfig> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    server_.add_folder("/" + id);
    write_file(folder(id) / "f0.txt", "moved here");
    pairs.push_back(pair(id, dir_ / id));
  }
  SyncRig& rig = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    const size_t i = c + 1;
    const std::string id = rig.pairs[i].config.id;
    const std::filesystem::path root = rig.pairs[i].config.local_path;
    // This sync gives f0.txt a base row. Without one the rename below would look like a new file
    // and not like a move.
    ASSERT_TRUE(sync(rig, i));
    std::filesystem::rename(root / "f0.txt", root / "f1.txt");
    // Has nothing to do with the move: it reaches the server only if the sync gets as far as
    // carrying out its plan.
    write_file(root / "other.txt", "new here");
    rig.pairs[i].pending = {whole_pair()};
    // Attempts are counted under the new path of the move, the same key that is checked at the end
    // of the loop.
    if (k.earlier_attempts > 0) rig.retries[{id, "f1.txt"}] = Retry{.attempts = k.earlier_attempts};
    if (k.fault.status || k.fault.drop) server_.fault("POST", "/api/v1/files/rename", k.fault);
    if (k.interrupt_on_move) {
      // The flag is raised while the rename request is being handled, so the server still carries
      // out the move and the sync notices the interruption afterwards.
      server_.watch([flag = rig.interrupt](test::FakeServer&, const test::RecordedRequest& r) {
        if (r.path == "/api/v1/files/rename") flag->store(true);
      });
    }
    // Taken before the sync, so that the due time of the retry can be checked against a lower
    // bound without knowing when the failure happened.
    const auto before = std::chrono::steady_clock::now();

    zunt::Status synced = sync(rig, i);
    // Fault, handler and flag are reset before the checks, because all rows share one server and
    // one rig and the next sync must start without them.
    server_.clear_faults();
    server_.watch({});
    rig.interrupt->store(false);

    switch (k.end) {
      case End::Ok:
        EXPECT_TRUE(synced) << synced.error().to_string();
        break;
      case End::Offline:
        ASSERT_FALSE(synced);
        EXPECT_TRUE(api::is_offline_or_signed_out(synced.error()));
        break;
      case End::Interrupted:
        ASSERT_FALSE(synced);
        EXPECT_TRUE(is_interrupted(synced.error()));
        break;
    }
    EXPECT_EQ(k.planned, server_.find("/" + id + "/other.txt").has_value());
    EXPECT_EQ(k.pending, rig.pairs[i].pending);
    if (k.end == End::Ok && !k.planned) {
      // The whole scope comes back through its retry, no sooner than the first back-off.
      ASSERT_TRUE(rig.retries.contains({id, ""}));
      // The retry of the whole pair is stored under the empty path. It has to be armed, or nothing
      // would bring the scope back, as the queue is empty by now.
      const Retry& retry = rig.retries.at({id, ""});
      EXPECT_TRUE(retry.armed);
      EXPECT_GE(retry.due, before + rig.options.retry.first);
      EXPECT_EQ(1u, rig.retries.at({id, "f1.txt"}).attempts);
    }
  }
}

TEST_F(PairSyncTest, MoveCyclesStopAtTheTenthAndTheScopeIsPlannedAsItStands) {
  write("f0.txt", "keeps moving");
  SyncRig& rig = start_listed();
  ASSERT_TRUE(sync(rig));
  std::filesystem::rename(local_ / "f0.txt", local_ / "f1.txt");
  // Each rename on the server renames the local file once more, so every cycle finds a move.
  std::atomic<int> next{2};
  // The first request moves f0 to f1 on the server while the local file goes from f1 to f2; the
  // tenth moves f9 to f10 while the local file goes to f11. The counter is atomic because the
  // handler does not run on the thread of the test.
  server_.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
    if (r.path != "/api/v1/files/rename") return;
    const int n = next++;
    std::filesystem::rename(local_ / fmt::format("f{}.txt", n - 1), local_ / fmt::format("f{}.txt", n));
  });
  rig.pairs[0].pending = {whole_pair()};
  server_.clear_journal();

  zunt::Status synced = sync(rig);
  // The handler refers to local variables of this test and so must be gone before they are; the
  // server, a member of the fixture, lives longer.
  server_.watch({});
  ASSERT_TRUE(synced) << synced.error().to_string();
  // The limit of ten keeps a file that is renamed again and again from holding the sync forever.
  // What is left, f10 on the server and f11 here, is settled by an ordinary upload and deletion.
  EXPECT_EQ(10u, count("POST", "/api/v1/files/rename"));
  // The final plan took the file as it then stood: sent under its last name, the old one deleted.
  std::vector<std::string> files;
  for (const test::Node& n : server_.nodes())
    if (!n.dir) files.push_back(n.path);
  EXPECT_THAT(files, ElementsAre("/p/f11.txt"));
  EXPECT_EQ("keeps moving", server_.find("/p/f11.txt")->content);
}

TEST_F(PairSyncTest, DeletionsBeyondTheLimitAreHeldWhileTheRestOfThePlanRuns) {
  for (int i = 0; i < 5; ++i) write(fmt::format("f{}.txt", i), "file");
  SyncRig& rig = start_listed();
  rig.options.guard_min = 2;  // 5 files in the base: at most max(5 / 2, 2) = 2 deletions
  ASSERT_TRUE(sync(rig));
  // 3 deletions against a limit of 2, so one too many.
  for (int i = 0; i < 3; ++i) std::filesystem::remove(local_ / fmt::format("f{}.txt", i));
  write("new.txt", "new here");
  server_.put_file("/p/srv.txt", "new there");
  // The sync plans from the view, so srv.txt has to be read into it before it can be downloaded.
  feed(rig);
  rig.pairs[0].pending = {whole_pair()};

  ASSERT_TRUE(sync(rig));
  // The hold counts all 3 deletions, and none of them is carried out: the limit does not let the
  // first 2 through.
  EXPECT_EQ((Hold{HoldKind::Deletes, 3}), rig.pairs[0].hold);
  EXPECT_TRUE(
      has_note(rig, "Paused: 3 files were deleted here. Delete them on the server too, or restore them?"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_.find(fmt::format("/p/f{}.txt", i))) << i;
  EXPECT_TRUE(server_.find("/p/new.txt"));
  EXPECT_EQ("new there", read_file(local_ / "srv.txt"));

  // The user allows them: the next sync deletes and the permission is used up.
  rig.pairs[0].hold.reset();
  rig.pairs[0].allow_deletes = true;
  // The scope is queued again because the sync before finished and emptied the queue, even though
  // it held the deletions back.
  rig.pairs[0].pending = {whole_pair()};
  ASSERT_TRUE(sync(rig));
  EXPECT_FALSE(rig.pairs[0].hold);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server_.find(fmt::format("/p/f{}.txt", i))) << i;
  EXPECT_FALSE(rig.pairs[0].allow_deletes);
}

TEST_F(PairSyncTest, DeletionsAboveTheGuardMinimumButWithinHalfTheBaseGoAhead) {
  for (int i = 0; i < 8; ++i) write(fmt::format("f{}.txt", i), "file");
  SyncRig& rig = start_listed();
  rig.options.guard_min = 1;  // 8 files in the base: at most max(8 / 2, 1) = 4 deletions
  ASSERT_TRUE(sync(rig));
  // 4 deletions are over the minimum of 1 and exactly at the limit of 4, so this also shows that
  // the limit itself is still allowed.
  for (int i = 0; i < 4; ++i) std::filesystem::remove(local_ / fmt::format("f{}.txt", i));
  rig.pairs[0].pending = {whole_pair()};

  ASSERT_TRUE(sync(rig));
  EXPECT_FALSE(rig.pairs[0].hold);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i >= 4, server_.find(fmt::format("/p/f{}.txt", i)).has_value()) << i;
}

TEST_F(PairSyncTest, ASyncEndedByACommandOrTheServerKeepsItsScopeAndRecordsItsRunningJobs) {
  enum class End { Interrupted, OfflineOrSignedOut };
  struct Case {
    std::string name;
    test::Fault fault;  // on the session start; none without status or drop
    bool interrupt_on_upload;
    End end;
  };
  // Three ways to end a sync while uploads are starting: the interrupt flag, a dropped connection
  // and a refused sign-in. The last two are checked by the same test on the error, as both concern
  // the whole server and not one file.
  const std::vector<Case> cases = {
      {"interrupted", {}, true, End::Interrupted},
      {"offline", {.drop = true}, false, End::OfflineOrSignedOut},
      {"signed out",
       {.status = 401, .body = R"({"error":{"code":"unauthorized","message":"sign in"}})"},
       false,
       End::OfflineOrSignedOut},
  };
  std::vector<config::PairConfig> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "e" + std::to_string(i);
    server_.add_folder("/" + id);
    // Several files, so that other jobs may be running or waiting when the first one meets the end
    // of the sync.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(folder(id) / name, name);
    pairs.push_back(pair(id, dir_ / id));
  }
  SyncRig& rig = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    const size_t i = c + 1;
    const std::string id = rig.pairs[i].config.id;
    if (k.fault.status || k.fault.drop) server_.fault("POST", "/api/v1/uploads", k.fault);
    if (k.interrupt_on_upload) {
      // The flag goes up as an upload session is requested, so the sync is interrupted with a job
      // already running and not before it began.
      server_.watch([flag = rig.interrupt](test::FakeServer&, const test::RecordedRequest& r) {
        if (r.path == "/api/v1/uploads") flag->store(true);
      });
    }
    rig.activity.clear();

    zunt::Status synced = sync(rig, i);
    server_.clear_faults();
    server_.watch({});
    rig.interrupt->store(false);

    ASSERT_FALSE(synced);
    if (k.end == End::Interrupted) {
      EXPECT_TRUE(is_interrupted(synced.error())) << synced.error().to_string();
    } else {
      EXPECT_TRUE(api::is_offline_or_signed_out(synced.error())) << synced.error().to_string();
    }
    // The scope stays whole rather than shrinking to the files that are missing, so the next sync
    // compares everything again.
    EXPECT_EQ(std::vector<PendingPath>{whole_pair()}, rig.pairs[i].pending);
    EXPECT_FALSE(has_note(rig, "Compared the whole folder"));
    // Every job that ran was recorded: a file on the server has its base row.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      Result<std::optional<model::BaseRow>> row = state::base_row(rig.db, id, name);
      ASSERT_TRUE(row);
      // Holds in both directions: a file that reached the server has its row, and one that did not
      // has none. How many got through depends on timing, so no number is expected.
      EXPECT_EQ(server_.find("/" + id + "/" + name).has_value(), row->has_value()) << name;
    }
  }
}

// Any other error that ends a sync (here the store fails as the plan's problems are written) keeps
// its queued paths too: they go with the next sync instead of waiting for a retry or a whole
// comparison.
TEST_F(PairSyncTest, ASyncEndedByAnErrorKeepsItsQueuedPaths) {
  SyncRig& rig = start_listed();
  ASSERT_TRUE(sync(rig));
  write("b.txt", "made here");
  // Queues just this one path, so that the check on the queue below can't be met by a whole
  // comparison.
  rig.pairs[0].pending = {{"b.txt", true}};

  state::fail_table(rig.db, "problems");
  zunt::Status synced = sync(rig);
  // The fault is lifted before the checks and the second sync, which use the same store.
  state::clear_faults(rig.db);
  ASSERT_FALSE(synced);
  EXPECT_NE(nullptr, synced.error().find<state::SqliteError>()) << synced.error().to_string();
  EXPECT_EQ((std::vector<PendingPath>{{"b.txt", true}}), rig.pairs[0].pending);

  // Nothing is queued by hand here; b.txt goes up only because the failed sync kept its path.
  ASSERT_TRUE(sync(rig));
  EXPECT_THAT(rig.pairs[0].pending, IsEmpty());
  EXPECT_TRUE(server_.find("/p/b.txt").has_value());
  EXPECT_TRUE(has_base(rig, "b.txt"));
}

TEST_F(PairSyncTest, TheServerIsAskedOnlyAboutLargeUploadsAndCopiesWhatItHolds) {
  struct Case {
    bool known_fails;
    size_t copies;
  };
  // If the question about known contents fails, the sync still succeeds: it makes no copy and
  // uploads the content instead.
  const Case cases[] = {{false, 1}, {true, 0}};
  std::vector<config::PairConfig> pairs;
  // 65,536 bytes is the smallest size worth a question. The two contents lie on either side of it,
  // and the server holds both, so only the size can keep the small one out.
  const std::string big(65'536, 'b');
  const std::string small(65'535, 's');
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "k" + std::to_string(i);
    server_.add_folder("/" + id);
    write_file(folder(id) / "big.bin", big);
    write_file(folder(id) / "small.bin", small);
    pairs.push_back(pair(id, dir_ / id));
  }
  server_.add_known_content(big);
  server_.add_known_content(small);
  SyncRig& rig = start_listed(pairs);
  rig.quick_transfers = true;
  // At 1 MiB a part is larger than either file, so no upload here is split.
  rig.part_size = 1 << 20;
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    const size_t i = c + 1;
    const std::string id = rig.pairs[i].config.id;
    server_.clear_journal();
    if (cases[c].known_fails) server_.fault("POST", "/api/v1/uploads/known", {.status = 500, .body = "{}"});

    zunt::Status synced = sync(rig, i);
    server_.clear_faults();
    ASSERT_TRUE(synced) << synced.error().to_string();
    std::vector<test::RecordedRequest> asked = server_.requests("POST", "/api/v1/uploads/known");
    ASSERT_EQ(1u, asked.size());
    // A single hash is asked about, that of the big file, even though the small one would have
    // been found too.
    EXPECT_EQ(nlohmann::json::parse(asked[0].body)["hashes"], nlohmann::json::array({test::sha256_hex(big)}));
    EXPECT_EQ(cases[c].copies, count("POST", "/api/v1/uploads/copy"));
    EXPECT_EQ(big, server_.find("/" + id + "/big.bin")->content);
    EXPECT_EQ(small, server_.find("/" + id + "/small.bin")->content);
    EXPECT_TRUE(rig.known_hashes.empty());
  }
}

TEST_F(PairSyncTest, KnownHashesAreAskedInBatchesAndAFailedBatchDropsTheAnswers) {
  SyncRig& rig = start_listed();
  rig.quick_transfers = true;
  LocalComparison comparison;
  std::vector<Action> plan;
  for (int i = 0; i < 12'000; ++i) {
    const std::string rel = fmt::format("f{}", i);
    std::string hash = fmt::format("{:064x}", i);
    // Two of the made-up hashes are replaced by those of contents the server really holds; the
    // other 11,998 get no match.
    if (i == 7) hash = test::sha256_hex("held one");
    if (i == 11'000) hash = test::sha256_hex("held two");
    comparison.local.push_back(model::LocalEntry{.rel = rel, .hash = hash, .size = 65'536});
    plan.push_back(Action::Upload{.rel = rel});
  }
  index_comparison(comparison);
  server_.add_known_content("held one");
  server_.add_known_content("held two");
  struct Case {
    int failing_request;  // 0: none
    size_t requests;
    std::unordered_set<std::string> known;
  };
  // In the second row the request after the first fails: the third batch is not sent, and a match
  // the first batch may have brought is dropped too, so the result is empty.
  const Case cases[] = {
      {0, 3, {test::sha256_hex("held one"), test::sha256_hex("held two")}},
      {2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_request);
    server_.clear_journal();
    int seen = 0;
    server_.watch([&](test::FakeServer& s, const test::RecordedRequest& r) {
      // The counter reaches 1 with the first request, so a failing_request of 0 matches none. The
      // fault is set while the request is being handled and counts for one answer only.
      if (r.path == "/api/v1/uploads/known" && ++seen == c.failing_request) {
        s.fault("POST", "/api/v1/uploads/known", {.status = 503, .body = "{}", .times = 1});
      }
    });
    std::unordered_set<std::string> known = *block_on(ask_known_hashes(rig.sync(), plan, comparison));
    // The handler refers to the counter of this round of the loop, so it is removed before the
    // round ends.
    server_.watch({});
    EXPECT_EQ(c.known, known);
    std::vector<test::RecordedRequest> asked = server_.requests("POST", "/api/v1/uploads/known");
    ASSERT_EQ(c.requests, asked.size());
    const size_t sizes[] = {5'000, 5'000, 2'000};
    for (size_t r = 0; r < asked.size(); ++r) {
      EXPECT_EQ(sizes[r], nlohmann::json::parse(asked[r].body)["hashes"].size()) << r;
    }
  }
}

TEST_F(PairSyncTest, ProblemsOfTheScopeReplaceTheStoredOnes) {
  server_.put_file("/p/a/bad?.txt", "a name this computer can't hold");
  SyncRig& rig = start_listed();
  ASSERT_TRUE(sync(rig));
  struct Case {
    std::vector<PendingPath> scope;
    std::vector<std::string> rels;  // the pair's problems afterwards
  };
  // Each sync drops the stored problems inside its scope and writes those its plan finds. Scope
  // "a" removes a/old but not b/keep, the single file leaves a/old alone because it lies outside,
  // and the whole pair removes both. The bad name is found again each time and so stays in all
  // three lists.
  const Case cases[] = {
      {{{"a", false}}, {"a/bad?.txt", "b/keep"}},
      {{{"a/bad?.txt", true}}, {"a/bad?.txt", "a/old", "b/keep"}},
      {{{"", false}}, {"a/bad?.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope[0].rel);
    // Put back for each row, since the sync of the row before has removed some of them.
    for (const char* rel : {"a/old", "a/bad?.txt", "b/keep"})
      ASSERT_TRUE(state::put_problem(rig.db, "p", rel, "stale", 1));
    rig.pairs[0].pending = c.scope;
    ASSERT_TRUE(sync(rig));
    Result<std::vector<model::ProblemRow>> rows = state::list_problems(rig.db);
    ASSERT_TRUE(rows);
    std::vector<std::string> rels;
    for (const model::ProblemRow& row : *rows) {
      rels.push_back(row.rel);
      if (row.rel == "a/bad?.txt") {
        // The path alone could be a leftover; a new reason shows that the row was really written
        // again.
        EXPECT_NE("stale", row.reason);
      }
    }
    EXPECT_EQ(c.rels, rels);
  }
}

TEST_F(PairSyncTest, ALargeSidePairWaitsForItsOwnTurnOnce) {
  server_.add_folder("/big");
  SyncRig& rig = start_listed({pair("big", folder("big"))});
  model::Entry huge{.id = "huge",
                    .name = "huge.bin",
                    .path = "/big/huge.bin",
                    .size = 3 * kGiB,
                    .mtime = 1,
                    .etag = "e1",
                    .hash = std::string(64, 'a')};
  // The row goes straight into the stored view, while the server has no such file. At 3 GiB it
  // puts the pair over the 2 GiB limit without any content having to exist.
  ASSERT_TRUE(state::put_remote(rig.db, huge));
  // The same pair synced in its own turn would not be deferred; the rule is only for a pair
  // running beside another. No progress of a current pair is published, so nothing is left to
  // outweigh the cost.
  rig.side_pair = "big";
  server_.clear_journal();
  // The second round shows that a pair deferred twice is still listed only once for its own turn.
  for (int round = 0; round < 2; ++round) {
    rig.pairs[1].pending = {whole_pair()};
    ASSERT_TRUE(block_on(rig.sync_pair(1)));
    // A deferral is a success that did no work, so the scope must stay queued for the pair's own
    // turn.
    EXPECT_EQ(std::vector<PendingPath>{whole_pair()}, rig.pairs[1].pending);
  }
  EXPECT_EQ(std::vector<std::string>{"big"}, rig.again_pairs);
  EXPECT_TRUE(has_note(rig, "Lots to sync here: it starts once the folder syncing now is done"));
  EXPECT_FALSE(has_note(rig, "Compared the whole folder"));
  // Neither round sent a request: the decision is made from the plan alone, before a transfer
  // starts.
  EXPECT_THAT(server_.journal(), IsEmpty());
  rig.side_pair.reset();
}

}  // namespace
}  // namespace zunt::engine
