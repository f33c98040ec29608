// Connection, passes and side passes against the test server. Where a pair sync's result is what
// matters (an error of one kind or another, a deferral, work left), a stand-in pair sync plays it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/act/conflicts.hpp"
#include "engine/loop/server_view.hpp"
#include "engine/view_fixture.hpp"
#include "support/fake_content.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::PendingPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using SyncAction = std::function<asio::awaitable<zunt::Status>(Engine&, size_t)>;

// Runs the real connection and pass code with the pair sync swapped for one the test scripts. The
// view, the status file and the requests are real, so a test can choose a pair's result and watch
// what the pass makes of it.
class PassTest : public ViewFixture {
 protected:
  // Starts an engine over pairs with the given ids (local folders created, server folders made)
  // whose pair syncs are played by `actions_`: a pair without an action syncs and is left with
  // nothing queued. Every sync is noted in `calls_`, a side pair's as "side:ID".
  Engine& start_pairs(const std::vector<std::string>& ids) {
    std::vector<config::PairConfig> pairs;
    for (const std::string& id : ids) {
      pairs.push_back(pair(id, folder(id)));
      server_.add_folder("/" + id);
    }
    Engine& engine = start_online(std::move(pairs));
    // Replaced after the start and before anything connects or runs, so the engine's own pair sync
    // never gets a turn in these tests.
    engine.syncer = std::make_shared<PlayedSync>(
        [this, owner = &engine](PairSync& context) -> asio::awaitable<zunt::Status> {
          Engine& e = *owner;
          const size_t index = context.index;
          PairRuntime& p = e.pairs[index];
          // side_pair is set while a side pass syncs a pair, which is how the same function tells
          // the two kinds of turn apart.
          calls_.push_back(e.side_pair ? "side:" + p.config.id : p.config.id);
          // Looked up at each sync, so a test may change or clear actions_ between two passes of
          // the same engine.
          if (auto action = actions_.find(p.config.id); action != actions_.end()) {
            co_return co_await action->second(e, index);
          }
          // The empty queue marks the pair as done. A sync that returns success but leaves paths
          // queued does not count as finished.
          p.pending.clear();
          co_return zunt::Status{};
        });
    return engine;
  }

  // Starts and connects.
  Engine& connected(const std::vector<std::string>& ids) {
    // Each call starts a new engine in place of the one in started_, so a reference from an
    // earlier call must not be used afterwards.
    Engine& engine = start_pairs(ids);
    zunt::Status c = block_on(connect(engine));
    EXPECT_TRUE(c) << c.error().to_string();
    return engine;
  }

  // A pass succeeds even when the server fails or a pair's sync does. What went wrong is read from
  // the engine's flags, notes and queues.
  void run_one_pass(Engine& engine) { ASSERT_TRUE(block_on(run_pass(engine))); }

  std::string status_text() { return read_file(dir_ / "state" / "status.json"); }

  // The result keeps the order of engine.activity, which has the newest entry first.
  static std::vector<std::string> notes_starting(const Engine& engine, std::string_view prefix) {
    std::vector<std::string> out;
    for (const Activity& a : engine.activity) {
      if (a.text.starts_with(prefix)) out.push_back(a.text);
    }
    return out;
  }

  std::vector<std::string> calls_;
  std::map<std::string, SyncAction> actions_;
};

// An action that fails with `error` and keeps the pair's queued paths.
SyncAction failing(Error error) {
  // The error is captured by value and copied into each result, so one action can fail any number
  // of times.
  return [error](Engine&, size_t) -> asio::awaitable<zunt::Status> { co_return std::unexpected(error); };
}

// ---- connection ----

TEST_F(PassTest, ConnectingListsThePairsReadsTheFeedAndReportsTheDevice) {
  server_.put_file("/p1/a.txt", "a");
  Engine& engine = start_pairs({"p1"});

  ASSERT_TRUE(block_on(connect(engine)));

  EXPECT_TRUE(engine.online);
  // The connection read the feed to its end, so the next pass doesn't have to begin with it.
  EXPECT_FALSE(engine.pull_changes);
  // The pair's own server folder has a row in the view, beside the file in it.
  EXPECT_THAT(view_paths(engine), ElementsAre("/p1", "/p1/a.txt"));
  EXPECT_TRUE(server_.device_report("d1"));
  EXPECT_TRUE(calls_.empty());  // connecting syncs nothing
}

TEST_F(PassTest, ASignInRejectedOrUnreachableFailsTheConnectionAfterStatusJson) {
  {
    Engine& engine = start_pairs({"p1"});
    // Swapped after the start, which doesn't check the token. The connection is the first to have
    // it rejected.
    engine.api.token = "not-a-token";
    zunt::Status c = block_on(connect(engine));
    ASSERT_FALSE(c);
    EXPECT_EQ("signed out: sign in again", c.error().to_string());
    EXPECT_TRUE(engine.signed_out);
    EXPECT_THAT(status_text(), ::testing::HasSubstr("\"signedOut\": true"));
    // The sign-in is checked before any folder is listed, so a rejected token costs no listing.
    EXPECT_TRUE(server_.requests("GET", "/api/v1/files").empty());  // nothing after the check
  }
  // Removed so that the text checked below can only come from the second connection.
  fs::remove(dir_ / "state" / "status.json");
  {
    Engine& engine = start({pair("p1", folder("p1"))}, {}, "http://127.0.0.1:9");
    // Set by hand, to show that a failed connection takes it back.
    engine.online = true;
    zunt::Status c = block_on(connect(engine));
    ASSERT_FALSE(c);
    const api::ApiError* e = c.error().find<api::ApiError>();
    ASSERT_NE(nullptr, e);
    // Found by type under the added contexts. A network part means that no answer came at all,
    // which is why this is not a sign-out.
    EXPECT_NE(nullptr, e->network());
    EXPECT_TRUE(c.error().to_string().starts_with("can't reach the server: ")) << c.error().to_string();
    EXPECT_FALSE(engine.online);
    EXPECT_FALSE(engine.signed_out);
    EXPECT_THAT(status_text(), ::testing::HasSubstr("\"online\": false"));
  }
}

