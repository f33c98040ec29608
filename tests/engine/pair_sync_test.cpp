// The sync of one pair against the test server: roots and holds, scopes, move cycles, the plan's
// actions through the pool, what an ended sync keeps, known contents, problems and the side-pair
// deferral; and the sync's pure helpers.
#include "engine/pair_sync.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "engine/remote_view.hpp"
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
  // Without permission the limit is half the base files, but at least the third argument: 39
  // halves to less than 20 and gives 20, 100 gives 50, and an empty base still gives 20. With
  // permission it is UINT64_MAX, which no count can exceed.
  const Case cases[] = {
      {false, 39, 20}, {false, 40, 20}, {false, 100, 50}, {false, 0, 20}, {true, 100, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit, delete_limit(c.allow, c.base_files, 20)) << c.base_files << " allow " << c.allow;
  }
}

TEST(PairSyncHelpers, SidePairDeferral) {
  // Each action costs 262,144 bytes on top of the content, so one action with this many bytes
  // lands on the boundary itself.
  const uint64_t edge = 2 * kGiB - 262'144;  // with its one action exactly 2 GiB
  // Takes each total before its done count, the reverse of the field order below.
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
  // A side pair is deferred only if its cost is above 2 GiB and also above what the current pass
  // has left. With 1 of 10 actions and 1 GiB left the pass is the cheaper one, so the side pair
  // waits; with all 3 GiB left it does not. Actions alone can cross the line: 8192 of them cost
  // exactly 2 GiB, 8193 cost more. In the floor case, an unsigned 1 - 5 would wrap to a huge
  // remainder and wrongly let the side pair run.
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
  // The cost stops at the maximum instead of wrapping, so two saturated costs compare as equal and
  // the side pair is not deferred.
  EXPECT_EQ(UINT64_MAX, remaining_cost(progress(UINT64_MAX, 0, UINT64_MAX, 0)));
}

