/*
 * Runs planner actions through execute_action against a fake server and a real local folder. The
 * tests first set up what the planner would have known, mainly a row in the server view and a base
 * row, then run an action and reduce its outcome to a short text. They go on to check what it left
 * behind: the item on the other side, both rows, the activity note and the requests sent. Actions
 * that upload or trash local files also get a comparison, which the disk must still match where it
 * lists the file.
 */
#include "engine/act/execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/transfer/upload_session.hpp"
#include "engine/transfer_fixture.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;
using Action = planner::Action;

class ExecuteTest : public TransferFixture {
 public:
  void SetUp() override {
    TransferFixture::SetUp();
    // Trashed files go to this folder, where the tests can look for them, although the note still
    // speaks of the Recycle Bin.
    rig().options.trash_dir = dir_ / "trash";
    // Points at the context the actions work on and does not copy it, so a test can see
    // pull_changes once an action has set it.
    sync_ = &rig().sync();
  }
  ActionOutcome run(Action action, const LocalComparison& c = {}) {
    return *block_on(execute_action(*sync_, std::move(action), c));
  }
  // The server's item at `path`, also stored in the server view.
  model::Entry known(const std::string& path) {
    // The item has to be on the server at this moment. Tests that need it gone call this first and
    // remove it afterwards, which leaves the view out of date.
    test::Node n = *server_.find(path);
    model::Entry e{.id = n.id,
                   .parent_id = n.parent_id,
                   .name = n.name,
                   .path = n.path,
                   .kind = n.dir ? model::EntryKind::Dir : model::EntryKind::File,
                   .size = n.size(),
                   .mtime = n.mtime,
                   .etag = n.etag};
    if (!n.dir) e.hash = n.hash;
    EXPECT_TRUE(state::put_remote(rig().db, e));
    return e;
  }
  // Sets only the path and the item id, so the row says that the item was synced but not in which
  // version; in_step() adds the etag and hash. ASSERT_TRUE works here because the function returns
  // nothing, while the helpers that return a value have to use EXPECT_TRUE.
  void base(const std::string& rel, const std::string& item_id) {
    ASSERT_TRUE(state::put_base(rig().db, "p", model::BaseRow{.rel = rel, .item_id = item_id}));
  }
  // The server's file at "/p/" + rel, in the server view and in the base as last synced.
  model::Entry in_step(const std::string& rel) {
    model::Entry e = known("/p/" + rel);
    EXPECT_TRUE(state::put_base(rig().db, "p",
                                model::BaseRow{.rel = rel, .item_id = e.id, .etag = e.etag, .hash = e.hash}));
    return e;
  }
  std::optional<model::BaseRow> base_row(const std::string& rel) {
    return *state::base_row(rig().db, "p", rel);
  }
  // New notes are put at the front, so the first one belongs to the action run last.
  std::string last_note() { return rig().activity.empty() ? "" : rig().activity.front().text; }
  // A Problem gives its own text, so tests can compare it in full. A Failed gives "failed: " and
  // the error, which tests cut to the first six letters so as not to depend on the error's
  // wording.
  static std::string kind(const ActionOutcome& o) {
    if (std::holds_alternative<ActionOutcome::Done>(o)) return "done";
    if (const auto* p = std::get_if<ActionOutcome::Problem>(&o)) return p->text();
    return "failed: " + std::get<ActionOutcome::Failed>(o).error.to_string();
  }
  // A comparison that saw the local file `rel` as it is now, with its hash.
  LocalComparison saw(const std::string& rel) {
    // Written a minute ago, so that it no longer counts as being written.
    EXPECT_TRUE(localfs::set_mtime(local_ / rel, localfs::now_ms() - 60'000));
    LocalComparison c;
    // Read after the time was moved back. A stamp taken before would differ from the file on disk,
    // and the file would look changed.
    FileStamp s = *read_stamp(local_, rel);
    c.local.push_back(model::LocalEntry{.rel = rel, .hash = hash(rel), .size = s.size, .mtime = s.mtime});
    index_comparison(c);
    return c;
  }

  PairSync* sync_ = nullptr;  // the context the actions run in
};

TEST_F(ExecuteTest, RemoteMoves) {
  // Only the letter case changes: a rename, no move.
  server_.put_file("/p/a/Report.txt", "R");
  model::Entry report = known("/p/a/Report.txt");
  base("a/Report.txt", report.id);
  EXPECT_EQ(
      "done",
      kind(run(Action::MoveRemote{.item_id = report.id, .from = "a/Report.txt", .to = "a/report.txt"})));
  EXPECT_EQ(1u, count("POST", "/api/v1/files/rename"));
  EXPECT_EQ(0u, count("POST", "/api/v1/files/move"));
  EXPECT_TRUE(server_.find("/p/a/report.txt"));
  EXPECT_TRUE(base_row("a/report.txt"));
  EXPECT_EQ("Renamed from a/Report.txt on the server", last_note());

  // Into folders the server doesn't have yet: created from the top, base rows for local folders.
  fs::create_directories(local_ / "x/y");
  server_.clear_journal();
  EXPECT_EQ("done",
            kind(run(Action::MoveRemote{.item_id = report.id, .from = "a/report.txt", .to = "x/y/r.txt"})));
  // One request each for x and x/y.
  EXPECT_EQ(2u, count("POST", "/api/v1/files/mkdir"));
  EXPECT_TRUE(server_.find("/p/x/y/r.txt"));
  EXPECT_TRUE(*state::remote_by_path(rig().db, "/p/x/y"));
  EXPECT_TRUE(base_row("x"));
  EXPECT_TRUE(base_row("x/y/r.txt"));
  // The base row moves along with the file. A row left under the old path would describe an item
  // that is no longer there.
  EXPECT_FALSE(base_row("a/report.txt"));
}

TEST_F(ExecuteTest, LocalMovesNeverReplaceNorPassThroughALink) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  write("old.txt", 10);
  write("taken.txt", 5);
  fs::create_directories(dir_ / "outside");
  test_support::create_link(dir_ / "outside", local_ / "link");
  server_.put_file("/p/new.txt", "x");
  // The server already has the file under its new name while the base still calls it old.txt, the
  // state that a rename on the server leaves behind.
  base("old.txt", known("/p/new.txt").id);
  struct Case {
    std::string to, outcome;
  };
  // The move that succeeds comes last because it uses up old.txt. The two refused ones have to
  // leave that file in place, or the last could not work.
  for (const Case& c :
       {Case{"taken.txt", "failed"}, Case{"link/old.txt", "failed"}, Case{"new.txt", "done"}}) {
    std::string got = kind(run(Action::MoveLocal{.from = "old.txt", .to = c.to}));
    EXPECT_EQ(c.outcome, got.substr(0, c.outcome.size())) << c.to << ": " << got;
  }
  // Still the five bytes written above. The moved file has ten, so a move that replaced this one
  // would show.
  EXPECT_EQ(5u, fs::file_size(local_ / "taken.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_TRUE(fs::exists(local_ / "new.txt"));
  EXPECT_TRUE(base_row("new.txt"));
  EXPECT_EQ("Renamed from old.txt (changed on the server)", last_note());
}

TEST_F(ExecuteTest, DeletionsOnBothSides) {
  // The server's item went just before the request: rows and note all the same.
  server_.put_file("/p/gone.txt", "g");
  model::Entry gone = in_step("gone.txt");
  // The item disappears after the action was started with its id. That it is already gone counts
  // as success, because the deletion has reached its aim.
  server_.watch([](test::FakeServer& s, const test::RecordedRequest& r) {
    if (r.path == "/api/v1/files/delete") s.remove("/p/gone.txt");
  });
  EXPECT_EQ("done", kind(run(Action::DeleteRemote{.rel = "gone.txt", .item_id = gone.id})));
  server_.watch(nullptr);
  EXPECT_FALSE(base_row("gone.txt"));
  EXPECT_FALSE(*state::remote_by_id(rig().db, gone.id));
  EXPECT_EQ("Deleted on the server (in its recycle bin)", last_note());

  // Any other error answer fails the action: the item and its rows stay, and no note says it went.
  server_.put_file("/p/kept.txt", "k");
  model::Entry kept = in_step("kept.txt");
  // Only one answer is an error, so a second try inside the action would succeed and delete the
  // item. The checks below hold only if the action gives up after the first.
  server_.fault("POST", "/api/v1/files/delete", test::Fault{.status = 500, .times = 1});
  const size_t notes = rig().activity.size();
  EXPECT_EQ("failed", kind(run(Action::DeleteRemote{.rel = "kept.txt", .item_id = kept.id})).substr(0, 6));
  EXPECT_TRUE(server_.find("/p/kept.txt"));
  EXPECT_TRUE(base_row("kept.txt"));
  EXPECT_TRUE(*state::remote_by_id(rig().db, kept.id));
  EXPECT_EQ(notes, rig().activity.size());

  struct Case {
    std::string rel;
    std::function<LocalComparison(ExecuteTest&)> setup;  // after the comparison was taken
    std::string outcome;
    bool trashed;
  };
  // A file that is already missing counts as done: nothing reaches the trash, and its row is
  // dropped all the same. One that grew from 10 to 11 bytes after the comparison stays, with its
  // row.
  const Case cases[] = {
      {"same.txt",
       [](ExecuteTest& t) {
         t.write("same.txt", 10);
         return t.saw("same.txt");
       },
       "done", true},
      {"missing.txt", [](ExecuteTest&) { return LocalComparison{}; }, "done", false},
      {"grown.txt",
       [](ExecuteTest& t) {
         t.write("grown.txt", 10);
         LocalComparison c = t.saw("grown.txt");
         t.write("grown.txt", 11);
         return c;
       },
       "changed while syncing", false},
      // A folder holding a file the comparison never saw stays.
      {"dir",
       [](ExecuteTest& t) {
         t.write("dir/seen.txt", 3);
         LocalComparison c = t.saw("dir/seen.txt");
         c.local.push_back(model::LocalEntry{.rel = "dir", .is_dir = true});
         // saw() has already indexed the comparison, so it is indexed again once the folder's own
         // entry has been added.
         index_comparison(c);
         t.write("dir/new.txt", 3);
         return c;
       },
       "changed while syncing", false},
      {"dir2",
       [](ExecuteTest& t) {
         t.write("dir2/seen.txt", 3);
         LocalComparison c = t.saw("dir2/seen.txt");
         c.local.push_back(model::LocalEntry{.rel = "dir2", .is_dir = true});
         index_comparison(c);
         return c;
       },
       "done", true},
  };
  for (const Case& c : cases) {
    LocalComparison comparison = c.setup(*this);
    base(c.rel, "i-" + c.rel);
    EXPECT_EQ(c.outcome, kind(run(Action::TrashLocal{.rel = c.rel}, comparison))) << c.rel;
    EXPECT_EQ(c.trashed, fs::exists(dir_ / "trash" / c.rel)) << c.rel;
    // The row goes exactly when the action is done. After a refusal it has to stay, as the item is
    // still there and was synced before.
    EXPECT_EQ(c.outcome == "done", !base_row(c.rel).has_value()) << c.rel;
  }
  EXPECT_EQ("Deleted on the server: moved to the Recycle Bin", last_note());

  // Nothing is trashed through a link below the pair's folder.
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside/o.txt") << "O";
  test_support::create_link(dir_ / "outside", local_ / "link");
  EXPECT_EQ("failed", kind(run(Action::TrashLocal{.rel = "link/o.txt"})).substr(0, 6));
  EXPECT_TRUE(fs::exists(dir_ / "outside/o.txt"));
}

TEST_F(ExecuteTest, UploadsCopyKnownContentOrSendItThroughASession) {
  // Known content: a server-side copy, no content sent.
  const std::string content = write("known.txt", 2000);
  server_.add_known_content(content);
  // known_hashes is what this side believes the server holds, and add_known_content is what the
  // server really holds. Here the two agree; for the next file only the belief is set.
  rig().known_hashes.insert(hash("known.txt"));
  EXPECT_EQ("done", kind(run(Action::Upload{.rel = "known.txt"}, saw("known.txt"))));
  EXPECT_EQ(0u, count("PUT", "/api/v1/uploads/"));
  EXPECT_EQ("Uploaded (the server already had it, so it was copied there)", last_note());

  // Said to be known but no longer held: the content goes up in parts and the file is recorded.
  write("forgotten.txt", 2000, 'f');
  rig().known_hashes.insert(hash("forgotten.txt"));
  server_.clear_journal();
  EXPECT_EQ("done", kind(run(Action::Upload{.rel = "forgotten.txt"}, saw("forgotten.txt"))));
  // The 2000 bytes go up in two parts, which shows that the failed copy fell back to a normal
  // upload.
  EXPECT_EQ(2u, count("PUT", "/api/v1/uploads/"));
  EXPECT_EQ(hash("forgotten.txt"), server_.find("/p/forgotten.txt")->hash);
  EXPECT_EQ("Uploaded", last_note());
  EXPECT_FALSE(row("forgotten.txt"));

  // Content the comparison didn't hash is hashed here first. A folder missing on the server asks
  // for the server's changes, inline as on the pool.
  for (const std::string rel : {"unhashed.txt", "nowhere/new.txt"}) {
    write(rel, 10);
    // A file written just now would count as still being written, and these files do not go
    // through saw(), which otherwise moves the time back.
    ASSERT_TRUE(localfs::set_mtime(local_ / rel, localfs::now_ms() - 60'000));
  }
  EXPECT_EQ("done", kind(run(Action::Upload{.rel = "unhashed.txt"})));
  EXPECT_EQ(hash("unhashed.txt"), server_.find("/p/unhashed.txt")->hash);
  // Still unset after an upload that worked, so the request for changes seen below comes from the
  // missing folder.
  EXPECT_FALSE(sync_->pull_changes);
  // Unlike a move on the server, an upload does not create the missing folder. It ends as a
  // Problem and leaves the folder to the next look at the server's changes.
  EXPECT_EQ("the folder is missing on the server", kind(run(Action::Upload{.rel = "nowhere/new.txt"})));
  EXPECT_TRUE(sync_->pull_changes);
}

TEST_F(ExecuteTest, DownloadsCopyALocalTwinOrFetchTheContent) {
  // 70,000 bytes is above the 65,536 from which a local copy is looked for, so the twin on disk
  // can stand in for a download.
  const std::string content(70'000, 'T');
  std::ofstream(local_ / "twin.bin") << content;
  server_.put_file("/p/twin.bin", content);
  model::Entry twin = known("/p/twin.bin");
  // The time is read back from the file, because the twin is used only while its size and time on
  // disk are the recorded ones.
  ASSERT_TRUE(state::put_base(rig().db, "p",
                              model::BaseRow{.rel = "twin.bin",
                                             .item_id = twin.id,
                                             .etag = twin.etag,
                                             .hash = twin.hash,
                                             .size = 70'000,
                                             .mtime = read_stamp(local_, "twin.bin")->mtime}));
  server_.put_file("/p/d/copy.bin", content);
  model::Entry copy = known("/p/d/copy.bin");
  // The local folder d does not exist yet and is made on the way.
  EXPECT_EQ("done", kind(run(Action::Download{.rel = "d/copy.bin", .item_id = copy.id})));
  EXPECT_EQ(0u, count("GET", "/api/v1/files/content"));
  EXPECT_EQ(content.size(), fs::file_size(local_ / "d/copy.bin"));

  server_.put_file("/p/gone.bin", "g");
  model::Entry gone = known("/p/gone.bin");
  // Removed after known() stored it, so the view still offers an item that the server no longer
  // has.
  server_.remove("/p/gone.bin");
  EXPECT_EQ("deleted on the server meanwhile",
            kind(run(Action::Download{.rel = "gone.bin", .item_id = gone.id})));
  EXPECT_TRUE(sync_->pull_changes);
  EXPECT_FALSE(fs::exists(local_ / ".gone.bin.zunt-part"));
}

TEST_F(ExecuteTest, FoldersAndActionsThatAreNeverCarriedOut) {
  server_.add_folder("/p/f");
  model::Entry f = known("/p/f");
  EXPECT_EQ("done", kind(run(Action::CreateLocalFolder{.rel = "f", .item_id = f.id})));
  EXPECT_TRUE(fs::is_directory(local_ / "f"));
  EXPECT_TRUE(base_row("f"));

  fs::create_directories(local_ / "made");
  EXPECT_EQ("done", kind(run(Action::CreateRemoteFolder{.rel = "made"})));
  EXPECT_TRUE(server_.find("/p/made")->dir);
  EXPECT_TRUE(base_row("made"));

  server_.clear_journal();
  const size_t notes = rig().activity.size();
  // Both count as done without doing anything. The empty journal and the unchanged number of notes
  // show that neither side was touched.
  EXPECT_EQ("done", kind(run(Action::Problem{.rel = "x", .reason = "r"})));
  EXPECT_EQ("done", kind(run(Action::HoldDeletes{.count = 3})));
  EXPECT_TRUE(server_.journal().empty());
  EXPECT_EQ(notes, rig().activity.size());

  // No folder is made through a link below the pair's folder.
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::create_directories(dir_ / "outside");
  test_support::create_link(dir_ / "outside", local_ / "link");
  // The id belongs to a real folder, so it gives no reason to fail; the link in the path does.
  EXPECT_EQ("failed", kind(run(Action::CreateLocalFolder{.rel = "link/g", .item_id = f.id})).substr(0, 6));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace zunt::engine
