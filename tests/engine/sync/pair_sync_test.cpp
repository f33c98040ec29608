// The sync of one pair against the test server: roots and holds, scopes, move cycles, the plan's
// actions through the pool, what an ended sync keeps, known contents, problems and the side-pair
// deferral; and the sync's pure helpers.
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
#include "engine/loop/server_view.hpp"
#include "engine/view_fixture.hpp"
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
  const Case cases[] = {
      {false, 39, 20}, {false, 40, 20}, {false, 100, 50}, {false, 0, 20}, {true, 100, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit, delete_limit(c.allow, c.base_files, 20)) << c.base_files << " allow " << c.allow;
  }
}

TEST(PairSyncHelpers, SidePairDeferral) {
  const uint64_t edge = 2 * kGiB - 262'144;  // with its one action exactly 2 GiB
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
    comparison.local_index[rel] = comparison.local.size();
    comparison.local.push_back(
        model::LocalEntry{.rel = std::move(rel), .hash = std::move(hash), .size = size});
  };
  local("big", 65'536, "h-big");
  local("twin", 70'000, "h-big");  // the same content counts once
  local("small", 65'535, "h-small");
  local("unhashed", 1 << 20, std::nullopt);
  local("dl", 1 << 20, "h-dl");
  const std::vector<Action> plan = {
      Action::Upload{.rel = "big"},     Action::Upload{.rel = "twin"},
      Action::Upload{.rel = "small"},   Action::Upload{.rel = "unhashed"},
      Action::Upload{.rel = "missing"}, Action::Download{.rel = "dl", .item_id = "i"}};
  EXPECT_EQ(std::unordered_set<std::string>{"h-big"}, collect_known_candidates(plan, comparison));

  std::unordered_set<std::string> many;
  for (int i = 0; i < 12'000; ++i) many.insert(fmt::format("{:064x}", i));
  std::vector<std::vector<std::string>> batches = known_hash_batches(many);
  ASSERT_EQ(3u, batches.size());
  EXPECT_EQ(5'000u, batches[0].size());
  EXPECT_EQ(5'000u, batches[1].size());
  EXPECT_EQ(2'000u, batches[2].size());
  std::unordered_set<std::string> again;
  for (const auto& batch : batches) again.insert(batch.begin(), batch.end());
  EXPECT_EQ(many, again);
  EXPECT_THAT(known_hash_batches({}), IsEmpty());
}

class PairSyncTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    test::install_content_route(server_);
    server_.add_folder("/p");
    local_ = folder("local");
  }

  // Starts the engine over pair "p" and lists its server folder.
  Engine& start_listed(std::vector<config::PairConfig> more = {}) {
    std::vector<config::PairConfig> pairs = {pair("p", local_)};
    pairs.insert(pairs.end(), more.begin(), more.end());
    Engine& engine = start_online(std::move(pairs));
    engine.online = true;
    for (size_t i = 0; i < engine.pairs.size(); ++i) {
      zunt::Status listed = block_on(list_remote_folder(engine, i));
      EXPECT_TRUE(listed) << listed.error().to_string();
    }
    return engine;
  }

  // Syncs the pair at `index` as a pass would.
  zunt::Status sync(Engine& engine, size_t index = 0) {
    engine.current_pair = engine.pairs[index].config.id;
    engine.pair_started = std::chrono::steady_clock::now();
    zunt::Status result = block_on(sync_pair(engine, index));
    engine.current_pair.reset();
    return result;
  }

  // Reads the server's changes into the view.
  void feed(Engine& engine) { ASSERT_TRUE(block_on(read_change_feed(engine))); }

  void write(const std::string& rel, const std::string& content) { write_file(local_ / rel, content); }

  bool has_base(Engine& engine, const std::string& rel) {
    Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, "p", rel);
    EXPECT_TRUE(row);
    return row && *row;
  }

  // Where in the journal the first and last request of a kind came.
  std::vector<size_t> positions(std::function<bool(const test::RecordedRequest&)> match) {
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

  static bool has_note(Engine& engine, std::string_view text) {
    return std::any_of(engine.activity.begin(), engine.activity.end(),
                       [&](const Activity& a) { return a.text == text; });
  }

  std::filesystem::path local_;
};

TEST_F(PairSyncTest, AWholeComparisonBringsBothSidesInStepFoldersFirst) {
  write("d/e/x.txt", "made here, deep");
  write("y.txt", "made here");
  server_.put_file("/p/s/z.txt", "made on the server");
  Engine& engine = start_listed();
  // A disarmed retry in the scope that nothing schedules again goes; another pair's stays.
  engine.retries[{"p", "gone.txt"}] = Retry{.attempts = 1};
  engine.retries[{"q", "gone.txt"}] = Retry{.attempts = 1};
  engine.pairs[0].allow_deletes = true;
  engine.pairs[0].restore = true;
  server_.clear_journal();

  zunt::Status synced = sync(engine);
  ASSERT_TRUE(synced) << synced.error().to_string();

  EXPECT_EQ("made here, deep", server_.find("/p/d/e/x.txt")->content);
  EXPECT_EQ("made here", server_.find("/p/y.txt")->content);
  EXPECT_EQ("made on the server", read_file(local_ / "s/z.txt"));
  for (const char* rel : {"d", "d/e", "d/e/x.txt", "y.txt", "s", "s/z.txt"})
    EXPECT_TRUE(has_base(engine, rel)) << rel;
  // No upload starts before every folder the plan creates on the server exists.
  std::vector<size_t> folders = positions([](const auto& r) { return r.path == "/api/v1/files/mkdir"; });
  std::vector<size_t> uploads =
      positions([](const auto& r) { return r.path.starts_with("/api/v1/uploads"); });
  ASSERT_EQ(2u, folders.size());
  ASSERT_FALSE(uploads.empty());
  EXPECT_LT(folders.back(), uploads.front());

  EXPECT_THAT(engine.pairs[0].pending, IsEmpty());
  EXPECT_FALSE(engine.pairs[0].hold);
  EXPECT_TRUE(has_note(engine, "Compared the whole folder"));
  EXPECT_FALSE(engine.retries.contains({"p", "gone.txt"}));
  EXPECT_TRUE(engine.retries.contains({"q", "gone.txt"}));
  EXPECT_FALSE(engine.pairs[0].allow_deletes);
  EXPECT_FALSE(engine.pairs[0].restore);
  EXPECT_TRUE(engine.known_hashes.empty());
  // The last pass progress is the plan's transfers, all of them finished.
  std::optional<PassProgress> progress = engine.pass_progress_tx->get();
  ASSERT_TRUE(progress);
  EXPECT_EQ(ProgressStage::Transfers, progress->stage);
  EXPECT_EQ(progress->total, progress->done);
}

// A first sync shows in status.json how far it got while it runs. The upload goes first and runs
// beside the two files found the same on both sides, which are recorded meanwhile: the server holds
// the upload until status.json counts them (or gives up after a while, and the test fails).
TEST_F(PairSyncTest, StatusJsonShowsTheProgressWhileTheSyncRuns) {
  for (const char* rel : {"a.txt", "b.txt"}) {
    write(rel, "same");
    server_.put_file(std::string("/p/") + rel, "same");
  }
  write("c.txt", "new here");
  Engine& engine = start_listed();
  engine.options.progress_status_interval = std::chrono::milliseconds(0);
  nlohmann::json progress;
  server_.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
    if (!r.path.starts_with("/api/v1/uploads") || !progress.is_null()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      const nlohmann::json status =
          nlohmann::json::parse(read_file(dir_ / "state" / "status.json"), nullptr, false);
      if (status.is_object() && status.contains("progress") && status["progress"].is_object() &&
          status["progress"]["done"] == 2) {
        progress = status["progress"];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
  });
  ASSERT_TRUE(sync(engine));
  server_.watch(nullptr);

  ASSERT_TRUE(progress.is_object());
  EXPECT_EQ("p", progress["pair"]);
  EXPECT_EQ("transfers", progress["stage"]);
  EXPECT_EQ(3, progress["total"]);
  EXPECT_EQ(8, progress["totalBytes"]);
  EXPECT_EQ(server_.find("/p/c.txt")->content, "new here");
}

// Settled transfers and items found the same on both sides share commits, and every one of them is
// committed by the time the sync ends: another connection to the store (the next run, a crash
// after this point) finds them all.
TEST_F(PairSyncTest, EverythingSettledIsCommittedWhenTheSyncEnds) {
  for (int i = 0; i < 40; ++i) write(fmt::format("up{:02}.txt", i), fmt::format("up {}", i));
  for (int i = 0; i < 40; ++i) {
    write(fmt::format("same{:02}.txt", i), "same");
    server_.put_file(fmt::format("/p/same{:02}.txt", i), "same");
  }
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));

  Result<state::StateDb> other = state::open_state_db(dir_ / "state" / "state.db");
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(80, state::count_base_files(*other, "p"));
  EXPECT_FALSE(engine.settle_batch.open);
}

TEST_F(PairSyncTest, OnlyAScopeOfTheWholePairEndsWithTheWholeFolderNote) {
  write("a.txt", "a");
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));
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
    engine.activity.clear();
    engine.pairs[0].pending = c.pending;
    ASSERT_TRUE(sync(engine));
    EXPECT_EQ(c.note, has_note(engine, "Compared the whole folder")) << c.pending.size();
    EXPECT_THAT(engine.pairs[0].pending, IsEmpty());
  }
}