TEST_F(PassTest, ConnectingAppliesWhatTheServerDecidedAboutOpenConflicts) {
  Engine& engine = start_pairs({"p1"});
  struct Open {
    const char* rel;
    const char* conflict;
  };
  // The server numbers conflicts in the order they are reported, so the first two become c1 and
  // c2. The third is never reported and so stays unknown to it.
  const Open opens[] = {{"resolved.txt", "c1"}, {"open.txt", "c2"}, {"forgotten.txt", "c-gone"}};
  for (const Open& o : opens) {
    write_file(folder("p1") / o.rel, "mine");
    const test::Node& n = server_.put_file(std::string("/p1/") + o.rel, "theirs");
    if (std::string_view(o.conflict) != "c-gone") {
      ASSERT_TRUE(
          block_on(api::report_conflict(engine.api, n.id, "u", "d1", "Test PC", std::nullopt, std::nullopt)));
    }
    // The conflict id in the base row is what makes a conflict open on this computer. The list of
    // open conflicts is drawn from these rows.
    model::BaseRow row{
        .rel = o.rel, .item_id = n.id, .etag = "e", .hash = "h", .size = 1, .conflict_id = o.conflict};
    ASSERT_TRUE(state::put_base(engine.db, "p1", row));
  }
  server_.resolve_conflict("c1", "server");

  // A failed conflicts request changes nothing and says nothing.
  server_.fault("GET", "/api/v1/sync/conflicts", test::Fault{.status = 500, .times = 1});
  ASSERT_TRUE(block_on(connect(engine)));
  Result<std::vector<model::ConflictRow>> open = state::list_open_conflicts(engine.db);
  ASSERT_TRUE(open);
  // The forgotten one is still open too. Without an answer, a conflict must not be taken for one
  // that the server doesn't know.
  EXPECT_EQ(3u, open->size());
  EXPECT_TRUE(notes_starting(engine, "Conflict resolved").empty());

  ASSERT_TRUE(block_on(connect(engine)));
  open = state::list_open_conflicts(engine.db);
  ASSERT_TRUE(open);
  EXPECT_THAT(*open, ElementsAre(model::ConflictRow{"p1", "open.txt", "c2"}));
  auto row = [&](const char* rel) { return **state::base_row(engine.db, "p1", rel); };
  EXPECT_TRUE(row("resolved.txt").local_only);    // the server's version was kept
  EXPECT_FALSE(row("forgotten.txt").local_only);  // unknown to the server: this computer's stands
  EXPECT_THAT(notes_starting(engine, "Conflict resolved"),
              ElementsAre("Conflict resolved: kept the server's version",  // newest first
                          "Conflict resolved: kept this computer's version"));
}

// A continuous run whose connection failed learns what the server decided about open conflicts
// meanwhile from the first pass that gets through to the server, and only from that one.
TEST_F(PassTest, ConflictsResolvedWhileTheConnectionFailedAreAppliedOnceTheServerIsBack) {
  Engine& engine = start_pairs({"p1"});
  write_file(folder("p1") / "mine.txt", "mine");
  const test::Node& n = server_.put_file("/p1/mine.txt", "theirs");
  ASSERT_TRUE(
      block_on(api::report_conflict(engine.api, n.id, "u", "d1", "Test PC", std::nullopt, std::nullopt)));
  model::BaseRow row{
      .rel = "mine.txt", .item_id = n.id, .etag = "e", .hash = "h", .size = 1, .conflict_id = "c1"};
  ASSERT_TRUE(state::put_base(engine.db, "p1", row));

  // Drops every request until the faults are cleared, so neither the connection nor the next pass
  // reaches the server.
  server_.fault("*", "*", test::Fault{.drop = true});
  ASSERT_FALSE(block_on(connect(engine)));
  // Decided while the engine can't see it. The decision has to be picked up later by a pass, since
  // no second connection is made here.
  server_.resolve_conflict("c1", "server");
  // While the server stays away, the passes can't ask.
  run_one_pass(engine);
  EXPECT_TRUE(notes_starting(engine, "Conflict resolved").empty());
  server_.clear_faults();

  run_one_pass(engine);
  Result<std::vector<model::ConflictRow>> open = state::list_open_conflicts(engine.db);
  ASSERT_TRUE(open);
  EXPECT_THAT(*open, ::testing::IsEmpty());
  EXPECT_THAT(notes_starting(engine, "Conflict resolved"),
              ElementsAre("Conflict resolved: kept the server's version"));
  // Cleared so that only the requests of the third pass count: once the answer has been applied,
  // it isn't asked for again.
  server_.clear_journal();
  run_one_pass(engine);
  EXPECT_TRUE(server_.requests("GET", "/api/v1/sync/conflicts").empty());
}

// ---- the pass ----