TEST(PairSyncHelpers, KnownCandidatesAndTheirBatches) {
  LocalComparison comparison;
  auto local = [&](std::string rel, uint64_t size, std::optional<std::string> hash) {
    // The index must be taken before the push, while size() is still the new entry's position and
    // rel has not been moved from.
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
  // Only uploads whose local entry has a hash and at least 65,536 bytes count. "small" is one byte
  // short, "missing" has no local entry, and "dl" is large and hashed but is a download.
  EXPECT_EQ(std::unordered_set<std::string>{"h-big"}, collect_known_candidates(plan, comparison));

  std::unordered_set<std::string> many;
  for (int i = 0; i < 12'000; ++i) many.insert(fmt::format("{:064x}", i));
  std::vector<std::vector<std::string>> batches = known_hash_batches(many);
  ASSERT_EQ(3u, batches.size());
  EXPECT_EQ(5'000u, batches[0].size());
  EXPECT_EQ(5'000u, batches[1].size());
  EXPECT_EQ(2'000u, batches[2].size());
  // The sizes add up to 12,000, so if the union equals the input, no hash was lost or put in two
  // batches.
  std::unordered_set<std::string> again;
  for (const auto& batch : batches) again.insert(batch.begin(), batch.end());
  EXPECT_EQ(many, again);
  EXPECT_THAT(known_hash_batches({}), IsEmpty());
}

// Drives single syncs by hand between a local folder and the test server's /p. A test first fills
// both sides, then calls start_listed, which reads the server folders into the view, and then
// sync. What changes on the server after the listing has to be brought in with feed.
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
    // "p" comes first, so it is index 0, the default of sync, and the extra pairs start at index
    // 1.
    std::vector<config::PairConfig> pairs = {pair("p", local_)};
    pairs.insert(pairs.end(), more.begin(), more.end());
    Engine& engine = start_online(std::move(pairs));
    engine.online = true;
    for (size_t i = 0; i < engine.pairs.size(); ++i) {
      zunt::Status listed = block_on(list_remote_folder(engine, i));
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
      // return the engine.
      EXPECT_TRUE(listed) << listed.error().to_string();
    }
    return engine;
  }

  // Syncs the pair at `index` as a pass would.
  zunt::Status sync(Engine& engine, size_t index = 0) {
    engine.current_pair = engine.pairs[index].config.id;
    engine.pair_started = std::chrono::steady_clock::now();
    // The result is kept so that current_pair is cleared after a failed sync too.
    zunt::Status result = block_on(sync_pair(engine, index));
    engine.current_pair.reset();
    return result;
  }

  // Reads the server's changes into the view.
  void feed(Engine& engine) { ASSERT_TRUE(block_on(read_change_feed(engine))); }

  void write(const std::string& rel, const std::string& content) { write_file(local_ / rel, content); }

  // Looks only at pair "p". A failed read fails the test and counts as no row; the Result has to
  // be checked before the optional inside it.
  bool has_base(Engine& engine, const std::string& rel) {
    Result<std::optional<model::BaseRow>> row = state::base_row(engine.db, "p", rel);
    EXPECT_TRUE(row);
    return row && *row;
  }

  // Where in the journal the first and last request of a kind came.
  std::vector<size_t> positions(std::function<bool(const test::RecordedRequest&)> match) {
    // Holds the index of each match in ascending order, so front() is the earliest request and
    // back() the latest.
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
  // Drops the requests of the listing, so the positions below come from the sync alone.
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
  // Only "d" and "d/e" are made on the server; "s" is already there and is created locally.
  ASSERT_EQ(2u, folders.size());
  // Must stop the test here, since front() of an empty vector is undefined.
  ASSERT_FALSE(uploads.empty());
  EXPECT_LT(folders.back(), uploads.front());

  EXPECT_THAT(engine.pairs[0].pending, IsEmpty());
  EXPECT_FALSE(engine.pairs[0].hold);
  EXPECT_TRUE(has_note(engine, "Compared the whole folder"));
  EXPECT_FALSE(engine.retries.contains({"p", "gone.txt"}));
  EXPECT_TRUE(engine.retries.contains({"q", "gone.txt"}));
  // Both flags were set before the sync; a completed whole comparison uses them up, so they do not
  // carry over to the next one.
  EXPECT_FALSE(engine.pairs[0].allow_deletes);
  EXPECT_FALSE(engine.pairs[0].restore);
  EXPECT_TRUE(engine.known_hashes.empty());
  // The last pass progress is the plan's transfers, all of them finished.
  std::optional<PassProgress> progress = engine.pass_progress_tx->get();
  ASSERT_TRUE(progress);
  EXPECT_EQ(ProgressStage::Transfers, progress->stage);
  EXPECT_EQ(progress->total, progress->done);
}

TEST_F(PairSyncTest, OnlyAScopeOfTheWholePairEndsWithTheWholeFolderNote) {
  write("a.txt", "a");
  Engine& engine = start_listed();
  ASSERT_TRUE(sync(engine));
  struct Case {
    std::vector<PendingPath> pending;
    bool note;
  };
  // An empty path marks the whole pair and absorbs the narrower entries beside it. A scope of
  // "a.txt" alone, with either flag value, is synced and emptied without the note.
  const Case cases[] = {
      {{{"", false}}, true},
      {{{"a.txt", true}, {"", false}, {"a.txt", false}}, true},  // normalised to the marker alone
      {{{"a.txt", true}}, false},
      {{{"a.txt", false}}, false},
  };
  for (const Case& c : cases) {
    // A note left from the previous round would otherwise satisfy has_note.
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
         // The directory has to go first, because a file cannot be written at its path.
         std::filesystem::remove_all(e.pairs[i].config.local_path);
         write_file(e.pairs[i].config.local_path, "not a folder");
       },
       HoldKind::LocalMissing, false},
      {"server folder not in the view",
       [](Engine& e, size_t i) {
         // Removes the folder from the stored view only; the server itself still has it.
         ASSERT_TRUE(state::remove_remote_under_path(e.db, e.pairs[i].config.remote_path));
       },
       HoldKind::RemoteMissing, false},
      {"server view being re-read",
       [](Engine& e, size_t i) {
         // The stored path no longer matches the pair's remote path, so the listing does not count
         // as complete for it. The sync waits without setting a hold.
         ASSERT_TRUE(state::set_meta(e.db, enumerated_key(e.pairs[i].config.id), "/elsewhere"));
       },
       std::nullopt, false},
      {"folder back after a hold",
       [](Engine& e, size_t i) {
         // The folder exists, so this hold is out of date. The queue names only "other", yet
         // up.txt must go up, which shows that lifting a hold widens the scope to the whole pair.
         e.pairs[i].hold = Hold{HoldKind::LocalMissing};
         e.pairs[i].pending = {{"other", false}};
       },
       std::nullopt, true},
  };
  std::vector<config::PairConfig> pairs;
  // Each case gets its own pair and folders, so what one case breaks cannot reach the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    server_.add_folder("/" + id);
    write_file(folder(id) / "up.txt", "to send");
    pairs.push_back(pair(id, dir_ / id));
  }
  Engine& engine = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    // Index 0 is the fixture's own pair "p".
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    cases[c].arrange(engine, i);
    // Copied after arrange, which may itself change the queue.
    const std::vector<PendingPath> before = engine.pairs[i].pending;
    engine.activity.clear();
    server_.clear_journal();

    // A hold or a wait is not an error: the sync still returns success.
    ASSERT_TRUE(sync(engine, i));
    // Stops the test on a mismatch, so the hold can be dereferenced below.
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
      // The queued paths stay for a later sync, and the server gets no request at all.
      EXPECT_EQ(before, engine.pairs[i].pending);
      EXPECT_FALSE(has_note(engine, "Compared the whole folder"));
      EXPECT_THAT(server_.journal(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zunt::engine