TEST_F(PairSyncTest, RootsAndAnIncompleteServerViewHoldOrWaitKeepingTheQueue) {
  struct Case {
    std::string name;
    std::function<void(Engine&, size_t)> arrange;
    std::optional<HoldKind> hold;  // after the sync
    bool planned;                  // the local file went up
  };
  const std::vector<Case> cases = {
      {"local folder gone",
       [](Engine& e, size_t i) { std::filesystem::remove_all(e.pairs[i].config.local_path); },
       HoldKind::LocalMissing, false},
      {"local folder is a file",
       [](Engine& e, size_t i) {
         std::filesystem::remove_all(e.pairs[i].config.local_path);
         write_file(e.pairs[i].config.local_path, "not a folder");
       },
       HoldKind::LocalMissing, false},
      {"server folder not in the view",
       [](Engine& e, size_t i) {
         ASSERT_TRUE(state::remove_remote_under_path(e.db, e.pairs[i].config.remote_path));
       },
       HoldKind::RemoteMissing, false},
      {"server view being re-read",
       [](Engine& e, size_t i) {
         ASSERT_TRUE(state::set_meta(e.db, enumerated_key(e.pairs[i].config.id), "/elsewhere"));
       },
       std::nullopt, false},
      // The server folder's row is not there yet because nothing was listed: not a missing folder.
      {"server view never listed",
       [](Engine& e, size_t i) {
         ASSERT_TRUE(state::delete_meta(e.db, enumerated_key(e.pairs[i].config.id)));
         ASSERT_TRUE(state::remove_remote_under_path(e.db, e.pairs[i].config.remote_path));
       },
       std::nullopt, false},
      // Another folder in the place of the one the pair's files were synced with: as good as
      // missing, or the pair's folder from now on when it has no base to lose.
      {"server folder made again, with a base",
       [this](Engine& e, size_t i) {
         const std::string& id = e.pairs[i].config.id;
         ASSERT_TRUE(state::put_base(e.db, id, model::BaseRow{.rel = "kept.txt", .item_id = "k", .size = 1}));
         ASSERT_TRUE(server_.remove("/" + id));
         server_.add_folder("/" + id);
         feed(e);
       },
       HoldKind::RemoteMissing, false},
      {"server folder made again, without a base",
       [this](Engine& e, size_t i) {
         ASSERT_TRUE(server_.remove("/" + e.pairs[i].config.id));
         server_.add_folder("/" + e.pairs[i].config.id);
         feed(e);
       },
       std::nullopt, true},
      {"folder back after a hold",
       [](Engine& e, size_t i) {
         e.pairs[i].hold = Hold{HoldKind::LocalMissing};
         e.pairs[i].pending = {{"other", false}};
       },
       std::nullopt, true},
  };
  std::vector<config::PairConfig> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    server_.add_folder("/" + id);
    write_file(folder(id) / "up.txt", "to send");
    pairs.push_back(pair(id, dir_ / id));
  }
  Engine& engine = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    cases[c].arrange(engine, i);
    const std::vector<PendingPath> before = engine.pairs[i].pending;
    engine.activity.clear();
    server_.clear_journal();

    ASSERT_TRUE(sync(engine, i));
    ASSERT_EQ(cases[c].hold.has_value(), engine.pairs[i].hold.has_value());
    if (cases[c].hold) {
      EXPECT_EQ(*cases[c].hold, engine.pairs[i].hold->kind);
    }
    EXPECT_EQ(cases[c].planned, server_.find("/" + id + "/up.txt").has_value());
    if (cases[c].planned) {
      // The hold was lifted and the whole pair compared in the same call.
      EXPECT_TRUE(has_note(engine, "Compared the whole folder"));
      EXPECT_THAT(engine.pairs[i].pending, IsEmpty());
    } else {
      EXPECT_EQ(before, engine.pairs[i].pending);
      EXPECT_FALSE(has_note(engine, "Compared the whole folder"));
      EXPECT_THAT(server_.journal(), IsEmpty());
    }
  }
}

