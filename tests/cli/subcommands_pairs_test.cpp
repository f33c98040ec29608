// add, remove and status, run as the built program on a state folder prepared by the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/subcommands_fixture.hpp"
#include "state/state.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::cli {
namespace {

using model::FirstSync;
using model::Mode;

// Builds the settings entry that tests save beforehand or expect back. `first_sync` isn't set here
// and keeps its default, so a test that expects another policy assigns it afterwards.
config::PairConfig pair(std::string id, fs::path local, std::string remote, Mode mode = Mode::TwoWay,
                        bool paused = false) {
  return config::PairConfig{.id = std::move(id),
                            .local_path = std::move(local),
                            .remote_path = std::move(remote),
                            .mode = mode,
                            .paused = paused};
}

// Opens the state folder's database in the test, failing the test when it can't.
state::StateDb open_db(const fs::path& state) {
  // A folder that already exists is no error here, so this works whether or not settings were
  // saved first.
  fs::create_directories(state);
  Result<state::StateDb> db = state::open_state_db(state / "state.db");
  // The check is EXPECT_TRUE because the ASSERT_ macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return std::move(*db);
}

// Stores one synced item of a pair. The item ID joins pair and rel, as in "p1:a.txt", so rows of
// different pairs never share one. Without `conflict` the row has no open conflict.
void put_row(state::StateDb& db, std::string_view pair_id, std::string rel,
             std::optional<std::string> conflict = {}) {
  // `rel` is copied into the first field, not moved, because the `item_id` initialiser after it
  // still reads it.
  model::BaseRow row{.rel = rel, .item_id = std::string(pair_id) + ":" + rel, .etag = "e1"};
  row.conflict_id = std::move(conflict);
  ASSERT_TRUE(state::put_base(db, pair_id, row).has_value());
}

using AddTest = SubcommandTest;

// Each case starts again from settings with the single pair p0, so the added pair must be at index
// 1. p0 already uses /Docs on the server, and the first case saves /Docs too: two pairs may share
// a server folder.
TEST_F(AddTest, AppendsAPairWithAnAbsoluteFolderAndANormalisedServerFolder) {
  struct Case {
    std::vector<std::string> args;
    std::string local;   // relative to the working folder
    std::string remote;  // as saved
    Mode mode = Mode::TwoWay;
    FirstSync first_sync = FirstSync::Merge;
    std::string id;  // empty: a generated one
  };
  folder("docs/sub");
  // The server folder gets one leading slash and loses trailing ones: "Docs/" becomes "/Docs", and
  // an empty text becomes "/". A backslash is an ordinary character in it, so "a\b" is saved as
  // "/a\b". The list isn't const because the link case may be appended.
  std::vector<Case> kCases = {
      {{"--local", "docs", "--remote", "Docs/"}, "docs", "/Docs"},
      {{"--local", path_text(work_ / "docs/./sub/.."), "--remote", "/"}, "docs", "/"},
      {{"--local", "docs/", "--remote", ""}, "docs", "/"},
      {{"--local", "docs/sub", "--remote", "a\\b", "--mode", "backup", "--first-sync", "server-wins", "--id",
        "my id"},
       "docs/sub",
       "/a\\b",
       Mode::Backup,
       FirstSync::ServerWins,
       "my id"},
  };
  // A link to a folder is kept as given. Wine makes no links: on Windows the case needs the real one.
  if (!test_support::under_wine()) {
    test_support::create_link(work_ / "docs", work_ / "link");
    // Only the slashes at the ends are tidied: "//a//b//" becomes "/a//b", with the double slash
    // inside kept.
    kCases.push_back({{"--local", "link", "--remote", "//a//b//"}, "link", "/a//b"});
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const config::AgentConfig before = signed_in({pair("p0", work_ / "elsewhere", "/Docs")});
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const ProgramRun r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const config::AgentConfig after = settings();
    ASSERT_EQ(2u, after.pairs.size());
    const config::PairConfig& added = after.pairs[1];
    // A generated ID can't be known beforehand, so only its form is checked. It is then copied
    // into `want`, which leaves the comparison to judge the other fields.
    if (c.id.empty()) {
      EXPECT_TRUE(is_generated_id(added.id)) << added.id;
    } else {
      EXPECT_EQ(c.id, added.id);
    }
    config::PairConfig want = pair(added.id, work_ / c.local, c.remote, c.mode);
    want.first_sync = c.first_sync;
    EXPECT_EQ(want, added);
    EXPECT_EQ("Added " + path_text(work_ / c.local) + " \u2194 " + c.remote + " (" + added.id + ")\n", r.out);
    // Everything else of the settings stays.
    config::AgentConfig expected = before;
    // The settings from before plus the new pair at the end must equal the settings afterwards,
    // which also proves that p0 kept its place and values.
    expected.pairs.push_back(added);
    EXPECT_EQ(expected, after);
  }
}

// The check for a folder already synced compares paths with exact letter case, so "Docs" is
// accepted beside "docs", and a folder inside a synced one is accepted as well. All three pairs
// point at /Docs on the server.
TEST_F(AddTest, AcceptsNestedFoldersAndOtherLetterCaseButNotTheSameFolderTwice) {
  folder("docs/inner");
  folder("Docs");
  signed_in({pair("p1", work_ / "docs", "/Docs")});
  for (const char* local : {"Docs", "docs/inner"}) {
    const ProgramRun r = run({"add", "--local", local, "--remote", "/Docs"});
    EXPECT_EQ(0, r.status) << local << ": " << r.err;
  }
  const std::vector<config::PairConfig> pairs = settings().pairs;
  ASSERT_EQ(3u, pairs.size());
  EXPECT_EQ(work_ / "Docs", pairs[1].local_path);
  EXPECT_EQ(work_ / "docs/inner", pairs[2].local_path);
  EXPECT_NE(pairs[1].id, pairs[2].id);
}

// Every refusal leaves config.json byte for byte as it was.
TEST_F(AddTest, RefusalsLeaveTheSettingsUntouched) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // standard error, or its beginning when `prefix`
    bool prefix = false;
    // Three states: nullptr saves signed-in settings with two pairs, an empty text leaves no
    // config.json at all, and other text is written as the file.
    const char* config = nullptr;  // the text of config.json instead of signed-in settings
  };
  folder("docs");
  folder("other");
  // "free" belongs to no pair, so the case that uses it can only be refused for its taken ID.
  folder("free");
  write(work_ / "notes.txt", "x");
  const std::string docs = path_text(work_ / "docs");
  // Ends with the indent of the cause line, so a case can append the exact cause. The broken
  // settings case stops at this beginning and leaves the wording of the cause open.
  const std::string not_signed_in = "Error: not signed in: run `zunt-sync login` first\n\nCaused by:\n    ";
  const std::vector<Case> kCases = {
      {"no settings",
       {"--local", "other", "--remote", "/O"},
       not_signed_in + no_such_file_text(true),
       true,
       ""},
      {"broken settings", {"--local", "other", "--remote", "/O"}, not_signed_in, true, "{\"serverUrl\": 1}"},
      {"empty local", {"--local", "", "--remote", "/O"}, "Error: cannot make an empty path absolute\n"},
      {"a file",
       {"--local", "notes.txt", "--remote", "/O"},
       "Error: " + path_text(work_ / "notes.txt") + " isn't a folder\n"},
      {"missing",
       {"--local", "nowhere", "--remote", "/O"},
       "Error: " + path_text(work_ / "nowhere") + " isn't a folder\n"},
      {"same folder", {"--local", "docs", "--remote", "/O"}, "Error: " + docs + " is already synced\n"},
      {"trailing separator",
       {"--local", "docs//", "--remote", "/O"},
       "Error: " + docs + " is already synced\n"},
      {"dots", {"--local", "./other/../docs", "--remote", "/O"}, "Error: " + docs + " is already synced\n"},
      {"saved with a separator",
       {"--local", "other", "--remote", "/O"},
       "Error: " + path_text(work_ / "other") + " is already synced\n"},
      {"taken id",
       {"--local", "free", "--remote", "/O", "--id", "p1"},
       "Error: a pair with ID p1 already exists: choose another --id\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case saved; without this the "no settings" case could find an older
    // config.json.
    fs::remove_all(state_);
    if (c.config == nullptr) {
      // p2 is saved with a trailing separator on purpose: `add` must see that "other" is the same
      // folder even when the saved path isn't in the form `add` would write.
      signed_in({pair("p1", work_ / "docs", "/Docs"), pair("p2", path_text(work_) + "/other/", "/Other")});
    } else if (*c.config != '\0') {
      write(state_ / "config.json", c.config);
    }
    const std::optional<std::string> before = config_text();
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const ProgramRun r = run(args);
    expect_refused(r, c.error, c.prefix);
    EXPECT_EQ(before, config_text());
  }
}