TEST_F(PassTest, WhileSignedOutAPassOnlyRewritesStatusJson) {
  Engine& engine = start_pairs({"p1"});
  engine.signed_out = true;
  // Drops what starting up may have sent, so the empty journal below speaks for the pass alone.
  server_.clear_journal();

  run_one_pass(engine);

  EXPECT_TRUE(server_.journal().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_THAT(status_text(), ::testing::HasSubstr("\"signedOut\": true"));
}

TEST_F(PassTest, AFailedFeedReadGoesOfflineOnceSyncsNothingAndTheWorkWaitsForTheServer) {
  Engine& engine = connected({"p1"});
  // Makes the pass start with the feed, since the connection had already cleared this flag.
  engine.pull_changes = true;
  server_.fault("GET", "/api/v1/changes", test::Fault{.status = 500});

  run_one_pass(engine);  // not a network failure, and still no pair may sync from that view
  run_one_pass(engine);  // offline: the feed is read first again

  // Three reads in total, so each of the two passes tried exactly once.
  EXPECT_EQ(2u, server_.requests("GET", "/api/v1/changes").size() - 1);  // one was the connection's
  EXPECT_FALSE(engine.online);
  // Two passes failed but only the first left a note, because by the second the engine was already
  // offline.
  ASSERT_EQ(1u, notes_starting(engine, "Server error: ").size());
  EXPECT_THAT(notes_starting(engine, "Server error: ")[0], ::testing::HasSubstr("HTTP 500"));
  EXPECT_TRUE(notes_starting(engine, "Offline: ").empty());
  EXPECT_TRUE(calls_.empty());
  // The whole-pair marker from the start is still queued, so the work isn't lost and the pass
  // after the outage does it.
  EXPECT_FALSE(engine.pairs[0].pending.empty());
  EXPECT_THAT(status_text(), ::testing::HasSubstr("\"online\": false"));

  server_.clear_faults();
  run_one_pass(engine);
  EXPECT_TRUE(engine.online);
  EXPECT_THAT(calls_, ElementsAre("p1"));
  EXPECT_TRUE(engine.pairs[0].last_sync);
  EXPECT_TRUE(engine.last_sync);
}

TEST_F(PassTest, TheServerInfoSetsQuickTransfersAndAPartSizeOfAtMost16MiBOncePerConnection) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: the request fails
    bool quick;
    uint64_t part_size;
    bool known;
  };
  // 104857600 is 100 MiB and is cut to 16 MiB, 5242880 is exactly 5 MiB and stays, and 16777217 is
  // one byte over the limit and is cut as well. A failed request leaves the part size at its old
  // 77 but still turns quick transfers off.
  const Case cases[] = {
      {"no features", R"({"version":"1","partSize":104857600})", false, 16u << 20, true},
      {"quick, small parts", R"({"version":"1","partSize":5242880,"features":{"quickTransfers":true}})", true,
       5u << 20, true},
      {"features without the flag", R"({"version":"1","partSize":16777217,"features":{}})", false, 16u << 20,
       true},
      {"failure", std::nullopt, false, 77, false},
  };
  Engine& engine = connected({"p1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing this stands for a new connection. The two values below it are chosen so that a
    // setting left over from before shows up.
    engine.server_info_known = false;
    engine.quick_transfers = true;
    engine.part_size = 77;
    server_.fault("GET", "/api/v1/info",
                  c.body ? test::Fault{.status = 200, .body = *c.body} : test::Fault{.status = 503});
    server_.clear_journal();
    // Two passes, because the number of requests is the point: one when the first answer was kept,
    // two when both attempts failed.
    run_one_pass(engine);
    run_one_pass(engine);
    EXPECT_EQ(c.quick, engine.quick_transfers);
    EXPECT_EQ(c.part_size, engine.part_size);
    EXPECT_EQ(c.known, engine.server_info_known);
    // Known once per connection; after a failure every pass asks again.
    EXPECT_EQ(c.known ? 1u : 2u, server_.requests("GET", "/api/v1/info").size());
  }
}