// Pairs "m0", "m1", ... each with one file synced; returns the engine.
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
  Engine& engine = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    const std::filesystem::path root = engine.pairs[i].config.local_path;
    ASSERT_TRUE(sync(engine, i));
    std::filesystem::rename(root / "f0.txt", root / "f1.txt");
    write_file(root / "other.txt", "new here");
    engine.pairs[i].pending = {whole_pair()};
    if (k.earlier_attempts > 0) engine.retries[{id, "f1.txt"}] = Retry{.attempts = k.earlier_attempts};
    if (k.fault.status || k.fault.drop) server_.fault("POST", "/api/v1/files/rename", k.fault);
    if (k.interrupt_on_move) {
      server_.watch([flag = engine.interrupt](test::FakeServer&, const test::RecordedRequest& r) {
        if (r.path == "/api/v1/files/rename") flag->store(true);
      });
    }
    const auto before = std::chrono::steady_clock::now();

    zunt::Status synced = sync(engine, i);
    server_.clear_faults();
    server_.watch({});
    engine.interrupt->store(false);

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
    EXPECT_EQ(k.pending, engine.pairs[i].pending);
    if (k.end == End::Ok && !k.planned) {
      // The whole scope comes back through its retry, no sooner than the first back-off.
      ASSERT_TRUE(engine.retries.contains({id, ""}));
      const Retry& retry = engine.retries.at({id, ""});
      EXPECT_TRUE(retry.armed);
      EXPECT_GE(retry.due, before + engine.options.retry.first);
      EXPECT_EQ(1u, engine.retries.at({id, "f1.txt"}).attempts);
    }
  }
}

