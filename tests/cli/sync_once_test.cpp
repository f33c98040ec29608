// Whole syncs through the built program: `run --once` (and a continuous `run` where a console
// command is needed) against the fake server, each ending with both sides holding the same items
// and nothing lost.
#include <fmt/format.h>

#include "cli/sync_fixture.hpp"
#include "localfs/localfs.hpp"

namespace zunt::cli {
namespace {

using nlohmann::json;

// Transfers of file content seen by the server: uploads of every kind and downloads.
std::vector<std::string> transfers(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const std::string& r : requests) {
    if ((r.find(" /api/v1/uploads") != std::string::npos && !r.ends_with("/uploads/known")) ||
        r.ends_with(" /api/v1/files/content")) {
      out.push_back(r);
    }
  }
  return out;
}

// The tree of `synced_base`.
const Tree kBase = {{"a.txt", "alpha"},       {"b.txt", "bravo"},         {"sub", std::nullopt},
                    {"sub/c.txt", "charlie"}, {"sub/deep", std::nullopt}, {"sub/deep/d.txt", "delta"},
                    {"other", std::nullopt}};

Tree base_with(std::vector<std::pair<std::string, std::optional<std::string>>> set,
               std::vector<std::string> drop = {}) {
  Tree t = kBase;
  for (const std::string& d : drop) {
    std::erase_if(t, [&](const auto& e) { return e.first == d || e.first.starts_with(d + "/"); });
  }
  for (auto& [rel, data] : set) t[rel] = data;
  return t;
}

class SyncOnceTest : public SyncTest {
 public:
  // The pair "docs" (local folder "docs", server folder "/Docs") synced once with a few files, a
  // folder with a sub-folder and an empty folder.
  void synced_base() {
    add_pair("docs", "docs", "/Docs");
    put_local("docs/a.txt", "alpha");
    put_local("docs/b.txt", "bravo");
    put_local("docs/sub/c.txt", "charlie");
    put_local("docs/sub/deep/d.txt", "delta");
    folder("docs/other");
    ASSERT_NO_FATAL_FAILURE(sync_once());
    ASSERT_EQ(kBase, server_tree("/Docs"));
    ASSERT_EQ(kBase, local_tree("docs"));
  }
  // The ids of the server items below "/Docs" by rel.
  std::map<std::string, std::string> server_ids() const {
    std::map<std::string, std::string> ids;
    for (const test::Node& n : server_.nodes()) {
      if (n.path.starts_with("/Docs/")) ids[n.path.substr(6)] = n.id;
    }
    return ids;
  }
};

// ---- first sync ----

struct FirstSyncCase {
  const char* policy;
  const char* kept_here;  // what "both.txt" holds on both sides in the end
  bool conflict;          // the two versions are left to the user as a conflict first
  bool trashed;           // this computer's version of "both.txt" went to the trash
};

void PrintTo(const FirstSyncCase& c, std::ostream* os) { *os << c.policy; }

class FirstSyncTest : public SyncOnceTest, public ::testing::WithParamInterface<FirstSyncCase> {};

// A name that a URL must encode: "?" too where the system allows it in a name.
#ifdef _WIN32
constexpr const char* kEncodedName = "Gr\u00fc\u00dfe & 100% #1.txt";
#else
constexpr const char* kEncodedName = "Gr\u00fc\u00dfe & 100% #1?.txt";
#endif

TEST_P(FirstSyncTest, BothSidesEndWithEverythingAndThePolicyDecidesTheClash) {
  const FirstSyncCase& c = GetParam();
  add_pair("docs", "docs", "/Docs", {"--first-sync", c.policy});
  server_.set_part_size(32 * 1024);  // the large files go in parts
  // Items on one side only, with a sub-folder, an empty folder, an empty file, a file of several
  // parts and names that need encoding.
  const Tree here = {
      {"here.txt", "only here"},    {"dir", std::nullopt}, {"dir/here.txt", "only here, below"},
      {"empty-here", std::nullopt}, {"zero-here.txt", ""}, {"large-here.bin", std::string(100'000, 'h')},
      {kEncodedName, "encoded"}};
  const Tree there = {{"there.txt", "only there"},
                      {"dir", std::nullopt},
                      {"dir/there.txt", "only there, below"},
                      {"empty-there", std::nullopt},
                      {"zero-there.txt", ""},
                      {"large-there.bin", std::string(100'000, 't')},
                      {"na\u00efve caf\u00e9 +=;.txt", "encoded there"}};
  for (const auto& [rel, data] : here) {
    if (data) {
      put_local("docs/" + rel, *data);
    } else {
      folder("docs/" + rel);
    }
  }
  for (const auto& [rel, data] : there) {
    if (data) {
      server_.put_file("/Docs/" + rel, *data);
    } else {
      server_.add_folder("/Docs/" + rel);
    }
  }
  put_local("docs/same.txt", "same bytes");
  put_local("docs/both.txt", "this computer's version");
  server_.put_file("/Docs/same.txt", "same bytes");
  server_.put_file("/Docs/both.txt", "the server's version");
  const std::string same_id = server_.find("/Docs/same.txt")->id;

  ProgramRun r = run_once();
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> sent = requests_under("/api/v1/uploads/");
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& p) {
    return p.ends_with("/parts/3");
  })) << "the large file in four parts";
  if (c.conflict) {
    EXPECT_TRUE(r.out.starts_with("1 conflict")) << r.out;
    ASSERT_EQ(1u, server_.conflicts().size());
    const test::ConflictState conflict = server_.conflicts()[0];
    EXPECT_EQ("/Docs/both.txt", conflict.path);
    const json open = status_json()["conflicts"];
    ASSERT_EQ(1u, open.size()) << open;
    EXPECT_EQ("docs", open[0]["pair"]);
    EXPECT_EQ("both.txt", open[0]["rel"]);
    // Until the user decides, each side keeps its own version.
    EXPECT_EQ("this computer's version", read(work_ / "docs/both.txt"));
    EXPECT_EQ("the server's version", server_.find("/Docs/both.txt")->content);
    ASSERT_TRUE(server_.settle_conflict(conflict.id, "both"));
    r = run_once();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, status_json()["conflicts"].size());
  } else {
    EXPECT_TRUE(server_.conflicts().empty());
  }
  EXPECT_TRUE(r.out.starts_with("Up to date")) << r.out;

  Tree want = {{"same.txt", "same bytes"}, {"both.txt", c.kept_here}};
  want.insert(here.begin(), here.end());
  want.insert(there.begin(), there.end());
  if (c.conflict) want["both (Test PC).txt"] = "this computer's version";
  EXPECT_EQ(want, local_tree("docs"));
  expect_in_step("docs", "/Docs");
  EXPECT_EQ(same_id, server_.find("/Docs/same.txt")->id);  // taken as it is, not sent again
  const Tree trashed = c.trashed ? Tree{{"both.txt", "this computer's version"}} : Tree{};
  EXPECT_EQ(trashed, trash_tree());
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(Policies, FirstSyncTest,
                         ::testing::Values(FirstSyncCase{"merge", "the server's version", true, true},
                                           FirstSyncCase{"computer-wins", "this computer's version", false,
                                                         false},
                                           FirstSyncCase{"server-wins", "the server's version", false, true}),
                         [](const auto& info) {
                           std::string name = info.param.policy;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(SyncOnceTest, BackupSendsThisComputersSideAndNeverTakesTheServers) {
  add_pair("docs", "docs", "/Docs", {"--mode", "backup"});
  put_local("docs/a.txt", "alpha");
  put_local("docs/b.txt", "bravo");
  put_local("docs/sub/c.txt", "charlie");
  put_local("docs/d.txt", "delta");
  server_.put_file("/Docs/there.txt", "only there");
  sync_once();
  const Tree first = {{"a.txt", "alpha"},
                      {"b.txt", "bravo"},
                      {"d.txt", "delta"},
                      {"sub", std::nullopt},
                      {"sub/c.txt", "charlie"}};
  EXPECT_EQ(first, local_tree("docs"));
  Tree there = first;
  there["there.txt"] = "only there";
  EXPECT_EQ(there, server_tree("/Docs"));
  const std::string moved_id = server_.find("/Docs/d.txt")->id;

  // An edit, a deletion and a move here go up; an edit on the server is neither taken nor undone,
  // and the file changed on both sides gets this computer's version.
  put_local("docs/a.txt", "alpha 2");
  fs::remove(work_ / "docs/b.txt");
  put_local("docs/new.txt", "new here");
  fs::rename(work_ / "docs/d.txt", work_ / "docs/sub/d2.txt");
  server_.put_file("/Docs/sub/c.txt", "charlie on the server");
  server_.put_file("/Docs/a.txt", "alpha on the server");
  sync_once();
  const Tree second = {{"a.txt", "alpha 2"},
                       {"new.txt", "new here"},
                       {"sub", std::nullopt},
                       {"sub/c.txt", "charlie"},
                       {"sub/d2.txt", "delta"}};
  EXPECT_EQ(second, local_tree("docs"));
  there = second;
  there["sub/c.txt"] = "charlie on the server";
  there["there.txt"] = "only there";
  EXPECT_EQ(there, server_tree("/Docs"));
  EXPECT_EQ(moved_id, server_.find("/Docs/sub/d2.txt").value_or(test::Node{}).id);
  EXPECT_TRUE(trash_tree().empty()) << ::testing::PrintToString(trash_tree());
  expect_settled();
}

// ---- changes on either side after a first sync ----

struct ChangeCase {
  const char* name;
  std::function<void(SyncOnceTest&)> change;
  Tree want;                                               // both sides in the end
  std::vector<std::pair<std::string, std::string>> moved;  // server items that keep their id: from, to
  bool transfers = true;                                   // content goes up or down
  const char* trashed = nullptr;                           // an item put in the trash here
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeTest : public SyncOnceTest, public ::testing::WithParamInterface<ChangeCase> {};

// Moves through a name of its own on the way, so that a rename that changes only the letter case
// happens under Wine too, which reports such a rename done and leaves the name as it was; the end
// is the same file under the new name, as after a rename in one step.
void local_move(SyncOnceTest& t, const std::string& from, const std::string& to) {
  fs::rename(t.work_ / "docs" / from, t.work_ / "docs" / ".moving");
  fs::rename(t.work_ / "docs" / ".moving", t.work_ / "docs" / to);
}

TEST_P(ChangeTest, TheChangeReachesTheOtherSide) {
  const ChangeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(synced_base());
  const std::map<std::string, std::string> ids = server_ids();
  const std::optional<std::string> before = localfs::file_identity(work_ / "docs/a.txt");
  ASSERT_TRUE(before.has_value());
  server_.clear_journal();

  c.change(*this);
  const ProgramRun r = run_once();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Up to date", r.out.substr(0, r.out.find(" ("))) << r.out;

  EXPECT_EQ(c.want, local_tree("docs"));
  expect_in_step("docs", "/Docs");
  for (const auto& [from, to] : c.moved) {
    std::optional<test::Node> now = server_.find("/Docs/" + to);
    ASSERT_TRUE(now.has_value()) << to;
    EXPECT_EQ(ids.at(from), now->id) << from << " -> " << to;
  }
  const std::vector<std::string> sent = transfers(requests_under("/api/v1/"));
  if (!c.transfers) {
    EXPECT_TRUE(sent.empty()) << ::testing::PrintToString(sent);
  }
  if (c.trashed) {
    EXPECT_TRUE(trash_tree().contains(c.trashed)) << ::testing::PrintToString(trash_tree());
  } else {
    EXPECT_TRUE(trash_tree().empty()) << ::testing::PrintToString(trash_tree());
  }
  if (!c.transfers && c.moved.size() == 1 && c.moved[0].first == "a.txt") {
    // A move on the server moves the file here too: the same file, not a new download.
    EXPECT_EQ(before, localfs::file_identity(work_ / "docs" / c.moved[0].second));
  }
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(
    Sides, ChangeTest,
    ::testing::Values(ChangeCase{"EditHere",
                                 [](SyncOnceTest& t) { t.put_local("docs/a.txt", "alpha, edited"); },
                                 base_with({{"a.txt", "alpha, edited"}}),
                                 {{"a.txt", "a.txt"}}},
                      ChangeCase{
                          "EditThere",
                          [](SyncOnceTest& t) { t.server_.put_file("/Docs/a.txt", "alpha, edited", 1); },
                          base_with({{"a.txt", "alpha, edited"}}),
                          {{"a.txt", "a.txt"}}},
                      ChangeCase{"SameEditOnBothSides",
                                 [](SyncOnceTest& t) {
                                   t.put_local("docs/a.txt", "alpha, edited");
                                   t.server_.put_file("/Docs/a.txt", "alpha, edited", 1);
                                 },
                                 base_with({{"a.txt", "alpha, edited"}}),
                                 {{"a.txt", "a.txt"}},
                                 false},
                      ChangeCase{"DeleteHere",
                                 [](SyncOnceTest& t) { fs::remove(t.work_ / "docs/b.txt"); },
                                 base_with({}, {"b.txt"}),
                                 {},
                                 false},
                      ChangeCase{"DeleteThere",
                                 [](SyncOnceTest& t) { t.server_.remove("/Docs/b.txt"); },
                                 base_with({}, {"b.txt"}),
                                 {},
                                 false,
                                 "b.txt"},
                      ChangeCase{"DeleteFolderHere",
                                 [](SyncOnceTest& t) { fs::remove_all(t.work_ / "docs/sub"); },
                                 base_with({}, {"sub"}),
                                 {},
                                 false},
                      ChangeCase{"DeleteFolderThere",
                                 [](SyncOnceTest& t) { t.server_.remove("/Docs/sub"); },
                                 base_with({}, {"sub"}),
                                 {},
                                 false,
                                 "sub"},
                      ChangeCase{"RenameHere",
                                 [](SyncOnceTest& t) { local_move(t, "a.txt", "a2.txt"); },
                                 base_with({{"a2.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "a2.txt"}},
                                 false},
                      ChangeCase{"RenameLetterCaseHere",
                                 [](SyncOnceTest& t) { local_move(t, "a.txt", "A.txt"); },
                                 base_with({{"A.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "A.txt"}},
                                 false},
                      ChangeCase{"MoveHere",
                                 [](SyncOnceTest& t) { local_move(t, "a.txt", "other/a.txt"); },
                                 base_with({{"other/a.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "other/a.txt"}},
                                 false},
                      ChangeCase{"RenameFolderHere",
                                 [](SyncOnceTest& t) { local_move(t, "sub", "papers"); },
                                 base_with({{"papers", std::nullopt},
                                            {"papers/c.txt", "charlie"},
                                            {"papers/deep", std::nullopt},
                                            {"papers/deep/d.txt", "delta"}},
                                           {"sub"}),
                                 {{"sub", "papers"}, {"sub/deep/d.txt", "papers/deep/d.txt"}},
                                 false},
                      ChangeCase{"RenameThere",
                                 [](SyncOnceTest& t) { t.server_.move("/Docs/a.txt", "/Docs/a2.txt"); },
                                 base_with({{"a2.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "a2.txt"}},
                                 false},
                      ChangeCase{"RenameLetterCaseThere",
                                 [](SyncOnceTest& t) { t.server_.move("/Docs/a.txt", "/Docs/A.txt"); },
                                 base_with({{"A.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "A.txt"}},
                                 false},
                      ChangeCase{"MoveThere",
                                 [](SyncOnceTest& t) { t.server_.move("/Docs/a.txt", "/Docs/other/a.txt"); },
                                 base_with({{"other/a.txt", "alpha"}}, {"a.txt"}),
                                 {{"a.txt", "other/a.txt"}},
                                 false},
                      ChangeCase{"RenameFolderThere",
                                 [](SyncOnceTest& t) { t.server_.move("/Docs/sub", "/Docs/papers"); },
                                 base_with({{"papers", std::nullopt},
                                            {"papers/c.txt", "charlie"},
                                            {"papers/deep", std::nullopt},
                                            {"papers/deep/d.txt", "delta"}},
                                           {"sub"}),
                                 {{"sub", "papers"}},
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the mass-delete hold ----

struct HoldCase {
  const char* name;
  const char* command;
  bool whole_folder;  // the folder holding the files is deleted, not the files one by one
  size_t items_left;  // on both sides in the end
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class DeleteHoldTest : public SyncOnceTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(DeleteHoldTest, ManyDeletionsWaitForTheUsersWord) {
  const HoldCase& c = GetParam();
  add_pair("docs", "docs", "/Docs");
  // 30 files, 25 of them in "box": deleting those is more than the limit of a 30-file pair (20),
  // so none of them is deleted on the server.
  for (int i = 0; i < 30; ++i) {
    put_local(std::string(i < 25 ? "docs/box/f" : "docs/f") + std::to_string(i) + ".txt",
              "file " + std::to_string(i));
  }
  sync_once();
  ASSERT_EQ(31u, server_tree("/Docs").size());
  if (c.whole_folder) {
    fs::remove_all(work_ / "docs/box");
  } else {
    for (int i = 0; i < 25; ++i) fs::remove(work_ / "docs/box" / ("f" + std::to_string(i) + ".txt"));
  }
  put_local("docs/new.txt", "new here");

  const ProgramRun once = run_once();
  ASSERT_EQ(0, once.status) << once.err;
  EXPECT_TRUE(once.out.starts_with("a folder needs a decision")) << once.out;
  EXPECT_EQ(json({{"kind", "deletes"}, {"count", 25}}), pair_status("docs")["hold"]) << status_json();
  EXPECT_TRUE(
      has_activity("Paused: 25 files were deleted here. Delete them on the server too, or restore them?"));
  const ProgramRun status = run({"status"});
  EXPECT_NE(std::string::npos, status.out.find("\"kind\": \"deletes\"")) << status.out;
  EXPECT_EQ(32u, server_tree("/Docs").size()) << "the rest of the plan still ran";
  EXPECT_EQ("new here", server_.find("/Docs/new.txt")->content);

  // A new run holds them again; the user's word through the console lets it go on.
  fs::remove(state_ / "status.json");
  std::unique_ptr<LiveRun> live = start_run();
  ASSERT_TRUE(live->wait_until([&] { return !pair_status("docs")["hold"].is_null(); })) << live->err();
  live->type(std::string(c.command) + " docs\n");
  // Done once the pass that carried the word out has ended (and so recorded what it did).
  ASSERT_TRUE(live->wait_until([&] {
    return pair_status("docs")["hold"].is_null() && !status_json().value("busy", true) &&
           local_tree("docs") == server_tree("/Docs");
  })) << live->err();
  live->type("quit\n");
  EXPECT_EQ(0, live->finish()) << live->err();

  EXPECT_EQ(c.items_left, local_tree("docs").size());
  expect_in_step("docs", "/Docs");
  EXPECT_TRUE(trash_tree().empty());
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(Commands, DeleteHoldTest,
                         ::testing::Values(HoldCase{"AllowDeletes", "allow-deletes", false, 7},
                                           HoldCase{"AllowDeletesOfAFolder", "allow-deletes", true, 6},
                                           HoldCase{"Restore", "restore", false, 32},
                                           HoldCase{"RestoreAFolder", "restore", true, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- conflicts ----

struct ConflictCase {
  const char* name;
  const char* resolution;
  bool raced;                 // the server's file changes while this computer's version goes up
  Tree want;                  // both sides in the end
  bool mine_trashed = true;   // this computer's version went to the trash before the server's came
  bool mine_deleted = false;  // the user deletes this computer's version before the resolution
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictTest : public SyncOnceTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTest, ChangedOnBothSidesWaitsForTheServersResolution) {
  const ConflictCase& c = GetParam();
  add_pair("docs", "docs", "/Docs");
  server_.put_file("/Docs/notes.txt", "base");
  sync_once();
  ASSERT_EQ("base", read(work_ / "docs/notes.txt"));

  put_local("docs/notes.txt", "mine");
  if (c.raced) {
    server_.watch([](test::FakeServer& s, const test::RecordedRequest& req) {
      if (req.path.starts_with("/api/v1/uploads") && !req.path.ends_with("/known") &&
          s.find("/Docs/notes.txt")->content == "base") {
        s.put_file("/Docs/notes.txt", "theirs", 1'700'000'100'000);
      }
    });
  } else {
    server_.put_file("/Docs/notes.txt", "theirs", 1'700'000'100'000);
  }
  ProgramRun r = run_once();
  server_.watch(nullptr);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("1 conflict")) << r.out;
  ASSERT_EQ(1u, server_.conflicts().size());
  const test::ConflictState conflict = server_.conflicts()[0];
  EXPECT_EQ("Test PC", conflict.device_name);
  EXPECT_EQ(json::array({{{"pair", "docs"}, {"rel", "notes.txt"}, {"conflictId", conflict.id}}}),
            status_json()["conflicts"]);
  EXPECT_EQ("mine", read(work_ / "docs/notes.txt"));
  EXPECT_EQ("theirs", server_.find("/Docs/notes.txt")->content);
  // Another run leaves an open conflict alone.
  r = run_once();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, server_.conflicts().size());
  EXPECT_EQ("mine", read(work_ / "docs/notes.txt"));

  if (c.mine_deleted) fs::remove(work_ / "docs/notes.txt");
  ASSERT_TRUE(server_.settle_conflict(conflict.id, c.resolution));
  r = run_once();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("Up to date")) << r.out;
  EXPECT_EQ(0u, status_json()["conflicts"].size());
  EXPECT_EQ(c.want, local_tree("docs"));
  expect_in_step("docs", "/Docs");
  const Tree trashed = c.mine_trashed ? Tree{{"notes.txt", "mine"}} : Tree{};
  EXPECT_EQ(trashed, trash_tree());
  EXPECT_EQ(1u, server_.conflicts().size()) << "reported once";
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, ConflictTest,
    ::testing::Values(
        ConflictCase{"computer", "computer", false, {{"notes.txt", "mine"}}, false},
        ConflictCase{"server", "server", false, {{"notes.txt", "theirs"}}},
        ConflictCase{"both", "both", false, {{"notes.txt", "theirs"}, {"notes (Test PC).txt", "mine"}}},
        ConflictCase{"ChangedDuringTheUpload",
                     "both",
                     true,
                     {{"notes.txt", "theirs"}, {"notes (Test PC).txt", "mine"}}},
        ConflictCase{"ServerAfterMineWasDeleted", "server", false, {{"notes.txt", "theirs"}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the server away, the token revoked, the change history reset ----

struct OutageCase {
  const char* name;
  bool at_start;      // the server is gone before the run starts; else when the first upload arrives
  bool signed_out;    // instead of going away, the server revokes the token at the first upload
  const char* error;  // what the run's error says
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class OutageTest : public SyncOnceTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(OutageTest, EditsMadeWhileTheServerIsAwayGoUpWhenItIsBack) {
  const OutageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(synced_base());
  put_local("docs/a.txt", "alpha, edited");
  put_local("docs/new.txt", "new here");
  fs::remove(work_ / "docs/b.txt");
  server_.put_file("/Docs/sub/c.txt", "charlie, edited there", 1);
  const Tree here = local_tree("docs");
  const Tree there = server_tree("/Docs");
  if (c.at_start) {
    set_server_down(true);
  } else {
    const std::string token = device_token();
    server_.watch([this, &c, token](test::FakeServer& s, const test::RecordedRequest& req) {
      if (!req.path.starts_with("/api/v1/uploads")) return;
      if (c.signed_out) {
        s.revoke_token(token);
      } else {
        set_server_down(true);
      }
    });
  }

  const ProgramRun away = run_once();
  EXPECT_EQ(1, away.status);
  EXPECT_NE(std::string::npos, away.err.find(c.error)) << away.err;
  EXPECT_FALSE(status_json().value("online", true)) << status_json();
  EXPECT_EQ(c.signed_out, status_json().value("signedOut", !c.signed_out)) << status_json();
  if (c.at_start) {
    EXPECT_EQ(here, local_tree("docs"));
    EXPECT_EQ(there, server_tree("/Docs"));
  }

  server_.watch(nullptr);
  set_server_down(false);
  if (c.signed_out) {
    ASSERT_EQ(0, login(server_.base_url()).status);
  }
  sync_once();
  EXPECT_EQ(
      base_with({{"a.txt", "alpha, edited"}, {"new.txt", "new here"}, {"sub/c.txt", "charlie, edited there"}},
                {"b.txt"}),
      local_tree("docs"));
  expect_in_step("docs", "/Docs");
  expect_kept("docs", "/Docs", {"alpha, edited", "new here", "charlie, edited there"});
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, OutageTest,
    ::testing::Values(OutageCase{"BeforeTheRun", true, false, "Error: can't reach the server: "},
                      OutageCase{"DuringTheFirstUpload", false, false, "Error: can't reach the server\n"},
                      OutageCase{"SignedOutDuringTheFirstUpload", false, true,
                                 "Error: signed out: sign in again\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncOnceTest, ARevokedTokenStopsTheRunUntilTheUserSignsInAgain) {
  ASSERT_NO_FATAL_FAILURE(synced_base());
  put_local("docs/a.txt", "alpha, edited");
  server_.revoke_token(device_token());
  server_.clear_journal();

  const ProgramRun r = run_once();
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error: signed out: sign in again\n", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(status_json().value("signedOut", false)) << status_json();
  EXPECT_EQ("error", status_json().value("state", ""));
  EXPECT_EQ(std::vector<std::string>{"GET /api/v1/me"}, requests_under("/api/v1/"));
  EXPECT_EQ("alpha, edited", read(work_ / "docs/a.txt"));
  EXPECT_EQ("alpha", server_.find("/Docs/a.txt")->content);

  ASSERT_EQ(0, login(server_.base_url()).status);
  sync_once();
  EXPECT_EQ(base_with({{"a.txt", "alpha, edited"}}), local_tree("docs"));
  expect_in_step("docs", "/Docs");
  expect_settled();
}

struct RootGoneCase {
  const char* name;
  bool local;        // this computer's folder is gone; else the server's
  const char* kind;  // the pair's hold
};

void PrintTo(const RootGoneCase& c, std::ostream* os) { *os << c.name; }

class RootGoneTest : public SyncOnceTest, public ::testing::WithParamInterface<RootGoneCase> {};

TEST_P(RootGoneTest, APairWhoseFolderIsGoneWaitsAndDeletesNothing) {
  const RootGoneCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(synced_base());
  if (c.local) {
    fs::rename(work_ / "docs", work_ / "unplugged");
  } else {
    ASSERT_TRUE(server_.move("/Docs", "/Elsewhere"));
  }
  for (int run = 0; run < 2; ++run) {
    const ProgramRun r = run_once();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.out.starts_with("a folder needs a decision")) << r.out;
    EXPECT_EQ(json({{"kind", c.kind}}), pair_status("docs")["hold"]) << status_json();
    EXPECT_EQ(kBase, c.local ? server_tree("/Docs") : local_tree("docs"));
    EXPECT_EQ(kBase, c.local ? local_tree("unplugged") : server_tree("/Elsewhere"));
    EXPECT_TRUE(trash_tree().empty());
  }
  if (!c.local) return;  // only a command lifts that hold
  fs::rename(work_ / "unplugged", work_ / "docs");
  put_local("docs/back.txt", "back again");
  sync_once();
  EXPECT_EQ(base_with({{"back.txt", "back again"}}), server_tree("/Docs"));
  expect_in_step("docs", "/Docs");
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(Sides, RootGoneTest,
                         ::testing::Values(RootGoneCase{"Here", true, "localMissing"},
                                           RootGoneCase{"There", false, "remoteMissing"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a server folder that another device deleted ----

struct GoneFolderCase {
  const char* name;
  const char* word;  // typed in a continuous run once the pair waits
  bool made_again;   // another device makes the folder again, empty, before the word
};

void PrintTo(const GoneFolderCase& c, std::ostream* os) { *os << c.name; }

class GoneFolderTest : public SyncOnceTest, public ::testing::WithParamInterface<GoneFolderCase> {};

// The pair waits and says why until the user's word: "restore" brings the server folder back from
// this computer, "allow-deletes" takes the deletion here too (files to the trash). A file edited
// here meanwhile is uploaded either way. A folder made again in the old one's place changes none
// of this, in the same run or the next.
TEST_P(GoneFolderTest, APairWhoseServerFolderWasDeletedWaitsForTheUsersWord) {
  const GoneFolderCase& c = GetParam();
  const std::string note =
      "Paused: /Docs is missing on the server. Restore it from this computer (restore docs), or delete the "
      "files here too (allow-deletes docs)?";
  ASSERT_NO_FATAL_FAILURE(synced_base());
  ASSERT_TRUE(server_.remove("/Docs"));
  put_local("docs/b.txt", "bravo, edited here");
  const Tree here = base_with({{"b.txt", "bravo, edited here"}});

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that sees the deletion" : "a later run");
    if (run == 1 && c.made_again) server_.add_folder("/Docs");
    fs::remove(state_ / "status.json");
    const ProgramRun r = run_once();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.out.starts_with("a folder needs a decision")) << r.out;
    EXPECT_EQ(json({{"kind", "remoteMissing"}}), pair_status("docs")["hold"]) << status_json();
    EXPECT_TRUE(has_activity(note)) << status_json();
    EXPECT_NE(std::string::npos, r.err.find(note)) << r.err;
    EXPECT_EQ(here, local_tree("docs"));
    EXPECT_TRUE(server_tree("/Docs").empty());
    EXPECT_TRUE(trash_tree().empty());
  }

  fs::remove(state_ / "status.json");
  std::unique_ptr<LiveRun> live = start_run();
  ASSERT_TRUE(live->wait_until([&] { return !pair_status("docs")["hold"].is_null(); })) << live->err();
  live->type(std::string(c.word) + " docs\n");
  ASSERT_TRUE(live->wait_until([&] {
    return pair_status("docs")["hold"].is_null() && !status_json().value("busy", true) &&
           server_.find("/Docs") && local_tree("docs") == server_tree("/Docs");
  })) << live->err();
  live->type("quit\n");
  EXPECT_EQ(0, live->finish()) << live->err();

  if (std::string_view(c.word) == "restore") {
    EXPECT_EQ(here, local_tree("docs"));
    EXPECT_TRUE(trash_tree().empty());
  } else {
    EXPECT_EQ((Tree{{"b.txt", "bravo, edited here"}}), local_tree("docs"));
    expect_kept("docs", "/Docs", {"alpha", "charlie", "delta"});
  }
  expect_in_step("docs", "/Docs");
  expect_settled();
}

INSTANTIATE_TEST_SUITE_P(Words, GoneFolderTest,
                         ::testing::Values(GoneFolderCase{"Restore", "restore", false},
                                           GoneFolderCase{"RestoreAfterItWasMadeAgain", "restore", true},
                                           GoneFolderCase{"AllowDeletes", "allow-deletes", false},
                                           GoneFolderCase{"AllowDeletesAfterItWasMadeAgain", "allow-deletes",
                                                          true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncOnceTest, AResetChangeHistoryIsReadAgainInFullAndNothingIsLost) {
  ASSERT_NO_FATAL_FAILURE(synced_base());
  server_.put_file("/Docs/a.txt", "alpha, edited there", 1);
  server_.remove("/Docs/b.txt");
  server_.put_file("/Docs/there.txt", "new there");
  ASSERT_TRUE(server_.move("/Docs/sub/c.txt", "/Docs/other/c.txt"));
  put_local("docs/here.txt", "new here");
  put_local("docs/sub/deep/d.txt", "delta, edited here");
  server_.reset_history();

  sync_once();
  EXPECT_TRUE(has_activity("Re-reading the server folders (the change history was reset)")) << status_json();
  EXPECT_EQ(base_with({{"a.txt", "alpha, edited there"},
                       {"there.txt", "new there"},
                       {"other/c.txt", "charlie"},
                       {"here.txt", "new here"},
                       {"sub/deep/d.txt", "delta, edited here"}},
                      {"b.txt", "sub/c.txt"}),
            local_tree("docs"));
  expect_in_step("docs", "/Docs");
  EXPECT_EQ((Tree{{"b.txt", "bravo"}}), trash_tree());
  expect_kept("docs", "/Docs",
              {"alpha, edited there", "new there", "new here", "delta, edited here", "charlie"});
  expect_settled();
}

// ---- partial download files ----

// Downloads cut off midway leave partial files to resume from. Once no download can resume one (its
// item was renamed, moved or deleted on the server), it goes; one that a download still needs stays
// through a sync whose download fails again, and is resumed; a file deleted here while its newer
// version was being downloaded is downloaded again from where the partial file stopped.
TEST_F(SyncOnceTest, PartialFilesGoOnceNoDownloadCanResumeThemAndTheOthersAreResumed) {
  constexpr const char* kContent = "/api/v1/files/content";
  constexpr size_t kCut = 64 * 1024;
  add_pair("docs", "docs", "/Docs");
  server_.put_file("/Docs/mine.bin", std::string(300'000, 'a'));
  sync_once();

  // New files and a newer version of one this computer has; every download is cut off midway, and
  // the server is gone from then on, so that the run ends with the partial files in place.
  const std::map<std::string, char> kNew = {
      {"renamed.bin", 'r'}, {"moved.bin", 'o'}, {"deleted.bin", 'd'}, {"needed.bin", 'n'}, {"mine.bin", 'b'}};
  for (const auto& [name, fill] : kNew) server_.put_file("/Docs/" + name, std::string(300'000, fill));
  server_.fault("GET", kContent, test::Fault{.truncate_at = kCut});
  server_.watch([](test::FakeServer& s, const test::RecordedRequest& r) {
    if (r.path == kContent) s.fault("*", "*", test::Fault{.drop = true});
  });
  const ProgramRun cut = run_once();
  server_.watch(nullptr);
  server_.clear_faults();
  const fs::path docs = work_ / "docs";
  for (const auto& [name, fill] : kNew) {
    const fs::path part = docs / ("." + name + ".zunt-part");
    ASSERT_TRUE(fs::exists(part)) << name << "\n" << cut.err;
    ASSERT_EQ(kCut, fs::file_size(part)) << name;
  }

  // Meanwhile the server renames, moves and deletes three of them, and this computer deletes its
  // copy of the file whose newer version was coming; the next download of "needed.bin" fails.
  ASSERT_TRUE(server_.move("/Docs/renamed.bin", "/Docs/renamed-there.bin"));
  server_.add_folder("/Docs/sub");
  ASSERT_TRUE(server_.move("/Docs/moved.bin", "/Docs/sub/moved.bin"));
  ASSERT_TRUE(server_.remove("/Docs/deleted.bin"));
  fs::remove(docs / "mine.bin");
  const std::string needed_id = server_.find("/Docs/needed.bin")->id;
  const std::string mine_id = server_.find("/Docs/mine.bin")->id;
  server_.watch([needed_id](test::FakeServer& s, const test::RecordedRequest& r) {
    if (r.path == kContent && r.param("id") == needed_id) {
      s.fault(
          "GET", kContent,
          test::Fault{.status = 503, .body = R"({"error":{"code":"busy","message":"busy"}})", .times = 1});
    }
  });
  server_.clear_journal();
  (void)run_once();
  server_.watch(nullptr);
  const std::string resumed = fmt::format("bytes={}-", kCut);
  auto ranges_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const test::RecordedRequest& r : server_.requests("GET", kContent)) {
      if (r.param("id") == id) out.push_back(r.header("range").value_or("whole"));
    }
    return out;
  };
  EXPECT_EQ(ranges_of(mine_id), std::vector<std::string>{resumed});
  EXPECT_EQ(std::string(300'000, 'b'), read(docs / "mine.bin"));
  Tree left;
  for (const auto& [rel, data] : local_tree("docs")) {
    if (rel.ends_with(".zunt-part")) left[rel] = data;
  }
  EXPECT_EQ((Tree{{".needed.bin.zunt-part", std::to_string(kCut)}}), left)
      << "only the partial file that a download still needs stays";

  server_.clear_journal();
  sync_once();
  EXPECT_EQ(ranges_of(needed_id), std::vector<std::string>{resumed});
  expect_in_step("docs", "/Docs");  // no partial file is left anywhere
  expect_settled();
}

}  // namespace
}  // namespace zunt::cli