TEST_F(PassTest, APairSyncsResultDecidesWhetherTheWalkGoesOn) {
  struct Case {
    const char* name;
    std::string failing_pair;
    Error error;
    std::vector<std::string> calls;
    std::vector<std::string> errors;  // "error" activities as "pair: text"
    bool online;
    bool signed_out;
  };
  // Only an ordinary error lets the walk go on to p3, and only it becomes an error note on the
  // pair. An interruption, a lost server and a sign-out end the walk, because the pairs after it
  // would be delayed or fail the same way.
  const Case cases[] = {
      {"ordinary error",
       "p2",
       Error("the disk is on fire"),
       {"p1", "p2", "p3"},
       {"p2: the disk is on fire"},
       true,
       false},
      {"interrupted", "p1", interrupted().context("comparing"), {"p1"}, {}, true, false},
      {"offline", "p1", api::network_error("connection refused"), {"p1"}, {}, false, false},
      {"signed out",
       "p2",
       api::http_error({.status = 401, .code = "unauthorized", .message = "no"}),
       {"p1", "p2"},
       {},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    actions_.clear();
    // The other pairs have no action, so they sync and end with nothing queued.
    actions_[c.failing_pair] = failing(c.error);
    Engine& engine = connected({"p1", "p2", "p3"});

    run_one_pass(engine);

    EXPECT_EQ(c.calls, calls_);
    std::vector<std::string> errors;
    for (const Activity& a : engine.activity) {
      if (a.kind == ActivityKind::Error) errors.push_back(a.pair + ": " + a.text);
    }
    EXPECT_EQ(c.errors, errors);
    EXPECT_EQ(c.online, engine.online);
    EXPECT_EQ(c.signed_out, engine.signed_out);
    // A sign-out counts as offline too and leaves the same kind of note. An interruption leaves
    // neither a note nor an error.
    EXPECT_EQ(c.online ? 0u : 1u, notes_starting(engine, "Offline: ").size());
    for (const PairRuntime& p : engine.pairs) {
      // A pair that synced is done; the failing pair and those after an ended walk keep their work.
      const bool synced = p.config.id != c.failing_pair &&
                          std::find(c.calls.begin(), c.calls.end(), p.config.id) != c.calls.end();
      EXPECT_EQ(synced, p.pending.empty()) << p.config.id;
      EXPECT_EQ(synced, p.last_sync.has_value()) << p.config.id;
    }
    EXPECT_FALSE(engine.last_sync);  // some pair may still sync (or the engine is offline)
    // Has to be cleared on the early ways out as well, or the status would go on calling the
    // engine busy.
    EXPECT_FALSE(engine.current_pair);
    EXPECT_FALSE(summarize_status(engine).busy);
  }
}

TEST_F(PassTest, APairLeftWithWorkKeepsItsLastSyncAndSoDoesTheEngine) {
  // Returns success with a path still queued, so it is the queue and not the result that keeps the
  // pair from counting as synced.
  actions_["p1"] = [](Engine& e, size_t i) -> asio::awaitable<zunt::Status> {
    e.pairs[i].pending = {model::PendingPath{.rel = "later.txt", .exact = true}};
    co_return zunt::Status{};
  };
  Engine& engine = connected({"p1", "p2"});
  // A value no clock would give now, so an overwritten time can't be missed.
  engine.pairs[0].last_sync = 42;

  run_one_pass(engine);

  EXPECT_EQ(std::optional<int64_t>(42), engine.pairs[0].last_sync);
  EXPECT_TRUE(engine.pairs[1].last_sync);
  // p2 finished, but the engine's own time waits until no pair has work left.
  EXPECT_FALSE(engine.last_sync);

  actions_.clear();
  run_one_pass(engine);
  EXPECT_TRUE(engine.last_sync);
}

TEST_F(PassTest, APairDeferredByASidePassGetsOneMoreTurnAtTheEndOfThePass) {
  // p2's transfers let a side pass sync p1 again, which defers itself to its own turn.
  actions_["p2"] = [](Engine& e, size_t i) -> asio::awaitable<zunt::Status> {
    // p1 had its turn earlier in this pass and emptied its queue, so it needs new work for the
    // side pass to pick it up.
    e.pairs[0].pending = {whole_pair()};
    // Puts the start of the turn an hour back, so the side pass doesn't find that it is too soon.
    e.pair_started = Clock::now() - 1h;
    zunt::Status side = co_await run_side_pass(e);
    e.pairs[i].pending.clear();
    co_return side;
  };
  actions_["p1"] = [](Engine& e, size_t i) -> asio::awaitable<zunt::Status> {
    // In the side pass p1 only asks for another turn and keeps its queue. In its own turn it does
    // the work.
    if (e.side_pair) {
      e.again_pairs.push_back(e.pairs[i].config.id);
    } else {
      e.pairs[i].pending.clear();
    }
    co_return zunt::Status{};
  };
  Engine& engine = connected({"p1", "p2"});

  run_one_pass(engine);

  // The side pass runs inside p2's sync, hence its place in the middle. The last p1 is the extra
  // turn at the end of the pass.
  EXPECT_THAT(calls_, ElementsAre("p1", "p2", "side:p1", "p1"));
  // The pair comes off the list when its extra turn starts, so nothing is left over for the next
  // pass.
  EXPECT_TRUE(engine.again_pairs.empty());
  EXPECT_TRUE(engine.pairs[0].pending.empty());
}

TEST_F(PassTest, ADeferredPairGetsAtMostOneMoreTurnAndOnlyWhileItMaySync) {
  // Each sync puts its pair back on the again list with its work: the pass still ends.
  SyncAction defer = [](Engine& e, size_t i) -> asio::awaitable<zunt::Status> {
    e.again_pairs.push_back(e.pairs[i].config.id);
    co_return zunt::Status{};
  };
  actions_["p1"] = defer;
  actions_["p2"] = defer;
  Engine& engine = connected({"p1", "p2", "paused"});
  engine.pairs[2].config.paused = true;
  // One id belongs to a pair that may not sync and the other to no pair at all. Neither may get a
  // turn or hold up the pass.
  engine.again_pairs = {"paused", "nobody"};

  run_one_pass(engine);

  // Two turns each: the walk, then one extra round, even though both asked again during that
  // round.
  EXPECT_THAT(calls_, ElementsAre("p1", "p2", "p1", "p2"));
  // The extra round took p1 and p2 off, and their syncs put them back at the end. The two ids it
  // skipped were left where they were.
  EXPECT_THAT(engine.again_pairs, ElementsAre("paused", "nobody", "p1", "p2"));

  // The next pass starts them in their own order and takes them off the list.
  actions_.clear();
  calls_.clear();
  // Once resumed, the pair still has the whole-pair marker from the start, so it syncs without
  // being given new work.
  engine.pairs[2].config.paused = false;
  run_one_pass(engine);
  EXPECT_THAT(calls_, ElementsAre("p1", "p2", "paused"));
  // Starting a pair's turn takes its id off the list. No pair ever starts for "nobody", so that
  // one stays.
  EXPECT_THAT(engine.again_pairs, ElementsAre("nobody"));
}

TEST_F(PassTest, GoingOfflineNotesItOnceAndA401SignsOut) {
  struct Case {
    const char* name;
    bool was_online;
    Error error;
    std::optional<std::string> note;  // how the note begins: a word for the cause, the error's outer link
    bool signed_out;
  };
  const Case cases[] = {
      {"network", true, api::network_error("connection refused"),
       "Offline: can't reach the server: connection refused", false},
      {"already offline", false, api::network_error("connection refused"), std::nullopt, false},
      {"401 under a context", true,
       api::http_error({.status = 401, .code = "unauthorized", .message = "bad token"})
           .context("listing /p1"),
       "Offline: listing /p1: bad token", true},
      // The server answered: not a lost network.
      {"another status", true, api::http_error({.status = 500, .code = "error", .message = "HTTP 500"}),
       "Server error: HTTP 500", false},
      {"not the server's answer", true, Error("the feed did not end"), "Can't sync: the feed did not end",
       false},
  };
  // No pairs are needed: go_offline is called directly, and its effect is read from the engine's
  // flags and notes.
  Engine& engine = start_pairs({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.activity.clear();
    engine.online = c.was_online;
    engine.signed_out = false;
    // Set so that the check below proves it was dropped. The server has to be asked about its
    // features again after each lost connection.
    engine.server_info_known = true;
    go_offline(engine, c.error);
    EXPECT_FALSE(engine.online);
    EXPECT_FALSE(engine.server_info_known);
    EXPECT_EQ(c.signed_out, engine.signed_out);
    // An engine that was already offline gets no second note, so a long outage doesn't fill the
    // activity list.
    ASSERT_EQ(c.note ? 1u : 0u, engine.activity.size());
    if (c.note) {
      // The whole chain follows.
      EXPECT_TRUE(engine.activity[0].text.ends_with(": " + c.error.to_string()));
      EXPECT_TRUE(engine.activity[0].text.starts_with(*c.note));
      EXPECT_EQ(ActivityKind::Info, engine.activity[0].kind);
      // Losing the server concerns the whole engine, so the note names no pair.
      EXPECT_EQ("", engine.activity[0].pair);
    }
  }
  std::vector<std::string> again = {"a", "b", "a", "c"};
  // Both copies of the id go, and the rest keep their order.
  drop_again_id(again, "a");
  EXPECT_THAT(again, ElementsAre("b", "c"));
}

// ---- side passes ----

TEST_F(PassTest, ASidePassWaitsItsTurnAndNeverSyncsTheCurrentADeferredOrAnUnlistedPair) {
  // One pair for each reason to be left out, with p2 and p5 between them as the two that may sync.
  Engine& engine = connected({"cur", "p2", "again", "paused", "p5", "unlisted"});
  engine.pairs[3].config.paused = true;
  // This key records that the pair's server folder was listed. Without it the view may be
  // incomplete, and a sync from it could take unlisted files for missing ones.
  ASSERT_TRUE(state::delete_meta(engine.db, enumerated_key("unlisted")));
  struct Case {
    const char* name;
    std::function<void(Engine&)> arrange;
  };
  // Each case spoils one condition of an otherwise ready engine. After 1.5 seconds it is still too
  // soon, while the 3 seconds set in the loop are enough.
  const Case waits[] = {
      {"no current pair", [](Engine& e) { e.current_pair.reset(); }},
      {"nested", [](Engine& e) { e.side_pair = "p2"; }},
      {"interrupt set", [](Engine& e) { e.interrupt->store(true); }},
      {"too soon", [](Engine& e) { e.pair_started = Clock::now() - 1500ms; }},
  };
  for (const Case& c : waits) {
    SCOPED_TRACE(c.name);
    engine.current_pair = "cur";
    engine.side_pair.reset();
    engine.interrupt->store(false);
    engine.pair_started = Clock::now() - 3s;
    c.arrange(engine);
    // Read after arrange, because the "too soon" case moves this time itself.
    const Clock::time_point started = engine.pair_started;
    ASSERT_TRUE(block_on(run_side_pass(engine)));
    EXPECT_TRUE(calls_.empty());
    // A side pass that doesn't run must not restart the clock, or frequent calls would put off the
    // next one for ever.
    EXPECT_EQ(started, engine.pair_started);
  }

  engine.current_pair = "cur";
  engine.side_pair.reset();
  engine.interrupt->store(false);
  engine.again_pairs = {"again"};
  // Stands for what the current pair's sync has gathered. A side pair must start with an empty set
  // and must not change this one.
  engine.known_hashes = {"outer"};
  engine.pair_started = Clock::now() - 3s;
  std::vector<std::unordered_set<std::string>> seen_hashes;
  // Copies the set as the side pair finds it, then adds to it, so both directions of the
  // separation can be checked.
  actions_["p2"] = [&](Engine& e, size_t i) -> asio::awaitable<zunt::Status> {
    seen_hashes.push_back(e.known_hashes);
    e.known_hashes.insert("side");
    e.pairs[i].pending.clear();
    co_return zunt::Status{};
  };
  const Clock::time_point before = Clock::now();
  ASSERT_TRUE(block_on(run_side_pass(engine)));

  EXPECT_THAT(calls_, ElementsAre("side:p2", "side:p5"));
  EXPECT_THAT(seen_hashes, ElementsAre(std::unordered_set<std::string>{}));
  // The hash that the side pair added is gone and the outer set is back as it was.
  EXPECT_EQ(std::unordered_set<std::string>{"outer"}, engine.known_hashes);
  EXPECT_FALSE(engine.side_pair);
  // The clock restarts after a side pass that ran, so the current pair gets a full interval before
  // the next one.
  EXPECT_GE(engine.pair_started, before);
  EXPECT_TRUE(engine.pairs[1].last_sync);
  EXPECT_FALSE(engine.pairs[0].pending.empty());  // the current pair is left to its own sync
}

TEST_F(PassTest, ASidePairsResultEndsTheCallerOnlyWhenItMust) {
  struct Case {
    const char* name;
    Error error;
    bool returned;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
  };
  // The ordinary error stays with its pair, and p3 still syncs. The other two go back to the
  // caller, because its own sync has to stop as well.
  const Case cases[] = {
      {"ordinary", Error("no room"), false, {"side:p2", "side:p3"}, {"p2: no room"}},
      {"interrupted", interrupted(), true, {"side:p2"}, {}},
      {"offline", api::network_error("reset"), true, {"side:p2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    actions_.clear();
    actions_["p2"] = failing(c.error);
    Engine& engine = connected({"cur", "p2", "p3"});
    engine.current_pair = "cur";
    engine.pair_started = Clock::now() - 3s;

    zunt::Status side = block_on(run_side_pass(engine));

    EXPECT_EQ(c.returned, !side);
    EXPECT_EQ(c.calls, calls_);
    std::vector<std::string> errors;
    for (const Activity& a : engine.activity) {
      if (a.kind == ActivityKind::Error) errors.push_back(a.pair + ": " + a.text);
    }
    EXPECT_EQ(c.errors, errors);
    EXPECT_FALSE(engine.side_pair);
    EXPECT_TRUE(engine.online);  // the caller's pass routes the error, not the side pass
    if (c.returned) continue;
    // The failed pair keeps its queued paths for another turn at the end of the pass, not for
    // every side pass while the current pair's transfers run.
    EXPECT_EQ(std::vector<std::string>{"p2"}, engine.again_pairs);
    calls_.clear();
    // Ready again as far as time goes. p2 is now held back by the again list, and p3 has nothing
    // queued.
    engine.pair_started = Clock::now() - 3s;
    ASSERT_TRUE(block_on(run_side_pass(engine)));
    EXPECT_THAT(calls_, ::testing::IsEmpty());
  }
}

TEST_F(PassTest, ASidePassWhoseFeedReadFailsSyncsNoPair) {
  struct Case {
    const char* name;
    test::Fault fault;
    bool returned;  // offline errors go back to the caller
  };
  // In all four cases no pair syncs. They differ only in whether the current pair's own sync is
  // told, and a plain server error does not end it.
  const Case cases[] = {
      {"server error", test::Fault{.status = 500}, false},
      {"unreadable answer", test::Fault{.status = 200, .body = "[]"}, true},  // a decoding failure is offline
      {"signed out", test::Fault{.status = 401}, true},
      {"connection dropped", test::Fault{.drop = true}, true},
  };
  Engine& engine = connected({"cur", "p2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.current_pair = "cur";
    engine.pair_started = Clock::now() - 3s;
    engine.pull_changes = true;
    // Gives p2 work in each case, so that the empty list of calls is due to the failed read and
    // not to a lack of work.
    engine.pairs[1].pending = {whole_pair()};
    server_.fault("GET", "/api/v1/changes", c.fault);

    zunt::Status side = block_on(run_side_pass(engine));

    EXPECT_EQ(c.returned, !side);
    if (!side) {
      EXPECT_TRUE(api::is_offline_or_signed_out(side.error()));
    }
    EXPECT_TRUE(calls_.empty());
    // Still set, so the next pass or side pass reads the feed before it syncs anything from the
    // view.
    EXPECT_TRUE(engine.pull_changes);
  }

  // Read through, the side pass syncs the others.
  server_.clear_faults();
  // Only the time needs setting again. The current pair, p2's work and the wish for the feed are
  // left from the last case.
  engine.pair_started = Clock::now() - 3s;
  ASSERT_TRUE(block_on(run_side_pass(engine)));
  EXPECT_FALSE(engine.pull_changes);
  EXPECT_THAT(calls_, ElementsAre("side:p2"));
}

// ---- with the real pair sync ----

class RealPassTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    // The real pair sync moves file content, so the server gets its content route before a test
    // starts an engine.
    test::install_content_route(server_);
  }
  // As in PassTest, but the engine keeps its own pair sync, so a pass really compares and
  // transfers files.
  Engine& connected(const std::vector<std::string>& ids) {
    std::vector<config::PairConfig> pairs;
    for (const std::string& id : ids) {
      pairs.push_back(pair(id, folder(id)));
      server_.add_folder("/" + id);
    }
    Engine& engine = start_online(std::move(pairs));
    zunt::Status c = block_on(connect(engine));
    EXPECT_TRUE(c) << c.error().to_string();
    return engine;
  }
  // Keeps a missing item apart from an empty file, which an empty text alone would not.
  std::optional<std::string> server_content(const std::string& path) {
    std::optional<test::Node> n = server_.find(path);
    return n ? std::optional<std::string>(n->content) : std::nullopt;
  }
};

TEST_F(RealPassTest, WorkQueuedWhenTheServerWentAwayGoesUpOnceItIsBack) {
  Engine& engine = connected({"p1", "p2"});
  write_file(dir_ / "p1" / "a.txt", "made while the server was away");
  write_file(dir_ / "p2" / "b.txt", "and another");
  // Replaces the whole-pair marker with one path, so the test shows that queued paths themselves
  // survive the outage.
  engine.pairs[0].pending = {model::PendingPath{.rel = "a.txt", .exact = false}};
  engine.pairs[1].pending = {model::PendingPath{.rel = "b.txt", .exact = false}};
  server_.fault("*", "*", test::Fault{.drop = true});

  ASSERT_TRUE(block_on(run_pass(engine)));  // the first pair's sync meets the gone server
  ASSERT_TRUE(block_on(run_pass(engine)));  // offline: the feed read fails first

  EXPECT_FALSE(engine.online);
  // Two passes failed in different places, one in a pair's sync and one in the feed read, and
  // still only the first left a note.
  EXPECT_EQ(1u, std::count_if(engine.activity.begin(), engine.activity.end(),
                              [](const Activity& a) { return a.text.starts_with("Offline: "); }));
  // p1 failed in its sync and p2 never got its turn. Both must keep their paths for the pass that
  // gets through.
  for (const PairRuntime& p : engine.pairs) EXPECT_FALSE(p.pending.empty()) << p.config.id;
  EXPECT_FALSE(engine.last_sync);

  server_.clear_faults();
  ASSERT_TRUE(block_on(run_pass(engine)));

  EXPECT_TRUE(engine.online);
  EXPECT_EQ(std::optional<std::string>("made while the server was away"), server_content("/p1/a.txt"));
  EXPECT_EQ(std::optional<std::string>("and another"), server_content("/p2/b.txt"));
  for (const PairRuntime& p : engine.pairs) {
    EXPECT_TRUE(p.pending.empty()) << p.config.id;
    EXPECT_TRUE(p.last_sync) << p.config.id;
  }
  EXPECT_TRUE(engine.last_sync);
}

TEST_F(RealPassTest, ARunOnceBringsBothSidesInStepAndStopsWhenNothingIsLeft) {
  server_.put_file("/p1/down.txt", "from the server");
  Engine& engine = start_online({pair("p1", folder("p1"))});
  server_.add_folder("/p1");
  write_file(dir_ / "p1" / "up.txt", "from here");

  // No connect beforehand: run_once makes the connection itself and repeats passes only while
  // there is something left to do.
  zunt::Status once = block_on(run_once(engine));

  ASSERT_TRUE(once) << once.error().to_string();
  EXPECT_EQ("from the server", read_file(dir_ / "p1" / "down.txt"));
  EXPECT_EQ(std::optional<std::string>("from here"), server_content("/p1/up.txt"));
  EXPECT_TRUE(engine.pairs[0].pending.empty());
  EXPECT_TRUE(engine.last_sync);
  // The features are asked for once, and the counters below show that each file crossed over once
  // and wasn't sent back.
  EXPECT_EQ(1u, server_.requests("GET", "/api/v1/info").size());
  EXPECT_EQ(1u, engine.uploads);
  EXPECT_EQ(1u, engine.downloads);
}

TEST_F(RealPassTest, WhileOnePairsUploadIsSlowASidePassSyncsTheOther) {
  Engine& engine = connected({"p1", "p2"});
  // With no interval to wait for, a side pass may start as soon as p1's upload is under way.
  engine.options.side_pass_interval = std::chrono::milliseconds(0);
  write_file(dir_ / "p1" / "slow.txt", "slow");
  write_file(dir_ / "p2" / "quick.txt", "quick");
  // Holds up only the first upload, which is p1's because that pair's turn comes first. The upload
  // of quick.txt meets no delay.
  server_.fault("PUT", "/api/v1/uploads/simple", test::Fault{.stall = 2s, .times = 1});
  // The server outlives this test's frame: the hook shares what it writes.
  auto quick_seen_before_slow = std::make_shared<std::atomic<int>>(-1);
  // When quick.txt arrives, this notes whether slow.txt is there yet: 1 if not, 0 if it is. A
  // value still at -1 would mean that quick.txt never came.
  server_.watch([quick_seen_before_slow](test::FakeServer& s, const test::RecordedRequest& req) {
    if (req.method == "PUT" && req.param("name") == "quick.txt") {
      *quick_seen_before_slow = s.find("/p1/slow.txt") ? 0 : 1;
    }
  });

  ASSERT_TRUE(block_on(run_pass(engine)));

  EXPECT_EQ(1, quick_seen_before_slow->load());  // p2 went up while p1's upload still waited
  EXPECT_EQ(std::optional<std::string>("slow"), server_content("/p1/slow.txt"));
  EXPECT_EQ(std::optional<std::string>("quick"), server_content("/p2/quick.txt"));
  for (const PairRuntime& p : engine.pairs) EXPECT_TRUE(p.last_sync) << p.config.id;
  EXPECT_FALSE(engine.side_pair);
}

TEST_F(RealPassTest, APairWhoseFolderCameBackAfterTheConnectionIsListedAndSynced) {
  server_.add_folder("/late");
  server_.put_file("/late/there.txt", "on the server");
  // The path of "late" is given without making the folder, so the pair starts with its local side
  // missing.
  Engine& engine = start_online({pair("early", folder("early")), pair("late", dir_ / "late")});
  ASSERT_TRUE(block_on(connect(engine)));
  ASSERT_TRUE(block_on(run_pass(engine)));
  EXPECT_EQ(std::optional<Hold>(Hold{HoldKind::LocalMissing}), engine.pairs[1].hold);
  // With the feed already read, the coming pass has no reason of its own to refresh the view, so
  // the late pair must get its server folder listed in its own turn.
  ASSERT_FALSE(engine.pull_changes);  // the other pair's listing and the feed are done

  // Writing the file brings the missing folder back with it.
  write_file(dir_ / "late" / "here.txt", "made here");
  // The timer is what gives a held pair another try. Nothing else here tells the engine that the
  // folder is back.
  on_timer(engine);
  ASSERT_TRUE(block_on(run_pass(engine)));

  EXPECT_EQ(std::nullopt, engine.pairs[1].hold);
  EXPECT_TRUE(engine.pairs[1].pending.empty());
  EXPECT_EQ(std::optional<std::string>("made here"), server_content("/late/here.txt"));
  // This file can only come down if its row reached the view, so it shows that the listing took
  // place.
  EXPECT_EQ("on the server", read_file(dir_ / "late" / "there.txt"));
}

// ---- a pair's turn with the real pair sync: its folders, status.json while it runs, server names ----

// Pair "p" (local folder `local_`, server folder "/p") and any more, listed; each turn taken as a
// pass takes it.
class PairTurnTest : public RealPassTest {
 protected:
  void SetUp() override {
    RealPassTest::SetUp();
    // Has to exist before start_listed lists it, or the view would hold no row for the pair's
    // folder.
    server_.add_folder("/p");
    local_ = folder("local");
  }

  // Starts the engine over pair "p" (and `more`) and lists the server folders.
  Engine& start_listed(std::vector<config::PairConfig> more = {}) {
    // Pair "p" is at index 0, so the pairs in `more` begin at index 1.
    std::vector<config::PairConfig> pairs = {pair("p", local_)};
    pairs.insert(pairs.end(), more.begin(), more.end());
    Engine& engine = start_online(std::move(pairs));
    // Set by hand in place of a connection. The listings below fill the view, so a sync has what
    // it needs without the other steps of connecting.
    engine.online = true;
    for (size_t i = 0; i < engine.pairs.size(); ++i) {
      zunt::Status listed = block_on(list_remote_folder(engine, i));
      EXPECT_TRUE(listed) << listed.error().to_string();
    }
    return engine;
  }

  // Gives the pair at `index` its turn as a pass would.
  zunt::Status sync(Engine& engine, size_t index = 0) {
    // These two fields are what a pass sets around a turn and what a side pass checks, so
    // sync_pair finds the engine as it would in a real pass.
    engine.current_pair = engine.pairs[index].config.id;
    engine.pair_started = std::chrono::steady_clock::now();
    zunt::Status result = block_on(sync_pair(engine, index));
    // Cleared on failure too, since the result is only returned afterwards.
    engine.current_pair.reset();
    return result;
  }

  // Reads the server's changes into the view.
  void feed(Engine& engine) { ASSERT_TRUE(block_on(read_change_feed(engine))); }

  void write(const std::string& rel, const std::string& content) { write_file(local_ / rel, content); }

  static bool has_note(Engine& engine, std::string_view text) {
    return std::any_of(engine.activity.begin(), engine.activity.end(),
                       [&](const Activity& a) { return a.text == text; });
  }

  std::filesystem::path local_;
};

// A first sync shows in status.json how far it got while it runs. The upload goes first and runs
// beside the two files found the same on both sides, which are recorded meanwhile: the server holds
// the upload until status.json counts them (or gives up after a while, and the test fails).
TEST_F(PairTurnTest, StatusJsonShowsTheProgressWhileTheSyncRuns) {
  for (const char* rel : {"a.txt", "b.txt"}) {
    write(rel, "same");
    server_.put_file(std::string("/p/") + rel, "same");
  }
  write("c.txt", "new here");
  Engine& engine = start_listed();
  // With the default interval the short sync could be over before its progress was ever written.
  engine.options.progress_status_interval = std::chrono::milliseconds(0);
  nlohmann::json progress;
  server_.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
    // Holds only the first upload request, and only until the progress has been caught. Other
    // requests pass at once.
    if (!r.path.starts_with("/api/v1/uploads") || !progress.is_null()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      // Parsing without exceptions turns a missing or half-read file into a value that isn't an
      // object, so the loop simply tries again.
      const nlohmann::json status =
          nlohmann::json::parse(read_file(dir_ / "state" / "status.json"), nullptr, false);
      // Two done means that a.txt and b.txt were recorded while this upload was still being held.
      if (status.is_object() && status.contains("progress") && status["progress"].is_object() &&
          status["progress"]["done"] == 2) {
        progress = status["progress"];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
  });
  ASSERT_TRUE(sync(engine));
  // The hook holds references to this test's locals, so it has to go before they do.
  server_.watch(nullptr);

  ASSERT_TRUE(progress.is_object());
  EXPECT_EQ("p", progress["pair"]);
  EXPECT_EQ("transfers", progress["stage"]);
  EXPECT_EQ(3, progress["total"]);
  // Only the upload counts: "new here" is 8 bytes. The two files of 4 bytes found the same on both
  // sides add to the total of 3 but not to the bytes.
  EXPECT_EQ(8, progress["totalBytes"]);
  EXPECT_EQ(server_.find("/p/c.txt")->content, "new here");
}

TEST_F(PairTurnTest, RootsAndAnIncompleteServerViewHoldOrWaitKeepingTheQueue) {
  struct Case {
    std::string name;
    std::function<void(Engine&, size_t)> arrange;
    std::optional<HoldKind> hold;  // after the sync
    bool planned;                  // the local file went up
  };
  // Three results are told apart: a hold for a folder that is missing, a silent wait while the
  // view can't be relied on, and a normal sync. The first two must leave the queue as it was and
  // send nothing.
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
         // The key now names another path than the pair's server folder, so the listing on record
         // isn't this folder's.
         ASSERT_TRUE(state::set_meta(e.db, enumerated_key(e.pairs[i].config.id), "/elsewhere"));
       },
       std::nullopt, false},
      // The server folder's row is not there yet because nothing was listed: not a missing folder.
      {"server view never listed",
       [](Engine& e, size_t i) {
         // Without this line the case would be the one above with the missing server folder, and
         // the pair would be held. The absent key turns it into a wait.
         ASSERT_TRUE(state::delete_meta(e.db, enumerated_key(e.pairs[i].config.id)));
         ASSERT_TRUE(state::remove_remote_under_path(e.db, e.pairs[i].config.remote_path));
       },
       std::nullopt, false},
      // Another folder in the place of the one the pair's files were synced with: as good as
      // missing, or the pair's folder from now on when it has no base to lose.
      {"server folder made again, with a base",
       [this](Engine& e, size_t i) {
         const std::string& id = e.pairs[i].config.id;
         // The base row is what the pair could lose: against a new, empty folder, kept.txt would
         // look deleted on the server.
         ASSERT_TRUE(state::put_base(e.db, id, model::BaseRow{.rel = "kept.txt", .item_id = "k", .size = 1}));
         // Removing the folder and adding it again keeps the path but makes another item, and the
         // feed then brings that into the view.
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
         // The queue names only "other", yet up.txt must go up: lifting a hold compares the whole
         // pair, since changes made during it may have gone unseen.
         e.pairs[i].pending = {{"other", false}};
       },
       std::nullopt, true},
  };
  std::vector<config::PairConfig> pairs;
  // Each case gets a pair and folders of its own, so one engine serves them all and a broken
  // folder can't disturb the next case.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    server_.add_folder("/" + id);
    write_file(folder(id) / "up.txt", "to send");
    pairs.push_back(pair(id, dir_ / id));
  }
  Engine& engine = start_listed(pairs);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    // Pair "p" comes first in the engine, so case 0 uses pairs[1], whose id is "c0".
    const size_t i = c + 1;
    const std::string id = engine.pairs[i].config.id;
    cases[c].arrange(engine, i);
    // Read after arrange, because the last case replaces the queue itself.
    const std::vector<PendingPath> before = engine.pairs[i].pending;
    engine.activity.clear();
    // Two cases read the feed while arranging, and those requests must not count against the sync.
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
      // A pair that is held or waits keeps its exact queue and sends no request, so nothing is
      // decided from a side that isn't there.
      EXPECT_EQ(before, engine.pairs[i].pending);
      EXPECT_FALSE(has_note(engine, "Compared the whole folder"));
      EXPECT_THAT(server_.journal(), IsEmpty());
    }
  }
}