TEST_F(PairSyncTest, MoveCyclesStopAtTheTenthAndTheScopeIsPlannedAsItStands) {
  write("f0.txt", "keeps moving");
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));
  std::filesystem::rename(local_ / "f0.txt", local_ / "f1.txt");
  // Each rename on the server renames the local file once more, so every cycle finds a move.
  std::atomic<int> next{2};
  server_.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
    if (r.path != "/api/v1/files/rename") return;
    const int n = next++;
    std::filesystem::rename(local_ / fmt::format("f{}.txt", n - 1), local_ / fmt::format("f{}.txt", n));
  });
  engine.pairs[0].pending = {whole_pair()};
  server_.clear_journal();

  zunt::Status synced = sync(engine);
  server_.watch({});
  ASSERT_TRUE(synced) << synced.error().to_string();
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
  Engine& engine = start_listed();
  engine.options.guard_min = 2;  // 5 files in the base: at most max(5 / 2, 2) = 2 deletions
  ASSERT_TRUE(sync(engine));
  for (int i = 0; i < 3; ++i) std::filesystem::remove(local_ / fmt::format("f{}.txt", i));
  write("new.txt", "new here");
  server_.put_file("/p/srv.txt", "new there");
  feed(engine);
  engine.pairs[0].pending = {whole_pair()};

  ASSERT_TRUE(sync(engine));
  EXPECT_EQ((Hold{HoldKind::Deletes, 3}), engine.pairs[0].hold);
  EXPECT_TRUE(
      has_note(engine, "Paused: 3 files were deleted here. Delete them on the server too, or restore them?"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_.find(fmt::format("/p/f{}.txt", i))) << i;
  EXPECT_TRUE(server_.find("/p/new.txt"));
  EXPECT_EQ("new there", read_file(local_ / "srv.txt"));

  // The user allows them: the next sync deletes and the permission is used up.
  engine.pairs[0].hold.reset();
  engine.pairs[0].allow_deletes = true;
  engine.pairs[0].pending = {whole_pair()};
  ASSERT_TRUE(sync(engine));
  EXPECT_FALSE(engine.pairs[0].hold);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server_.find(fmt::format("/p/f{}.txt", i))) << i;
  EXPECT_FALSE(engine.pairs[0].allow_deletes);
}

