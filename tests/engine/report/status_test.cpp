/*
 * Turns engine state into the status shown to the user and checks the words, the JSON file and the
 * in-process channel. Two table tests feed plain facts to the functions that choose the overall
 * and the per-pair state, where the order of precedence is the whole point. The engine tests set
 * an engine's fields and store rows by hand, then let the status be summarized, written to
 * status.json and sent to the status channel. They also cover how the start and end of a pass
 * trigger a write, and what a failed write leaves on disk.
 */
#include "engine/report/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine_fixture.hpp"
#include "state/state.hpp"
#include "support/links.hpp"
#include "support/paths.hpp"
#include "support/real_windows.hpp"

namespace zunt::engine {
namespace {

namespace fs = std::filesystem;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text must not be
// empty, because an empty string is found at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The names in a folder, sorted, joined by spaces.
std::string listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so without the sort a comparison with a
  // fixed string could fail by chance.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Rows also switch on facts that have to lose, as with the paused row, which has 2 conflicts and a
// busy pass. Read together they give the order: signed out or a server fault, offline, paused,
// attention, syncing, idle. A new state needs rows against its neighbours on both sides.
TEST(StatusTest, StateAndDetailPrecedence) {
  struct Case {
    StateFacts facts;
    const char* state;
    const char* detail;
  };
  // Under "attention" the detail joins its parts in a fixed order, conflicts, then problems, then
  // holds, and leaves out those that are zero. One conflict is written in the singular, two in the
  // plural.
  const Case kCases[] = {
      {{.signed_out = true, .online = false, .paused = true, .conflicts = 1},
       "error",
       "Signed out: sign in again"},
      {{.online = false, .paused = true, .any_hold = true, .busy = true},
       "offline",
       "Can't reach the server"},
      {{.online = false, .fault = "Server error: HTTP 500", .paused = true},
       "error",
       "Server error: HTTP 500"},
      {{.online = true, .paused = true, .conflicts = 2, .busy = true}, "paused", "Paused"},
      {{.online = true, .conflicts = 1, .problems = 2, .busy = true},
       "attention",
       "1 conflict, 2 can't sync"},
      {{.online = true, .conflicts = 2}, "attention", "2 conflicts"},
      {{.online = true, .problems = 1}, "attention", "1 can't sync"},
      {{.online = true, .any_hold = true}, "attention", "a folder needs a decision"},
      {{.online = true, .conflicts = 3, .problems = 1, .any_hold = true},
       "attention",
       "3 conflicts, 1 can't sync, a folder needs a decision"},
      {{.online = true, .busy = true}, "syncing", "Syncing"},
      {{.online = true}, "idle", "Up to date"},
  };
  for (const Case& c : kCases) {
    auto [state, detail] = choose_state(c.facts);
    // The expected detail is printed on failure because it tells the rows apart, while several
    // rows share the same state word.
    EXPECT_EQ(c.state, to_word(state)) << c.detail;
    EXPECT_EQ(c.detail, detail);
  }
}

TEST(StatusTest, PairStatePrecedence) {
  struct Case {
    PairFacts facts;
    const char* want;
  };
  // Each row drops the winning fact of the row before and keeps some weaker ones, so the list
  // reads from the strongest fact to none. A pair with work queued but no sync running is
  // "waiting", not "idle".
  const Case kCases[] = {
      {{.paused = true, .held = true, .offline = true, .running = true, .has_pending = true}, "paused"},
      {{.held = true, .offline = true, .running = true}, "attention"},
      {{.offline = true, .running = true, .has_pending = true}, "offline"},
      {{.running = true}, "syncing"},
      {{.has_pending = true}, "waiting"},
      {{}, "idle"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, to_word(choose_pair_state(c.facts)));
}

class StatusEngineTest : public EngineFixture {};

// The expected file, compared byte for byte, so key order, indentation and the missing newline at
// the end all count. @DIR@/ and @FFFD@ are placeholders filled in by the test, since the scratch
// folder differs from run to run. The raw string holds JSON escapes as they appear in the file:
// the \t in the activity text is a backslash and a t here, but a real tab in the engine. The 2
// problems in the detail include the one of the paused pair p2.
constexpr const char* kWantStatus = R"({
  "state": "attention",
  "detail": "1 conflict, 2 can't sync, a folder needs a decision",
  "online": true,
  "signedOut": false,
  "paused": false,
  "pairs": [
    {
      "id": "p1",
      "localPath": "@DIR@/one",
      "remotePath": "/p1",
      "mode": "two-way",
      "paused": false,
      "hold": {
        "kind": "deletes",
        "count": 3
      },
      "state": "attention",
      "lastSync": 1700000000000,
      "conflicts": 1,
      "problems": 1
    },
    {
      "id": "p2",
      "localPath": "@DIR@/two",
      "remotePath": "/p2",
      "mode": "backup",
      "paused": true,
      "hold": null,
      "state": "paused",
      "lastSync": null,
      "conflicts": 0,
      "problems": 1
    },
    {
      "id": "p3",
      "localPath": "@DIR@/bad@FFFD@.db",
      "remotePath": "/p3",
      "mode": "two-way",
      "paused": false,
      "hold": {
        "kind": "localMissing"
      },
      "state": "attention",
      "lastSync": null,
      "conflicts": 0,
      "problems": 0
    },
    {
      "id": "p4",
      "localPath": "@DIR@/four",
      "remotePath": "/p4",
      "mode": "two-way",
      "paused": false,
      "hold": {
        "kind": "remoteMissing"
      },
      "state": "attention",
      "lastSync": null,
      "conflicts": 0,
      "problems": 0
    },
    {
      "id": "p5",
      "localPath": "@DIR@/five",
      "remotePath": "/p5",
      "mode": "two-way",
      "paused": false,
      "hold": null,
      "state": "waiting",
      "lastSync": null,
      "conflicts": 0,
      "problems": 0
    }
  ],
  "conflicts": [
    {
      "pair": "p1",
      "rel": "doc.txt",
      "conflictId": "c-9"
    }
  ],
  "problems": [
    {
      "pair": "p1",
      "rel": "x",
      "reason": "name taken on the server"
    },
    {
      "pair": "p2",
      "rel": "y/z",
      "reason": "still being written"
    }
  ],
  "lastSync": 1700000000500,
  "activity": [
    {
      "at": 1700000000200,
      "pair": "p1",
      "rel": "doc.txt",
      "kind": "move",
      "text": "Renamed from \"old\tname\" on the server"
    },
    {
      "at": 1700000000100,
      "pair": "",
      "rel": "",
      "kind": "info",
      "text": "Offline: can't reach the server: refused"
    }
  ],
  "uploads": 3,
  "downloads": 2,
  "copies": 1,
  "busy": false,
  "progress": {
    "pair": "p1",
    "stage": "transfers",
    "done": 2,
    "total": 5,
    "doneBytes": 900,
    "totalBytes": 1000,
    "started": 1700000000300
  }
})";

TEST_F(StatusEngineTest, StatusFileIsByteExact) {
  // Paused and in backup mode, to show both values in the file. Its stored problem must still be
  // listed and counted although the pair is paused.
  config::PairConfig p2 = pair("p2", dir_ / "two");
  p2.mode = model::Mode::Backup;
  p2.paused = true;
  // A folder whose name is not valid Unicode never keeps the file from being written.
  Engine& engine = start({pair("p1", dir_ / "one"), p2, pair("p3", dir_ / test_support::not_unicode_name()),
                          pair("p4", dir_ / "four"), pair("p5", dir_ / "five")});
  // The fields are set by hand instead of running passes, so that each number in the expected text
  // is known in advance.
  engine.online = true;
  engine.last_sync = 1700000000500;
  engine.uploads = 3;
  engine.downloads = 2;
  engine.copies = 1;
  // Both a hold with a count and holds without one are set, because the count is written only for
  // deletions.
  engine.pairs[0].hold = Hold{.kind = HoldKind::Deletes, .count = 3};
  engine.pairs[0].last_sync = 1700000000000;
  engine.pairs[0].pending.clear();
  engine.pairs[2].hold = Hold{.kind = HoldKind::LocalMissing};
  engine.pairs[3].hold = Hold{.kind = HoldKind::RemoteMissing};
  ASSERT_TRUE(state::put_base(engine.db, "p1",
                              model::BaseRow{.rel = "doc.txt", .item_id = "i1", .conflict_id = "c-9"}));
  // Stored with p2 first, yet the file lists p1 first, so the output does not follow the order of
  // insertion.
  ASSERT_TRUE(state::put_problem(engine.db, "p2", "y/z", "still being written", 5));
  ASSERT_TRUE(state::put_problem(engine.db, "p1", "x", "name taken on the server", 6));
  record_activity(engine, "", "", ActivityKind::Info, "Offline: can't reach the server: refused");
  record_activity(engine, "p1", "doc.txt", ActivityKind::Move, "Renamed from \"old\tname\" on the server");
  // New activities go to the front, so index 0 is the move recorded last. Fixed times replace the
  // recorded ones, which the expected text could not know.
  engine.activity[0].at = 1700000000200;
  engine.activity[1].at = 1700000000100;
  // The bytes of transfers still running count as done, never beyond the stage's bytes.
  engine.pass_progress_tx->send(PassProgress{.pair = "p1",
                                             .done = 2,
                                             .total = 5,
                                             .done_bytes = 600,
                                             .total_bytes = 1000,
                                             .partial_bytes = 300,
                                             .started = 1700000000300,
                                             .stage = ProgressStage::Transfers});

  write_status_file(engine);

  const fs::path state_dir = dir_ / "state";
  // The folder's text ends in its separator: a backslash on Windows, escaped in JSON.
  std::string want = replace_all(replace_all(kWantStatus, "@DIR@/", test_support::json_path_text(dir_ / "")),
                                 "@FFFD@", "\xef\xbf\xbd");
  // With 600 bytes done and 300 in running transfers the file has to say 900 of 1000, still under
  // the limit of the stage.
  EXPECT_EQ(want, read_file(state_dir / "status.json"));
  EXPECT_EQ(std::string::npos, listing(state_dir).find(".tmp"));  // no temporary file left behind
  // The channel must carry the same summary as the file, so readers inside the process and readers
  // of the file agree.
  EXPECT_EQ(summarize_status(engine), engine.status_tx.get());
}

TEST_F(StatusEngineTest, ShowsTheNewest50Activities) {
  Engine& engine = start();
  // Numbered texts show the order: with the newest first, 50 entries run from 119 down to 119 - 49
  // = 70. The engine itself still holds all 120, so the cut is made in the summary and not in the
  // log.
  for (int i = 0; i < 120; ++i) record_activity(engine, "", "", ActivityKind::Info, std::to_string(i));
  Status status = summarize_status(engine);
  ASSERT_EQ(kStatusActivity, status.activity.size());
  EXPECT_EQ("119", status.activity.front().text);
  EXPECT_EQ("70", status.activity.back().text);
  EXPECT_EQ(120u, engine.activity.size());
}

TEST_F(StatusEngineTest, BusyFlagAndTheEndOfAPass) {
  Engine& engine = start();
  engine.online = true;
  const fs::path file = dir_ / "state" / "status.json";
  // Both progress channels are filled beforehand, so that the test can tell the start of a pass,
  // which leaves the pass progress alone, from its end, which empties both.
  engine.pass_progress_tx->send(PassProgress{.pair = "p1"});
  engine.transfer_progress_tx->send(TransferProgress{.pair = "p1", .rel = "a"});

  status_changed(engine, true);  // the pass starts
  EXPECT_NE(std::string::npos, read_file(file).find("\"state\": \"syncing\""));
  EXPECT_TRUE(engine.status_tx.get().busy);
  EXPECT_TRUE(engine.pass_progress_tx->get().has_value());

  // With the file removed, a write of any content would show up as the file coming back.
  fs::remove(file);
  status_changed(engine, true);  // still busy: nothing to write
  EXPECT_FALSE(fs::exists(file));

  // Only a change of the busy flag writes here: false to true, then true to false. The idle state
  // must reach the file as well as the channel, or a reader of the file would go on showing a
  // running pass.
  status_changed(engine, false);  // the pass ends
  EXPECT_NE(std::string::npos, read_file(file).find("\"state\": \"idle\""));
  EXPECT_NE(std::string::npos, read_file(file).find("\"pairs\": [],"));  // no pairs
  EXPECT_FALSE(engine.status_tx.get().busy);
  EXPECT_FALSE(engine.pass_progress_tx->get().has_value());
  EXPECT_FALSE(engine.transfer_progress_tx->get().has_value());
}

TEST_F(StatusEngineTest, FailedWritesLeaveNoTemporaryFile) {
  // The folder is missing.
  EXPECT_FALSE(write_status_text(dir_ / "missing", "{}"));
  // A missing folder is an error for the write, not something it creates on the way.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // status.json is a folder that can't be replaced.
  fs::create_directories(dir_ / "d" / "status.json" / "inside");
  // The subfolder keeps status.json from being empty, so no file can be moved over it. The new
  // text was meant for a temporary name first, and the listing below shows that name is gone after
  // the failure.
  EXPECT_FALSE(write_status_text(dir_ / "d", "{}"));
  EXPECT_EQ("status.json", listing(dir_ / "d"));

  // A link at a temporary name is never written through: each write makes a name of its own.
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::create_directories(dir_ / "e");
  // The link's target does not exist. A write through the link would create it, which the check on
  // `target` below would notice.
  test_support::create_link(dir_ / "target", dir_ / "e" / "status.json.tmp");
  ASSERT_TRUE(write_status_text(dir_ / "e", "{\"a\": 1}"));
  // The second write has to replace a status.json that is already there, not just create one.
  ASSERT_TRUE(write_status_text(dir_ / "e", "{}"));
  EXPECT_EQ("{}", read_file(dir_ / "e" / "status.json"));
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  // The link that was put there stays untouched under its name, and neither of the two writes
  // leaves a name of its own behind.
  EXPECT_EQ("status.json status.json.tmp", listing(dir_ / "e"));
}

}  // namespace
}  // namespace zunt::engine