using RemoveTest = SubcommandTest;

// Two pairs share the ID p1. `add` refuses a taken ID, so the test saves such settings itself;
// `remove` must then drop both and keep p2 with its row and problem.
TEST_F(RemoveTest, DropsEveryPairWithTheIdAndItsRowsButLeavesItsFiles) {
  write(work_ / "docs/a.txt", "keep me");
  signed_in({pair("p1", work_ / "docs", "/Docs"), pair("p2", work_ / "other", "/Other"),
             pair("p1", work_ / "third", "/Third")});
  {
    // The enclosing block closes the test's handle on the database before the program opens the
    // same file.
    state::StateDb db = open_db(state_);
    put_row(db, "p1", "a.txt", "c1");
    put_row(db, "p2", "b.txt", "c2");
    ASSERT_TRUE(state::put_problem(db, "p1", "x", "still being written", 1).has_value());
    ASSERT_TRUE(state::put_problem(db, "p2", "y", "open in Office", 1).has_value());
  }

  const ProgramRun r = run({"remove", "p1"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Removed p1\n", r.out);
  EXPECT_EQ("", r.err);
  const std::vector<config::PairConfig> pairs = settings().pairs;
  ASSERT_EQ(1u, pairs.size());
  EXPECT_EQ("p2", pairs[0].id);
  EXPECT_EQ("keep me", read(work_ / "docs/a.txt").value_or(""));

  state::StateDb db = open_db(state_);
  // Two layers: the outer result says whether the lookup worked, the inner optional whether a row
  // exists.
  EXPECT_FALSE(state::base_row(db, "p1", "a.txt").value().has_value());
  EXPECT_TRUE(state::base_row(db, "p2", "b.txt").value().has_value());
  const Result<std::vector<model::ProblemRow>> problems = state::list_problems(db);
  ASSERT_TRUE(problems.has_value());
  ASSERT_EQ(1u, problems->size());
  EXPECT_EQ("p2", (*problems)[0].pair);
}

// Without a state database there are no rows to forget; one that exists but can't be opened
// stops the removal with nothing changed, so no rows outlive the pair's settings.
TEST_F(RemoveTest, AStateDatabaseThatCantBeOpenedStopsItWithNothingChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;  // none: no state.db at all
  };
  const Case kCases[] = {
      {"no state database", nullptr},
      {"a folder", [](const fs::path& db) { fs::create_directories(db / "x"); }},
      {"not a database", [](const fs::path& db) { write(db, std::string(4096, 'x')); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    signed_in({pair("p1", work_ / "docs", "/Docs")});
    // Runs after the settings are saved, since the state folder was just deleted. The case without
    // a function leaves no state.db.
    if (c.make) c.make(state_ / "state.db");
    const std::optional<std::string> before = config_text();

    const ProgramRun r = run({"remove", "p1"});
    if (!c.make) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("Removed p1\n", r.out);
      EXPECT_TRUE(settings().pairs.empty());
      EXPECT_FALSE(fs::exists(state_ / "state.db"));  // none is made just to be emptied
    } else {
      // Only the beginning is compared, because the cause differs between a folder and a file that
      // is no database.
      expect_refused(r,
                     "Error: can't open the state database " + path_text(state_ / "state.db") +
                         ", so nothing was removed\n\nCaused by:\n",
                     true);
      EXPECT_EQ(before, config_text());
    }
  }
}

TEST_F(RemoveTest, UnknownIdOrMissingSettingsChangeNothing) {
  signed_in({pair("p1", work_ / "docs", "/Docs")});
  const std::optional<std::string> before = config_text();
  ProgramRun r = run({"remove", "P1"});  // ids compare exactly
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("Error: no pair with ID P1\n", r.err);
  EXPECT_EQ(before, config_text());
  // An unknown ID is refused without a state database being made.
  EXPECT_FALSE(fs::exists(state_ / "state.db"));

  // With the whole state folder gone, `remove` must fail without making the folder again.
  fs::remove_all(state_);
  r = run({"remove", "p1"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error: " + no_such_file_text(true) + "\n", r.err);  // no context of its own
  EXPECT_FALSE(fs::exists(state_));
}

using StatusTest = SubcommandTest;

TEST_F(StatusTest, PrintsSettingsPairsConflictsProblemsAndTheSnapshot) {
  const std::string snapshot = "{\n  \"state\": \"idle\",\n  \"detail\": \"Up to date \u2713\"\n}";
  const config::AgentConfig c = signed_in(
      {pair("p1", work_ / "docs", "/Docs"), pair("p2", work_ / "other", "/Other", Mode::Backup, true)});
  {
    state::StateDb db = open_db(state_);
    // Rows and problems go in with p2 first, and p2's problem has the lower number (5 against 6),
    // yet the output lists p1 first. The expected order is therefore by pair, not by insertion or
    // by that number.
    put_row(db, "p2", "z.txt", "c3");
    put_row(db, "p1", "b.txt", "c1");
    put_row(db, "p1", "a.txt");  // no open conflict
    ASSERT_TRUE(state::put_problem(db, "p2", "x/y.txt", "still being written", 5).has_value());
    ASSERT_TRUE(state::put_problem(db, "p1", "CON", "Windows doesn't allow this name", 6).has_value());
  }
  // Written without a final line break; the expected output has one after the snapshot, so
  // `status` adds it.
  write(state_ / "status.json", snapshot);

  const ProgramRun r = run({"status"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Desk on " + c.server_url +
                " as Alice (0123456789abcdef)\n"
                "  [p1] " +
                path_text(work_ / "docs") +
                " \u2194 /Docs (two-way)\n"
                "  [p2] " +
                path_text(work_ / "other") +
                " \u2194 /Other (backup, paused)\n"
                "  conflict: [p1] b.txt\n"
                "  conflict: [p2] z.txt\n"
                "  can't sync: [p1] CON: Windows doesn't allow this name\n"
                "  can't sync: [p2] x/y.txt: still being written\n" +
                snapshot + "\n",
            r.out);
}

// Names from the server reach the snapshot as JSON keeps them: C0 controls as JSON escapes, but
// C1 controls (CSI, U+009B, starts a terminal sequence like ESC [) and DEL as they are. On the
// terminal they are escaped like every other server text; the snapshot's line breaks stay.
TEST_F(StatusTest, ControlCharactersInTheSnapshotAreEscapedOnTheTerminal) {
  signed_in();
  write(state_ / "status.json",
        "{\n  \"activity\": [\n    \"Uploaded \xc2\x9b"
        "2J\xc2\x85x\x7f\\u001b.txt\"\n  ],\n  \"detail\": \"\u00e9\"\n}");

  const ProgramRun r = run({"status"});

  ASSERT_EQ(0, r.status) << r.err;
  // Only the end is compared, as the settings line comes before the snapshot. The é must come
  // through unescaped: it isn't a control character.
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "{\n  \"activity\": [\n    \"Uploaded \\u{9b}2J\\u{85}x\\u{7f}\\u001b.txt\"\n"
                         "  ],\n  \"detail\": \"\u00e9\"\n}\n"));
  // Searches the whole output, including the part before the snapshot that the check above leaves
  // open.
  for (const char* raw : {"\xc2\x9b", "\xc2\x85", "\x7f"}) EXPECT_EQ(std::string::npos, r.out.find(raw));
}

TEST_F(StatusTest, SkipsASnapshotThatIsMissingOrNotText) {
  const config::AgentConfig c = signed_in();
  const std::string settings_line = "Desk on " + c.server_url + " as Alice (0123456789abcdef)\n";
  // The cast gives both list elements the type const char*; with a bare nullptr the loop's list
  // would have no single type. The byte FF never occurs in UTF-8, so the second snapshot isn't
  // text.
  for (const char* snapshot : {static_cast<const char*>(nullptr), "{\"state\": \"\xff\"}"}) {
    SCOPED_TRACE(snapshot == nullptr ? "missing" : "not UTF-8");
    fs::remove(state_ / "status.json");
    if (snapshot != nullptr) write(state_ / "status.json", snapshot);
    const ProgramRun r = run({"status"});
    EXPECT_EQ(0, r.status) << r.err;
    // An unusable snapshot is left out silently: exit status 0, nothing on standard error, and
    // just the settings line, as there are no pairs.
    EXPECT_EQ(settings_line, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(StatusTest, WithoutSettingsSaysNotSignedIn) {
  const ProgramRun r = run({"status"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  // Unlike `remove`, which prints the bare system error, `status` puts "not signed in" above it as
  // context.
  EXPECT_EQ("Error: not signed in\n\nCaused by:\n    " + no_such_file_text(true) + "\n", r.err);
  // Asking for the status must not create the state folder.
  EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace zunt::cli