TEST_F(PairSyncTest, DeletionsAboveTheGuardMinimumButWithinHalfTheBaseGoAhead) {
  for (int i = 0; i < 8; ++i) write(fmt::format("f{}.txt", i), "file");
  Engine& engine = start_listed();
  engine.options.guard_min = 1;  // 8 files in the base: at most max(8 / 2, 1) = 4 deletions
  ASSERT_TRUE(sync(engine));
  for (int i = 0; i < 4; ++i) std::filesystem::remove(local_ / fmt::format("f{}.txt", i));
  engine.pairs[0].pending = {whole_pair()};

  ASSERT_TRUE(sync(engine));
  EXPECT_FALSE(engine.pairs[0].hold);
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
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(folder(id) / name, name);
    pairs.push_back(pair(id, dir_ / id));
  }
  Engine& engine = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    if (k.fault.status || k.fault.drop) server_.fault("POST", "/api/v1/uploads", k.fault);
    if (k.interrupt_on_upload) {
      server_.watch([flag = engine.interrupt](test::FakeServer&, const test::RecordedRequest& r) {
        if (r.path == "/api/v1/uploads") flag->store(true);
      });
    }
    engine.activity.clear();

    zunt::Status synced = sync(engine, i);
    server_.clear_faults();
    server_.watch({});
    engine.interrupt->store(false);

    ASSERT_FALSE(synced);
    if (k.end == End::Interrupted) {
      EXPECT_TRUE(is_interrupted(synced.error())) << synced.error().to_string();
    } else {
      EXPECT_TRUE(api::is_offline_or_signed_out(synced.error())) << synced.error().to_string();
    }
    EXPECT_EQ(std::vector<PendingPath>{whole_pair()}, engine.pairs[i].pending);
    EXPECT_FALSE(has_note(engine, "Compared the whole folder"));
    // Every job that ran was recorded: a file on the server has its base row.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, id, name);
      ASSERT_TRUE(row);
      EXPECT_EQ(server_.find("/" + id + "/" + name).has_value(), row->has_value()) << name;
    }
  }
}

// Any other error that ends a sync (here the store fails as the plan's problems are written) keeps
// its queued paths too: they go with the next sync instead of waiting for a retry or a whole
// comparison.
TEST_F(PairSyncTest, ASyncEndedByAnErrorKeepsItsQueuedPaths) {
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));
  write("b.txt", "made here");
  engine.pairs[0].pending = {{"b.txt", true}};

  state::fail_table(engine.db, "problems");
  zunt::Status synced = sync(engine);
  state::clear_faults(engine.db);
  ASSERT_FALSE(synced);
  EXPECT_NE(nullptr, synced.error().find<state::SqliteError>()) << synced.error().to_string();
  EXPECT_EQ((std::vector<PendingPath>{{"b.txt", true}}), engine.pairs[0].pending);

  ASSERT_TRUE(sync(engine));
  EXPECT_THAT(engine.pairs[0].pending, IsEmpty());
  EXPECT_TRUE(server_.find("/p/b.txt").has_value());
  EXPECT_TRUE(has_base(engine, "b.txt"));
}

