/*
 * Runs an engine against a fake server and checks how its stored view of the server folders is
 * first filled by listings and then kept current by the change feed. feed() drives one read to its
 * end, after which a test looks at the view rows, the "cursor" and "enumerated:<pair>" meta keys,
 * the pairs' pending paths and the requests the server recorded. Server content and local folders
 * come first, then start_online(), and the journal or pending list is often cleared just before
 * the step being judged, so that older entries can't be taken for its result. The scripted fixture
 * further down swaps the server's feed for fixed pages, for answers that would be hard to bring
 * about with real changes.
 */
#include "engine/loop/server_view.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/detect/detect.hpp"
#include "engine/view_fixture.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {
namespace {

using model::PendingPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class RemoteViewTest : public ViewFixture {
 protected:
  // Blocks until the read has finished, so the engine's state can be checked right after. A false
  // status means the read failed.
  zunt::Status feed(Engine& engine) { return block_on(read_change_feed(engine)); }
  size_t count(std::string_view method, std::string_view path) {
    return server_.requests(method, path).size();
  }
};

TEST_F(RemoteViewTest, FirstListingFillsTheViewAndLaterReadsOnlyFollowTheFeed) {
  server_.put_file("/p1/a.txt", "a");
  server_.put_file("/p1/sub/b.txt", "b");
  server_.put_file("/p1/bad\x01name.txt", "x");  // a name no local file can have
  server_.put_file("/other/c.txt", "c");
  Engine& engine = start_online({pair("p1", folder("one"))});
  // Drops whatever start-up queued, so the entry checked below can only come from the listing.
  engine.pairs[0].pending.clear();

  ASSERT_TRUE(feed(engine));

  // The pair's own folder has a row too. /other lies outside the pair, and the file with the
  // unusable name is left out here but turns up as a problem below.
  EXPECT_THAT(view_paths(engine), ElementsAre("/p1", "/p1/a.txt", "/p1/sub", "/p1/sub/b.txt"));
  // The key holds the folder that was listed, not just a flag, so a pair later pointed at another
  // folder can be told apart from a listed one.
  EXPECT_EQ(meta(engine, "enumerated:p1"), "/p1");
  EXPECT_EQ(meta(engine, "cursor"), server_.cursor());
  // Paths are relative to the pair, so the empty one is its root and this single entry covers the
  // whole pair.
  EXPECT_THAT(engine.pairs[0].pending, ElementsAre(PendingPath{"", false}));
  EXPECT_TRUE(engine.online);
  EXPECT_FALSE(engine.pull_changes);
  Result<std::vector<model::ProblemRow>> problems = state::list_problems(engine.db);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_EQ((*problems)[0].rel, "bad\x01name.txt");

  server_.clear_journal();
  ASSERT_TRUE(feed(engine));
  // One request for changes and one request in total: the second read lists no folder again.
  EXPECT_EQ(count("GET", "/api/v1/changes"), 1u);
  EXPECT_EQ(server_.journal().size(), 1u);
}

TEST_F(RemoteViewTest, WithNothingListableTheFeedIsNotAskedFor) {
  struct Case {
    const char* name;
    bool with_pair;  // a pair whose local folder is missing
  };
  for (const Case& c : {Case{"no pairs", false}, Case{"only a pair without its folder", true}}) {
    SCOPED_TRACE(c.name);
    // The last case's engine goes before its state folder does, because Windows won't delete a
    // database file that is still open. The fresh state also means no cursor is left over from the
    // case before.
    started_.reset();
    std::filesystem::remove_all(dir_ / "state");
    std::vector<config::PairConfig> pairs;
    if (c.with_pair) pairs.push_back(pair("p1", dir_ / "missing"));
    Engine& engine = start_online(pairs);
    server_.clear_journal();

    ASSERT_TRUE(feed(engine));

    EXPECT_THAT(server_.journal(), IsEmpty());
    // The wish to read stays set and no cursor is stored, so a later read still starts with a
    // listing once a folder can be listed.
    EXPECT_TRUE(engine.pull_changes);
    EXPECT_FALSE(engine.online);
    EXPECT_EQ(meta(engine, "cursor"), std::nullopt);
  }
}

TEST_F(RemoteViewTest, ListingHoldsPairsWhoseFolderIsMissing) {
  struct Case {
    const char* name;
    bool local_exists;
    bool server_exists;
    bool has_base;
    std::optional<HoldKind> hold;
    bool listed;
  };
  // A missing server folder alone doesn't tell a deletion from a pair that was never synced; the
  // base decides. With a base row the pair is held, since an empty new folder would make the
  // synced files look deleted on the server. Without one there is nothing to lose and the folder
  // is created.
  const Case cases[] = {
      {"local folder missing", false, true, false, HoldKind::LocalMissing, false},
      {"server folder gone, with a base", true, false, true, HoldKind::RemoteMissing, false},
      {"server folder missing, no base: created", true, false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last round left. The result isn't checked, because in the first round there
    // is no /p1 to remove.
    server_.remove("/p1");
    if (c.server_exists) server_.add_folder("/p1");
    std::filesystem::remove_all(dir_ / "one");
    std::filesystem::path local = dir_ / "one";
    if (c.local_exists) folder("one");
    started_.reset();
    std::filesystem::remove_all(dir_ / "state");
    Engine& engine = start_online({pair("p1", local)});
    if (c.has_base) {
      // One row is enough to count as a base; its item id matches nothing on the server.
      model::BaseRow row{.rel = "a.txt", .item_id = "gone", .hash = "h"};
      ASSERT_TRUE(state::put_base(engine.db, "p1", row));
    }
    server_.clear_journal();

    // The 0 is the pair's index in engine.pairs. Being held is not a failure: the call succeeds in
    // all three cases, and the outcome shows in the hold and the meta key.
    ASSERT_TRUE(block_on(list_remote_folder(engine, 0)));

    EXPECT_EQ(engine.pairs[0].hold ? std::optional(engine.pairs[0].hold->kind) : std::nullopt, c.hold);
    EXPECT_EQ(meta(engine, "enumerated:p1").has_value(), c.listed);
    // In the last case the folder exists now although the test never made it, so the listing did.
    EXPECT_EQ(server_.find("/p1").has_value(), c.server_exists || c.listed);
    // The local folder is checked before the server is asked anything.
    if (!c.local_exists) {
      EXPECT_THAT(server_.journal(), IsEmpty());
    }
  }
}

TEST_F(RemoteViewTest, APairIsReadyOnlyAfterAFinishedListingOfItsCurrentFolder) {
  server_.put_file("/p1/sub/a.txt", "a");
  server_.put_file("/moved/b.txt", "b");
  Engine& engine = start_online({pair("p1", folder("one"))});
  // The listing fails after the pair's rows were dropped.
  server_.fault("GET", "/api/v1/files", test::Fault{.status = 500, .body = "{}", .times = 1});
  EXPECT_FALSE(feed(engine));
  EXPECT_FALSE(server_view_ready(engine, engine.pairs[0]));

  // The fault was set for one request, so this read gets through and lists the pair from the
  // start.
  ASSERT_TRUE(feed(engine));
  EXPECT_TRUE(server_view_ready(engine, engine.pairs[0]));
  // Three rows: /p1, /p1/sub and /p1/sub/a.txt.
  const std::vector<std::string> whole = view_paths(engine);

  // A large listing is stored as it comes; one that fails after part of it was stored leaves the
  // pair unlisted all the same, and the next read lists it whole again. One folder at a time:
  // z-many (found last, read first) fills a batch, then a-fails fails.
  for (int i = 0; i < 4200; ++i) server_.put_file(fmt::format("/p1/z-many/f{:04}", i), "x");
  server_.add_folder("/p1/a-fails");
  engine.options.listing.max_folders_at_once = 1;
  // Without its key the pair counts as unlisted, so the next read lists it again although a cursor
  // is stored.
  ASSERT_TRUE(state::delete_meta(engine.db, enumerated_key("p1")));
  // The fault is set when the request for a-fails comes in, not beforehand, because a fault on
  // this path would otherwise hit the first folder listed.
  server_.watch([](test::FakeServer& s, const test::RecordedRequest& r) {
    if (r.param("path") == "/p1/a-fails")
      s.fault("GET", "/api/v1/files", test::Fault{.status = 500, .times = 1});
  });
  EXPECT_FALSE(feed(engine));
  EXPECT_FALSE(server_view_ready(engine, engine.pairs[0]));
  // The earlier listing had 3 rows, so a count this high needs files of z-many that were stored
  // before the failure.
  EXPECT_GT(view_paths(engine).size(), 4096u);
  // Left in place, the watch would make the next listing fail at the same folder.
  server_.watch(nullptr);
  ASSERT_TRUE(feed(engine));
  EXPECT_TRUE(server_view_ready(engine, engine.pairs[0]));
  // 4200 files plus the folders z-many and a-fails make 4202, so 3 + 4202 = 4205 rows. Rows left
  // by the failed listing are not counted twice.
  EXPECT_EQ(view_paths(engine).size(), whole.size() + 4202);

  engine.pairs[0].config.remote_path = "/moved";
  // The key still says /p1, which no longer matches the configured folder, so the old listing
  // stops counting without anything being deleted first.
  EXPECT_FALSE(server_view_ready(engine, engine.pairs[0]));
  ASSERT_TRUE(feed(engine));
  EXPECT_TRUE(server_view_ready(engine, engine.pairs[0]));
  EXPECT_EQ(meta(engine, "enumerated:p1"), "/moved");
}

TEST_F(RemoteViewTest, FeedAppliesMovesDeletionsAndUnchangedRows) {
  server_.put_file("/p1/a.txt", "a");
  server_.put_file("/p1/sub/b.txt", "b");
  server_.put_file("/p1/dir/d.txt", "d");
  Engine& engine = start_online({pair("p1", folder("one")), pair("p2", folder("two"))});
  ASSERT_TRUE(feed(engine));

  // Every change so far again: rows that are already stored change nothing.
  ASSERT_TRUE(state::set_meta(engine.db, "cursor", "0"));
  engine.pairs[0].pending.clear();
  ASSERT_TRUE(feed(engine));
  EXPECT_THAT(engine.pairs[0].pending, IsEmpty());

  ASSERT_TRUE(server_.move("/p1/a.txt", "/p1/c.txt"));
  ASSERT_TRUE(server_.remove("/p1/sub"));
  server_.add_folder("/elsewhere");
  ASSERT_TRUE(server_.move("/p1/dir", "/elsewhere/dir"));  // leaves every pair
  ASSERT_TRUE(feed(engine));

  // /p1/dir/d.txt is gone from the view along with its folder, and /elsewhere gets no row, as no
  // pair covers it. /p2 is there because the first listing created it.
  EXPECT_THAT(view_paths(engine), UnorderedElementsAre("/p1", "/p1/c.txt", "/p2"));
  // A moved file is queued under its old and its new path, as both places have to be compared. A
  // folder that went is queued once, without entries for the files below it.
  EXPECT_THAT(engine.pairs[0].pending,
              UnorderedElementsAre(PendingPath{"a.txt", true}, PendingPath{"c.txt", true},
                                   PendingPath{"sub", false}, PendingPath{"dir", false}));
  EXPECT_FALSE(engine.pairs[0].hold);

  // The server folder of a pair itself goes: nothing queued there, the pair is held.
  engine.pairs[1].pending.clear();
  ASSERT_TRUE(server_.remove("/p2"));
  ASSERT_TRUE(feed(engine));
  EXPECT_THAT(engine.pairs[1].pending, IsEmpty());
  ASSERT_TRUE(engine.pairs[1].hold);
  EXPECT_EQ(engine.pairs[1].hold->kind, HoldKind::RemoteMissing);
}

TEST_F(RemoteViewTest, HistoryResetListsAgainWithOneNoteAndNothingToTransfer) {
  server_.put_file("/p1/a.txt", "same", 1'600'000'000'000);
  const std::filesystem::path local = folder("one");
  // Same content and time as on the server, so any transfer planned at the end could only come
  // from the reset.
  write_file(local / "a.txt", "same", 1'600'000'000'000);
  Engine& engine = start_online({pair("p1", local)});
  ASSERT_TRUE(feed(engine));
  const test::Node item = *server_.find("/p1/a.txt");
  ASSERT_TRUE(std::filesystem::exists(local / "a.txt"));
  // No sync pass has run here, so the base row is written by hand, as if the file had already been
  // synced. It takes the server's id, etag and hash; size 4 is the length of "same".
  model::BaseRow row{.rel = "a.txt",
                     .item_id = item.id,
                     .etag = item.etag,
                     .hash = item.hash,
                     .size = 4,
                     .mtime = 1'600'000'000'000};
  ASSERT_TRUE(state::put_base(engine.db, "p1", row));

  server_.put_file("/other/x.txt", "x");  // the history moves on, then the server forgets it
  server_.reset_history();
  engine.activity.clear();
  // The first read left this false; setting it lets the check below show that this read clears it.
  engine.pull_changes = true;
  server_.clear_journal();
  ASSERT_TRUE(feed(engine));

  ASSERT_EQ(engine.activity.size(), 1u);
  EXPECT_EQ(engine.activity[0].text, "Re-reading the server folders (the change history was reset)");
  EXPECT_EQ(engine.activity[0].kind, ActivityKind::Info);
  EXPECT_EQ(engine.activity[0].pair, "");
  EXPECT_EQ(meta(engine, "enumerated:p1"), "/p1");
  EXPECT_EQ(meta(engine, "cursor"), server_.cursor());
  EXPECT_THAT(view_paths(engine), ElementsAre("/p1", "/p1/a.txt"));
  EXPECT_TRUE(engine.online);
  EXPECT_FALSE(engine.pull_changes);
  EXPECT_EQ(count("GET", "/api/v1/changes"), 1u);  // not read again after the re-listing

  // Compares the whole pair. With base, local and re-listed remote in agreement, the plan has to
  // be empty, so a reset costs requests but moves no files.
  std::vector<PendingPath> scope{{"", false}};
  Result<LocalComparison> compared =
      block_on(classify_local(sync_of(engine), engine.pairs[0].config, engine.pairs[0].ignore, scope, true));
  ASSERT_TRUE(compared) << compared.error().to_string();
  planner::PlanInput input{
      .base = compared->base, .local = compared->local, .remote = compared->remote, .delete_limit = 20};
  EXPECT_THAT(planner::plan_pair(input), IsEmpty());
}

TEST_F(RemoteViewTest, AListingReportsTheUnusableNamesItFindsAndNoOthers) {
  server_.put_file("/p1/bad\x01.txt", "x");
  server_.put_file("/p1/gone\x01.txt", "x");
  Engine& engine = start_online({pair("p1", folder("one"))});
  ASSERT_TRUE(feed(engine));
  // A problem that no listing reported, put there to show that a new listing leaves it alone.
  ASSERT_TRUE(state::put_problem(engine.db, "p1", "other.txt", "another reason", 1));

  // Changes the feed never tells: the server forgets the history behind the cursor.
  ASSERT_TRUE(server_.remove("/p1/gone\x01.txt"));
  server_.put_file("/p1/new\x01.txt", "x");
  server_.reset_history();
  ASSERT_TRUE(feed(engine));

  Result<std::vector<model::ProblemRow>> problems = state::list_problems(engine.db);
  ASSERT_TRUE(problems);
  std::vector<std::string> seen;
  for (const model::ProblemRow& p : *problems) seen.push_back(p.rel + ": " + p.reason);
  const std::string unusable(kUnusableServerName);
  EXPECT_THAT(
      seen, ElementsAre("bad\x01.txt: " + unusable, "new\x01.txt: " + unusable, "other.txt: another reason"));
}

// Scripted feed pages: each answer in turn, the last one repeated.
class ScriptedFeedTest : public RemoteViewTest {
 protected:
  void script(std::vector<std::string> pages) {
    pages_ = std::move(pages);
    server_.route("GET", "/api/v1/changes",
                  [this](test::FakeServer&, const test::RecordedRequest&, const std::vector<std::string>&) {
                    // With two pages, requests 0, 1 and 2 get pages 0, 1 and 1, while served_ goes
                    // on counting. The list must not be empty: size() - 1 would wrap round and the
                    // index would run past the end.
                    const std::string body = pages_[std::min(served_++, pages_.size() - 1)];
                    return test::Reply::json(200, body);
                  });
  }
  std::vector<std::string> pages_;
  size_t served_ = 0;
};

TEST_F(ScriptedFeedTest, FeedThatDoesNotMoveOnStops) {
  Engine& engine = start_online({pair("p1", folder("one"))});
  ASSERT_TRUE(feed(engine));
  const std::string at = *meta(engine, "cursor");
  // The page promises more but hands back the cursor it was asked with. Following it would send
  // the same request for ever, so the read has to fail after one answer and leave pull_changes set
  // for another try.
  script({R"({"changes":[],"deleted":[],"cursor":")" + at + R"(","hasMore":true})"});
  engine.pull_changes = true;

  zunt::Status s = feed(engine);

  ASSERT_FALSE(s);
  EXPECT_EQ(served_, 1u);
  EXPECT_TRUE(engine.pull_changes);
}

// A rename on the server that changes nothing else about the item still moves its row, and both
// paths are looked at again.
TEST_F(ScriptedFeedTest, AnEntryThatDiffersOnlyInItsPathIsApplied) {
  server_.put_file("/p1/a.txt", "a");
  Engine& engine = start_online({pair("p1", folder("one"))});
  ASSERT_TRUE(feed(engine));
  // A copy with the same id, etag and hash. The server's own tree keeps a.txt; the rename exists
  // in the scripted page alone.
  test::Node renamed = *server_.find("/p1/a.txt");
  renamed.name = "b.txt";
  renamed.path = "/p1/b.txt";
  script(
      {R"({"changes":[)" + server_.entry_json(renamed) + R"(],"deleted":[],"cursor":"c1","hasMore":false})"});
  engine.pairs[0].pending.clear();
  engine.pull_changes = true;

  ASSERT_TRUE(feed(engine));

  EXPECT_THAT(view_paths(engine), ElementsAre("/p1", "/p1/b.txt"));
  EXPECT_THAT(engine.pairs[0].pending, ElementsAre(PendingPath{"a.txt", true}, PendingPath{"b.txt", true}));
}

TEST_F(ScriptedFeedTest, FolderDeletedAndCreatedAtTheSamePathKeepsTheNewOne) {
  server_.put_file("/p1/d/old.txt", "old");
  Engine& engine = start_online({pair("p1", folder("one"))});
  ASSERT_TRUE(feed(engine));
  const std::string old_folder = server_.find("/p1/d")->id;
  const std::string old_file = server_.find("/p1/d/old.txt")->id;
  const std::string parent = server_.find("/p1")->id;
  // The new folder and file exist in the script alone. Their ids differ from the old ones while
  // the folder's path is the same, which is the point of the test.
  test::Node folder_node{.id = "new-d",
                         .parent_id = parent,
                         .name = "d",
                         .path = "/p1/d",
                         .dir = true,
                         .mtime = 5,
                         .etag = "e1"};
  test::Node file_node{.id = "new-f",
                       .parent_id = "new-d",
                       .name = "n.txt",
                       .path = "/p1/d/n.txt",
                       .mtime = 5,
                       .etag = "e2",
                       .content = "n",
                       .hash = test::sha256_hex("n")};
  // The first page creates /p1/d under a new id and deletes the old folder and file by id.
  // Removing by path, or clearing everything below /p1/d last, would take the new rows too. Its
  // hasMore asks for the second page.
  script({R"({"changes":[)" + server_.entry_json(folder_node) + "," + server_.entry_json(file_node) +
              R"(],"deleted":[")" + old_folder + R"(",")" + old_file + R"("],"cursor":"c1","hasMore":true})",
          R"({"changes":[],"deleted":[],"cursor":"c2","hasMore":false})"});
  server_.clear_journal();

  ASSERT_TRUE(feed(engine));

  EXPECT_THAT(view_paths(engine), ElementsAre("/p1", "/p1/d", "/p1/d/n.txt"));
  EXPECT_EQ((*state::remote_by_path(engine.db, "/p1/d"))->id, "new-d");
  std::vector<test::RecordedRequest> asked = server_.requests("GET", "/api/v1/changes");
  ASSERT_EQ(asked.size(), 2u);
  // The second request carries the first page's cursor, and the one stored in the end is the last
  // page's.
  EXPECT_EQ(asked[1].param("cursor"), "c1");
  EXPECT_EQ(meta(engine, "cursor"), "c2");
}

}  // namespace
}  // namespace zunt::engine