TEST_F(PairTurnTest, AnUnusableServerNameStaysReportedUntilTheServerItemChanges) {
  using Change = std::function<bool(test::FakeServer&)>;
  auto move = [](std::string from, std::string to) -> Change {
    // Captured by value, because the lambda runs long after the helper's parameters are gone.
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
  // The problem list is per item: an unusable folder name is reported for the folder and again for
  // the file in it, so renaming or deleting the folder clears both entries.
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
    // The engine has the state database open, so it goes before its folder is deleted. Problems
    // are stored there, and each case must start with none.
    started_.reset();
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(local_);
    std::filesystem::create_directories(local_);
    // Clears what the case before left on the server, with /out.txt coming from the case that
    // moves the file out of the pair.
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
        // Checked on each call, so another kind of problem with the same path couldn't pass for an
        // unusable name.
        EXPECT_EQ(kUnusableServerName, row.reason) << row.rel;
        rels.push_back(row.rel);
      }
      return rels;
    };
    ASSERT_TRUE(sync(engine));
    // The first case's list doubles as the starting point of each case, since they all begin with
    // the same two files.
    EXPECT_EQ(cases[0].problems, problems());  // a sync of the whole pair keeps them

    if (c.change) {
      ASSERT_TRUE(c.change(server_));
    }
    feed(engine);
    // The sync before this emptied the queue. Comparing the whole pair again shows that an
    // unchanged problem isn't dropped just because it was looked at once more.
    engine.pairs[0].pending = {whole_pair()};
    ASSERT_TRUE(sync(engine));

    EXPECT_EQ(c.problems, problems());
    std::vector<std::string> local;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local_)) {
      const std::string rel = std::filesystem::relative(e.path(), local_).generic_string();
      local.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
    }
    // The directory iterator gives no fixed order, so the list is sorted before the comparison.
    // "d/" then comes before "d/in.txt=in".
    std::sort(local.begin(), local.end());
    EXPECT_EQ(c.local, local);
  }
}

}  // namespace
}  // namespace zunt::engine