TEST_F(PairSyncTest, TheServerIsAskedOnlyAboutLargeUploadsAndCopiesWhatItHolds) {
  struct Case {
    bool known_fails;
    size_t copies;
  };
  const Case cases[] = {{false, 1}, {true, 0}};
  std::vector<config::PairConfig> pairs;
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
  Engine& engine = start_listed(pairs);
  engine.quick_transfers = true;
  engine.part_size = 1 << 20;
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    server_.clear_journal();
    if (cases[c].known_fails) server_.fault("POST", "/api/v1/uploads/known", {.status = 500, .body = "{}"});

    zunt::Status synced = sync(engine, i);
    server_.clear_faults();
    ASSERT_TRUE(synced) << synced.error().to_string();
    std::vector<test::RecordedRequest> asked = server_.requests("POST", "/api/v1/uploads/known");
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(nlohmann::json::parse(asked[0].body)["hashes"], nlohmann::json::array({test::sha256_hex(big)}));
    EXPECT_EQ(cases[c].copies, count("POST", "/api/v1/uploads/copy"));
    EXPECT_EQ(big, server_.find("/" + id + "/big.bin")->content);
    EXPECT_EQ(small, server_.find("/" + id + "/small.bin")->content);
    EXPECT_TRUE(engine.known_hashes.empty());
  }
}

TEST_F(PairSyncTest, KnownHashesAreAskedInBatchesAndAFailedBatchDropsTheAnswers) {
  Engine& engine = start_listed();
  engine.quick_transfers = true;
  LocalComparison comparison;
  std::vector<Action> plan;
  for (int i = 0; i < 12'000; ++i) {
    const std::string rel = fmt::format("f{}", i);
    std::string hash = fmt::format("{:064x}", i);
    if (i == 7) hash = test::sha256_hex("held one");
    if (i == 11'000) hash = test::sha256_hex("held two");
    comparison.local_index[rel] = comparison.local.size();
    comparison.local.push_back(model::LocalEntry{.rel = rel, .hash = hash, .size = 65'536});
    plan.push_back(Action::Upload{.rel = rel});
  }
  server_.add_known_content("held one");
  server_.add_known_content("held two");
  struct Case {
    int failing_request;  // 0: none
    size_t requests;
    std::unordered_set<std::string> known;
  };
  const Case cases[] = {
      {0, 3, {test::sha256_hex("held one"), test::sha256_hex("held two")}},
      {2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_request);
    server_.clear_journal();
    int seen = 0;
    server_.watch([&](test::FakeServer& s, const test::RecordedRequest& r) {
      if (r.path == "/api/v1/uploads/known" && ++seen == c.failing_request) {
        s.fault("POST", "/api/v1/uploads/known", {.status = 503, .body = "{}", .times = 1});
      }
    });
    std::unordered_set<std::string> known = *block_on(ask_known_hashes(sync_of(engine), plan, comparison));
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
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));
  struct Case {
    std::vector<PendingPath> scope;
    std::vector<std::string> rels;  // the pair's problems afterwards
  };
  const Case cases[] = {
      {{{"a", false}}, {"a/bad?.txt", "b/keep"}},
      {{{"a/bad?.txt", true}}, {"a/bad?.txt", "a/old", "b/keep"}},
      {{{"", false}}, {"a/bad?.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope[0].rel);
    for (const char* rel : {"a/old", "a/bad?.txt", "b/keep"})
      ASSERT_TRUE(state::put_problem(engine.db, "p", rel, "stale", 1));
    engine.pairs[0].pending = c.scope;
    ASSERT_TRUE(sync(engine));
    Result<std::vector<model::ProblemRow>> rows = state::list_problems(engine.db);
    ASSERT_TRUE(rows);
    std::vector<std::string> rels;
    for (const model::ProblemRow& row : *rows) {
      rels.push_back(row.rel);
      if (row.rel == "a/bad?.txt") {
        EXPECT_NE("stale", row.reason);
      }
    }
    EXPECT_EQ(c.rels, rels);
  }
}

TEST_F(PairSyncTest, AnUnusableServerNameStaysReportedUntilTheServerItemChanges) {
  using Change = std::function<bool(test::FakeServer&)>;
  auto move = [](std::string from, std::string to) -> Change {
    return [=](test::FakeServer& s) { return s.move(from, to); };
  };
  auto remove = [](std::string path) -> Change {
    return [=](test::FakeServer& s) { return s.remove(path); };
  };
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> problems;  // after the feed and a sync of the whole pair
    std::vector<std::string> local;     // what the local folder then holds: "folder/", "file=content"
  };
  const std::vector<Case> cases = {
      {"nothing changes", nullptr, {"bad\x01.txt", "d\x01", "d\x01/in.txt"}, {}},
      {"file renamed to a usable name",
       move("/p/bad\x01.txt", "/p/ok.txt"),
       {"d\x01", "d\x01/in.txt"},
       {"ok.txt=x"}},
      {"file renamed to another unusable name",
       move("/p/bad\x01.txt", "/p/worse\x02.txt"),
       {"d\x01", "d\x01/in.txt", "worse\x02.txt"},
       {}},
      {"file deleted", remove("/p/bad\x01.txt"), {"d\x01", "d\x01/in.txt"}, {}},
      {"file moved out of the pair", move("/p/bad\x01.txt", "/out.txt"), {"d\x01", "d\x01/in.txt"}, {}},
      {"folder renamed to a usable name", move("/p/d\x01", "/p/d"), {"bad\x01.txt"}, {"d/", "d/in.txt=in"}},
      {"folder deleted", remove("/p/d\x01"), {"bad\x01.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_.reset();
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(local_);
    std::filesystem::create_directories(local_);
    server_.remove("/p");
    server_.remove("/out.txt");
    server_.add_folder("/p");
    server_.put_file("/p/bad\x01.txt", "x");
    server_.put_file("/p/d\x01/in.txt", "in");
    Engine& engine = start_listed();
    auto problems = [&] {
      Result<std::vector<model::ProblemRow>> rows = state::list_problems(engine.db);
      EXPECT_TRUE(rows);
      std::vector<std::string> rels;
      for (const model::ProblemRow& row : *rows) {
        EXPECT_EQ(kUnusableServerName, row.reason) << row.rel;
        rels.push_back(row.rel);
      }
      return rels;
    };
    ASSERT_TRUE(sync(engine));
    EXPECT_EQ(cases[0].problems, problems());  // a sync of the whole pair keeps them

    if (c.change) {
      ASSERT_TRUE(c.change(server_));
    }
    feed(engine);
    engine.pairs[0].pending = {whole_pair()};
    ASSERT_TRUE(sync(engine));

    EXPECT_EQ(c.problems, problems());
    std::vector<std::string> local;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local_)) {
      const std::string rel = std::filesystem::relative(e.path(), local_).generic_string();
      local.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
    }
    std::sort(local.begin(), local.end());
    EXPECT_EQ(c.local, local);
  }
}

TEST_F(PairSyncTest, ALargeSidePairWaitsForItsOwnTurnOnce) {
  server_.add_folder("/big");
  Engine& engine = start_listed({pair("big", folder("big"))});
  model::Entry huge{.id = "huge",
                    .name = "huge.bin",
                    .path = "/big/huge.bin",
                    .size = 3 * kGiB,
                    .mtime = 1,
                    .etag = "e1",
                    .hash = std::string(64, 'a')};
  ASSERT_TRUE(state::put_remote(engine.db, huge));
  engine.current_pair = "p";
  engine.side_pair = "big";
  server_.clear_journal();
  for (int round = 0; round < 2; ++round) {
    engine.pairs[1].pending = {whole_pair()};
    ASSERT_TRUE(block_on(sync_pair(engine, 1)));
    EXPECT_EQ(std::vector<PendingPath>{whole_pair()}, engine.pairs[1].pending);
  }
  EXPECT_EQ(std::vector<std::string>{"big"}, engine.again_pairs);
  EXPECT_TRUE(has_note(engine, "Lots to sync here: it starts once the folder syncing now is done"));
  EXPECT_FALSE(has_note(engine, "Compared the whole folder"));
  EXPECT_THAT(server_.journal(), IsEmpty());
  engine.side_pair.reset();
  engine.current_pair.reset();
}

}  // namespace
}  // namespace zunt::engine
