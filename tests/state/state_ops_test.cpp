// The store's operations, observed through the store itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "state/state.hpp"
#include "state/state_sql.hpp"
#include "support/temp_dir.hpp"

namespace zunt::state {
namespace {

namespace fs = std::filesystem;
using model::BaseRow;
using model::Entry;
using model::EntryKind;
using model::PendingPath;

// Takes the list by value, so sorting leaves the caller's order alone. Strings sort by byte, which
// puts "A" before "a" and "a/b" before "a=".
template <class T>
std::string sorted_joined(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const T& item : items) out += (out.empty() ? "" : ",") + std::string(item);
  return out;
}

// Each test starts with an empty store of its own, already open. The helpers below write one row
// with few arguments or turn a table's contents into one string.
class StateOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    Result<StateDb> db = open_state_db(dir_ / "state.db");
    // A fatal failure in SetUp keeps the test body from running, so no test reaches db() with
    // nothing in db_.
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
  }
  // Lets go of the store before the temporary folder's object is destroyed.
  void TearDown() override { db_.reset(); }

  StateDb& db() { return *db_; }

  // Without an id the row gets one made of pair and rel, "p:a" for example. Ids have to differ
  // within a pair, because put_base keeps one row per item and a repeated id would remove the
  // earlier row.
  void base(const std::string& pair, const std::string& rel, const std::string& item_id = "") {
    BaseRow row{.rel = rel, .item_id = item_id.empty() ? pair + ":" + rel : item_id, .etag = "e"};
    ASSERT_TRUE(put_base(db(), pair, row));
  }
  // The kind matters for later moves: a row stored as a folder takes its subtree along, one stored
  // as a file doesn't.
  void remote(const std::string& id, const std::string& path, EntryKind kind = EntryKind::File) {
    ASSERT_TRUE(put_remote(db(), Entry{.id = id, .path = path, .kind = kind, .etag = "e"}));
  }

  // The pair's base rels, sorted, comma-separated.
  std::string base_rels(const std::string& pair, const std::string& prefix = "") {
    Result<std::vector<BaseRow>> rows = base_rows_under(db(), pair, prefix);
    // The error becomes part of the compared text, so a failed read shows its reason in the test's
    // output and can't pass for an empty result.
    if (!rows) return "error: " + rows.error().to_string();
    std::vector<std::string> rels;
    for (const BaseRow& r : *rows) rels.push_back(r.rel);
    return sorted_joined(rels);
  }
  // Every stored server item as "path=id", sorted.
  std::string remote_paths() {
    Result<std::vector<model::RemoteRow>> rows = remote_entries_under(db(), "/", "");
    if (!rows) return "error: " + rows.error().to_string();
    std::vector<std::string> out;
    // Paths under "/" come back without their leading slash, so "/Docs/a" has the rel "Docs/a" and
    // the slash is put back here.
    for (const model::RemoteRow& r : *rows) out.push_back("/" + r.rel + "=" + r.id);
    return sorted_joined(out);
  }
  // Not sorted here, so the string also shows the order in which list_problems returns its rows.
  std::string problem_rels() {
    Result<std::vector<model::ProblemRow>> rows = list_problems(db());
    if (!rows) return "error: " + rows.error().to_string();
    std::string out;
    for (const model::ProblemRow& p : *rows) out += (out.empty() ? "" : ",") + p.pair + ":" + p.rel;
    return out;
  }

  zunt::test_support::TempDir temp_{"zunt-state"};
  fs::path dir_;
  std::optional<StateDb> db_;
};

// A prefix covers the path itself and what lies below it after a slash, nothing else. Reading,
// forgetting and replacing problems are all held to this same rule.
TEST_F(StateOpsTest, PrefixRuleIsExactAndCaseSensitive) {
  // The names are close neighbours of "a": "_" and "%" are wildcards in a LIKE pattern, "A" tests
  // case, and space and "." sort just before "/".
  const std::vector<std::string> kRels = {"a",  "a/b",  "ab",  "ab/c", "a_",   "a_/c",
                                          "a%", "a%/x", "A/b", "a b",  "a.b/c"};
  struct Case {
    const char* prefix;
    // The rels expected under the prefix, sorted by byte and joined by commas.
    const char* under;
  };
  const Case kCases[] = {
      {"", "A/b,a,a b,a%,a%/x,a.b/c,a/b,a_,a_/c,ab,ab/c"},
      {"a", "a,a/b"},
      {"a_", "a_,a_/c"},
      {"a%", "a%,a%/x"},
      {"A", "A/b"},
      {"a/b", "a/b"},
      {"x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("prefix '") + c.prefix + "'");
    // The rows are planted again for each prefix, since the end of the loop forgets both pairs.
    for (const std::string& rel : kRels) {
      base("p", rel);
      ASSERT_TRUE(put_problem(db(), "p", rel, "r", 1));
    }
    // The same rel in another pair, which no operation on "p" may touch.
    base("q", "a/b");
    ASSERT_TRUE(put_problem(db(), "q", "a/b", "r", 1));

    EXPECT_EQ(c.under, base_rels("p", c.prefix));

    // Deleting by the same rule leaves exactly the others, and never another pair's rows.
    ASSERT_TRUE(forget_base_subtree(db(), "p", c.prefix));
    // Collects the rels outside the prefix. The commas around both texts make whole names match:
    // ",a,a/b," contains ",a," but not ",ab,".
    std::vector<std::string> rest;
    for (const std::string& rel : kRels) {
      if (("," + std::string(c.under) + ",").find("," + rel + ",") == std::string::npos) rest.push_back(rel);
    }
    EXPECT_EQ(sorted_joined(rest), base_rels("p"));
    EXPECT_EQ("a/b", base_rels("q"));

    // With no new problems given, the replacement is a plain deletion under the prefix.
    ASSERT_TRUE(replace_problems_under(db(), "p", c.prefix, {}, 2));
    Result<std::vector<model::ProblemRow>> problems = list_problems(db());
    ASSERT_TRUE(problems);
    std::vector<std::string> left;
    for (const model::ProblemRow& p : *problems) {
      if (p.pair == "p") left.push_back(p.rel);
    }
    EXPECT_EQ(sorted_joined(rest), sorted_joined(left));
    // The one extra row is the problem of pair "q". For the prefix "x", which matches nothing,
    // that makes 11 + 1 = 12.
    EXPECT_EQ(static_cast<size_t>(rest.size() + 1), problems->size());

    ASSERT_TRUE(forget_pair(db(), "p"));
    ASSERT_TRUE(forget_pair(db(), "q"));
  }
}

// The rule for server folders is the same, with the folder and a rel inside it given apart. Rows
// come back with their rel counted from the folder.
TEST_F(StateOpsTest, ServerPathRuleIsExact) {
  for (const char* path :
       {"/", "/Docs", "/Docs/a", "/Docs/a/b", "/Docs2", "/Docs2/c", "/docs/a", "/Docs_/x", "/Docs%"}) {
    // The id repeats the path after two letters, so cutting those off below shows which stored
    // path each rel came from.
    remote(std::string("id") + path, path);
  }
  struct Case {
    const char* folder;
    const char* rel;
    const char* rels;
  };
  // The folder itself comes back with an empty rel, hence the entry "=/Docs". A slash at the end
  // of the folder changes nothing. In the joined text "a/b=" stands before "a=" because "/" sorts
  // before "=".
  const Case kCases[] = {
      {"/Docs", "", "=/Docs,a/b=/Docs/a/b,a=/Docs/a"},
      {"/Docs/", "a", "a/b=/Docs/a/b,a=/Docs/a"},
      {"/Docs_", "", "x=/Docs_/x"},
      {"/", "",
       "=/,Docs%=/Docs%,Docs/a/b=/Docs/a/b,Docs/a=/Docs/a,Docs2/c=/Docs2/c,Docs2=/Docs2,Docs=/Docs,Docs_/x=/"
       "Docs_/x,"
       "docs/a=/docs/a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.rel);
    Result<std::vector<model::RemoteRow>> rows = remote_entries_under(db(), c.folder, c.rel);
    ASSERT_TRUE(rows);
    std::vector<std::string> out;
    for (const model::RemoteRow& r : *rows) out.push_back(r.rel + "=" + r.id.substr(2));
    EXPECT_EQ(c.rels, sorted_joined(out));
  }

  // Three rows go: the folder, "/Docs/a" and "/Docs/a/b". The names that only begin alike or
  // differ in case stay.
  ASSERT_TRUE(remove_remote_under_path(db(), "/Docs"));
  EXPECT_EQ("/=id/,/Docs%=id/Docs%,/Docs2/c=id/Docs2/c,/Docs2=id/Docs2,/Docs_/x=id/Docs_/x,/docs/a=id/docs/a",
            remote_paths());
  // The root covers every path, its own row included.
  ASSERT_TRUE(remove_remote_under_path(db(), "/"));
  EXPECT_EQ("", remote_paths());
}

// The cursors step in byte order of rel (which a walk beside a sorted list needs), within the
// prefix or the server folder, and show each row as the lookups read it.
TEST_F(StateOpsTest, CursorsStepThroughRowsInRelOrder) {
  // Inserted out of order on purpose. Space sorts before "/" and "0" right after it, so "a b" has
  // to come before "a/x" and "a0" after "a/x/y"; the two-byte letter sorts after plain ASCII.
  for (const char* rel : {"b", "a/x", "a", "a b", "A", "a/x/y", "\xc3\xa9", "a0"}) {
    base("p", rel);
    remote(std::string("id-") + rel, std::string("/Docs/") + rel);
  }
  // This row and "/Docs2/a" lie outside what the cursors are asked for, while "/Docs" is the
  // folder itself and has to appear with an empty rel.
  base("q", "a/b");
  remote("id-top", "/Docs");
  remote("id-other", "/Docs2/a");
  const BaseRow full{.rel = "a/x",
                     .item_id = "i1",
                     .etag = "e1",
                     .hash = "h",
                     .size = 12,
                     .mtime = -5,
                     .file_id = "f",
                     .conflict_id = "c",
                     .local_only = true};
  // Replaces the simple row at "a/x" with one whose optional fields are all set, so the comparison
  // of cursor and lookup covers them too.
  ASSERT_TRUE(put_base(db(), "p", full));

  // Walks the cursor and, while it is open, looks up each row by its rel as well. A row that reads
  // differently leaves "(differs)" in the text.
  auto base_order = [&](const char* prefix) {
    Result<BaseCursor> cursor = base_rows_in_order(db(), "p", prefix);
    if (!cursor) return std::string("error");
    std::string out;
    Result<bool> more = cursor->next();
    for (; more && *more; more = cursor->next()) {
      out += std::string(cursor->row().rel) + ",";
      Result<std::optional<BaseRow>> row = base_row(db(), "p", cursor->row().rel);
      if (!row || *row != cursor->row().row()) out += "(differs)";
    }
    // The loop ends both at the last row and on a failure. At the last row the result holds false
    // and the text is returned; a failure gives "error".
    return more ? out : "error";
  };
  EXPECT_EQ("A,a,a b,a/x,a/x/y,a0,b,\xc3\xa9,", base_order(""));
  EXPECT_EQ("a,a/x,a/x/y,", base_order("a"));

  // The same walk for server rows, looked up by their full path, as the rel depends on the folder
  // asked for.
  auto server_order = [&](const char* folder, const char* rel) {
    Result<RemoteCursor> cursor = remote_rows_in_order(db(), folder, rel);
    if (!cursor) return std::string("error");
    std::string out;
    Result<bool> more = cursor->next();
    for (; more && *more; more = cursor->next()) {
      const RemoteRowView& r = cursor->row();
      out += std::string(r.rel) + ",";
      Result<std::optional<Entry>> item = remote_by_path(db(), r.path);
      const model::RemoteRow row = r.row();
      if (!item || !*item || (*item)->id != row.id || (*item)->etag != row.etag || row.rel != r.rel)
        out += "(differs)";
    }
    return more ? out : "error";
  };
  // The text begins with a comma because the first row is the folder itself, with an empty rel.
  EXPECT_EQ(",A,a,a b,a/x,a/x/y,a0,b,\xc3\xa9,", server_order("/Docs", ""));
  EXPECT_EQ(",A,a,a b,a/x,a/x/y,a0,b,\xc3\xa9,", server_order("/Docs/", ""));
  EXPECT_EQ("a,a/x,a/x/y,", server_order("/Docs", "a"));
  // Counted from the root, the rels keep the "Docs/" part.
  EXPECT_EQ("Docs/a/x,Docs/a/x/y,", server_order("/", "Docs/a/x"));
}

// A row with its fields filled must come back equal through each of the three lookups: by rel, by
// item and by file id.
TEST_F(StateOpsTest, BaseRowsReadBackAsWrittenAndLookupsFindThem) {
  const BaseRow full{.rel = "d/f.txt",
                     .kind = EntryKind::File,
                     .item_id = "i1",
                     .etag = "",
                     .hash = "h",
                     .size = 12,
                     .mtime = -5,
                     .file_id = "i1:2",
                     .conflict_id = "c1",
                     .local_only = true};
  ASSERT_TRUE(put_base(db(), "p", full));
  // The empty etag has to return as an empty string and the negative time as it was written.
  EXPECT_EQ(std::optional<BaseRow>(full), base_row(db(), "p", "d/f.txt"));
  EXPECT_EQ(std::optional<BaseRow>(full), base_by_item_id(db(), "p", std::string("i1")));
  EXPECT_EQ(std::optional<BaseRow>(full), base_by_file_id(db(), "p", "i1:2"));
  // No item id at all is answered with no row and not with an error.
  EXPECT_EQ(std::nullopt, base_by_item_id(db(), "p", std::nullopt));
  EXPECT_EQ(std::nullopt, base_by_item_id(db(), "other", std::string("i1")));
  // Paths are compared with their case, so "D/f.txt" is another path.
  EXPECT_EQ(std::nullopt, base_row_rel(base_row(db(), "p", "D/f.txt").value()));

  // This form returns the row itself and not an optional, so a missing row is reported as a NoRow
  // error that callers can tell from a store failure.
  Result<BaseRow> missing = query_base_row(db(), kBaseByRel, "p", "nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(nullptr, missing.error().find<NoRow>());

  // Overwriting sets every column, absent optionals included.
  const BaseRow dir{.rel = "d/f.txt", .kind = EntryKind::Dir, .item_id = "i1", .etag = "e2"};
  ASSERT_TRUE(put_base(db(), "p", dir));
  // The new row sets no hash, file id or conflict id, and equality shows that the old values are
  // gone from all three.
  EXPECT_EQ(std::optional<BaseRow>(dir), base_row(db(), "p", "d/f.txt"));

  // The conflict id went with the overwrite, so the path no longer counts as an open conflict.
  Result<std::vector<model::ConflictRow>> none = list_open_conflicts(db());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An item that shows up at a new path leaves its old one, since a pair holds each item once.
TEST_F(StateOpsTest, PutBaseKeepsOneRowPerItemWithinAPair) {
  base("p", "old", "i1");
  base("p", "old/child", "i2");
  base("q", "old", "i1");
  // Takes "i1" away from "old" in pair "p" only. The child row stays where it is, as a put moves a
  // single row, and pair "q" keeps the same id at "old".
  base("p", "new", "i1");
  EXPECT_EQ("new,old/child", base_rels("p"));
  EXPECT_EQ("old", base_rels("q"));

  // A rel has to be relative and without "..", empty parts or a slash at the end. Each of these is
  // refused, and the check after the loop shows that none changed the table.
  for (const char* rel : {"..", "a/../b", "/etc/passwd", "a//b", "a/"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(put_base(db(), "p", BaseRow{.rel = rel, .item_id = "x", .etag = "e"}));
  }
  EXPECT_EQ("new,old/child", base_rels("p"));
}

// The renamed subtree takes the place of the destination: rows already under the new name are
// dropped first, not merged.
TEST_F(StateOpsTest, RenameBaseSubtreeReplacesTheDestination) {
  for (const char* rel : {"a", "a/x", "a/x/y", "ab", "b", "b/y", "c"}) base("p", rel);
  base("q", "a");
  ASSERT_TRUE(rename_base_subtree(db(), "p", "a", "b"));
  // "b/y" belonged to the old "b" and is gone, "a/x" is now "b/x", and "ab" only looks like a
  // child of "a".
  EXPECT_EQ("ab,b,b/x,b/x/y,c", base_rels("p"));
  // The rows themselves moved: "b" now has the item that was stored at "a".
  EXPECT_EQ(std::optional<std::string>("p:a"), base_row(db(), "p", "b").value()->item_id);
  EXPECT_EQ("a", base_rels("q"));

  // Into a new subfolder of itself.
  ASSERT_TRUE(rename_base_subtree(db(), "p", "b", "b/inner"));
  // The source row "b" is gone as well, and the new rows under "b/inner" were not taken for old
  // children and renamed twice.
  EXPECT_EQ("ab,b/inner,b/inner/x,b/inner/x/y,c", base_rels("p"));

  // Renaming to the same name and renaming the pair's root both succeed and change nothing.
  ASSERT_TRUE(rename_base_subtree(db(), "p", "c", "c"));
  ASSERT_TRUE(rename_base_subtree(db(), "p", "", "z"));
  // An empty destination or one that leads out of the pair is an error, and the rows stay as they
  // were.
  EXPECT_FALSE(rename_base_subtree(db(), "p", "c", ""));
  EXPECT_FALSE(rename_base_subtree(db(), "p", "c", "../c"));
  EXPECT_EQ("ab,b/inner,b/inner/x,b/inner/x/y,c", base_rels("p"));
}

TEST_F(StateOpsTest, CountsAndConflicts) {
  ASSERT_TRUE(put_base(db(), "p", BaseRow{.rel = "f", .item_id = "1", .etag = "e", .conflict_id = "c2"}));
  ASSERT_TRUE(put_base(db(), "p", BaseRow{.rel = "d", .kind = EntryKind::Dir, .item_id = "2", .etag = "e"}));
  ASSERT_TRUE(put_base(db(), "a", BaseRow{.rel = "z", .item_id = "3", .etag = "e", .conflict_id = "c1"}));
  ASSERT_TRUE(put_base(db(), "p", BaseRow{.rel = "b", .item_id = "4", .etag = "e", .conflict_id = "c3"}));
  // Pair "p" has three rows, but the folder "d" is not a file, which leaves 2.
  EXPECT_EQ(2, count_base_files(db(), "p"));
  EXPECT_EQ(0, count_base_files(db(), "none"));
  // A folder row alone counts as a base; another pair's rows don't.
  ASSERT_TRUE(put_base(db(), "d", BaseRow{.rel = "d", .kind = EntryKind::Dir, .item_id = "5", .etag = "e"}));
  for (const auto& [pair, has] : {std::pair("p", true), std::pair("d", true), std::pair("none", false)}) {
    SCOPED_TRACE(pair);
    Result<bool> got = pair_has_base(db(), pair);
    ASSERT_TRUE(got);
    EXPECT_EQ(has, *got);
  }

  Result<std::vector<model::ConflictRow>> conflicts = list_open_conflicts(db());
  ASSERT_TRUE(conflicts);
  // Sorted by pair and then by rel, neither by insertion nor by conflict id. The folder rows have
  // no conflict id and don't appear.
  const std::vector<model::ConflictRow> expected = {{"a", "z", "c1"}, {"p", "b", "c3"}, {"p", "f", "c2"}};
  EXPECT_EQ(expected, *conflicts);
}

// Ids and paths are each unique in the server view, so one put may have to move, replace or
// re-path other rows. The cases below follow on from each other in the same table.
TEST_F(StateOpsTest, PutRemoteKeepsOneRowPerIdAndPerPath) {
  remote("A", "/A", EntryKind::Dir);
  remote("x", "/A/x");
  remote("y", "/AB/y");
  remote("f", "/F");
  remote("g", "/F/g");  // stale child of something stored as a file

  // A folder that moved takes its subtree along; its old path comes back.
  Result<std::optional<std::string>> old =
      put_remote(db(), Entry{.id = "A", .path = "/B", .kind = EntryKind::Dir});
  ASSERT_TRUE(old);
  // The result is the path the item had before, which only the store still knows at this point.
  EXPECT_EQ(std::optional<std::string>("/A"), *old);
  // "/A/x" has become "/B/x", while "/AB/y" only shares the first letters and stays.
  EXPECT_EQ("/AB/y=y,/B/x=x,/B=A,/F/g=g,/F=f", remote_paths());

  // A file that moved takes nothing along, whatever kind it now has.
  ASSERT_TRUE(put_remote(db(), Entry{.id = "f", .path = "/G", .kind = EntryKind::Dir}));
  // The row was stored as a file, and that old kind decides: "/F/g" is not carried to "/G".
  EXPECT_EQ("/AB/y=y,/B/x=x,/B=A,/F/g=g,/G=f", remote_paths());

  // A new item at a taken path replaces the row there, not the rows under it.
  old = put_remote(db(), Entry{.id = "B2", .path = "/B", .kind = EntryKind::Dir});
  ASSERT_TRUE(old);
  // "B2" was not stored before, so there is no old path, even though the row of "A" had to make
  // way.
  EXPECT_EQ(std::nullopt, *old);
  EXPECT_EQ("/AB/y=y,/B/x=x,/B=B2,/F/g=g,/G=f", remote_paths());

  // A folder now stored under its own old path keeps its row where it was put.
  remote("C", "/C", EntryKind::Dir);
  remote("c1", "/C/k");
  ASSERT_TRUE(put_remote(db(), Entry{.id = "C", .path = "/C/k/C", .kind = EntryKind::Dir}));
  // The new path lies under the old one, "/C". Rewriting that row along with the children would
  // turn it into "/C/k/C/k/C"; only the child "/C/k" may change, to "/C/k/C/k".
  EXPECT_EQ(std::optional<std::string>("/C/k/C"), remote_by_id(db(), "C").value()->path);
  EXPECT_EQ(std::optional<std::string>("/C/k/C/k"), remote_by_id(db(), "c1").value()->path);

  // Stored items read back with the name of their path and no parent.
  const Entry full{.id = "h",
                   .parent_id = "p",
                   .name = "ignored",
                   .path = "/dir/h.txt",
                   .size = 3,
                   .mtime = 9,
                   .etag = "",
                   .hash = "abc"};
  ASSERT_TRUE(put_remote(db(), full));
  // What is expected back differs from what was put in two fields only: the parent is absent and
  // the name comes from the path instead of the given "ignored".
  Entry expected = full;
  expected.parent_id.reset();
  expected.name = "h.txt";
  EXPECT_EQ(std::optional<Entry>(expected), remote_by_path(db(), "/dir/h.txt"));
  EXPECT_EQ(std::optional<Entry>(expected), remote_by_id(db(), "h"));
  Result<std::pair<std::string, Entry>> row = query_remote_row(db(), kRemoteById, "h");
  // This form gives the path next to the entry and, like query_base_row, reports a missing row as
  // a NoRow error.
  ASSERT_TRUE(row);
  EXPECT_EQ("/dir/h.txt", row->first);
  Result<std::pair<std::string, Entry>> missing = query_remote_row(db(), kRemoteByPath, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(nullptr, missing.error().find<NoRow>());
}

// Rewrites only what lies below the folder. The row of "/A" keeps its path, so a caller that moves
// a folder has to store the folder's own row itself.
TEST_F(StateOpsTest, RewriteChildPathsLeavesTheFolderAndLookalikes) {
  remote("A", "/A", EntryKind::Dir);
  remote("x", "/A/x");
  remote("xy", "/A/x/y");
  remote("y", "/AB/y");
  ASSERT_TRUE(rewrite_remote_child_paths(db(), "/A", "/Z"));
  EXPECT_EQ("/A=A,/AB/y=y,/Z/x/y=xy,/Z/x=x", remote_paths());
}

TEST_F(StateOpsTest, RemoveRemoteItemDeletesItsSubtree) {
  remote("A", "/A", EntryKind::Dir);
  remote("x", "/A/x");
  remote("y", "/AB/y");
  Result<std::optional<std::string>> gone = remove_remote_item(db(), "unknown");
  ASSERT_TRUE(gone);
  // An id that isn't stored is a success without a path, and nothing is deleted.
  EXPECT_EQ(std::nullopt, *gone);
  EXPECT_EQ("/A/x=x,/A=A,/AB/y=y", remote_paths());

  gone = remove_remote_item(db(), "A");
  ASSERT_TRUE(gone);
  // The old path is returned after the row is gone, so the caller can still tell what was removed.
  EXPECT_EQ(std::optional<std::string>("/A"), *gone);
  EXPECT_EQ("/AB/y=y", remote_paths());

  // A stored item without a path takes only itself.
  remote("empty", "");
  gone = remove_remote_item(db(), "empty");
  ASSERT_TRUE(gone);
  // An empty path is still a found row, distinct from the absent value for an unknown id.
  EXPECT_EQ(std::optional<std::string>(""), *gone);
  EXPECT_EQ("/AB/y=y", remote_paths());

  ASSERT_TRUE(clear_remote(db()));
  EXPECT_EQ("", remote_paths());
}

// There is one problem per pair and path, and the listing is ordered by pair and then by rel.
TEST_F(StateOpsTest, ProblemsAreReplacedAndListedInOrder) {
  // Quotes, a tab and an escape byte have to be stored and returned unchanged.
  const std::string reason = "can't sync: \"a\tb\" \x1b[0m";
  ASSERT_TRUE(put_problem(db(), "p", "b", reason, 1));
  ASSERT_TRUE(put_problem(db(), "p", "b", "newer", 2));
  ASSERT_TRUE(put_problem(db(), "a", "z", reason, 3));
  ASSERT_TRUE(replace_problems_under(db(), "p", "d", {{"d/2", "two"}, {"d/1", reason}}, 7));
  ASSERT_TRUE(put_problem(db(), "p", "d/old", "x", 1));
  // Clears all that is under "d", then writes the new list: "d/2" and "d/old" go, and "d/1" now
  // has the time 8.
  ASSERT_TRUE(replace_problems_under(db(), "p", "d", {{"d/1", reason}}, 8));

  Result<std::vector<model::ProblemRow>> rows = list_problems(db());
  ASSERT_TRUE(rows);
  const std::vector<model::ProblemRow> expected = {
      {"a", "z", reason, 3}, {"p", "b", "newer", 2}, {"p", "d/1", reason, 8}};
  EXPECT_EQ(expected, *rows);

  ASSERT_TRUE(clear_problem(db(), "p", "b"));
  // Clearing a problem that isn't there is no error.
  ASSERT_TRUE(clear_problem(db(), "p", "missing"));
  EXPECT_EQ("a:z,p:d/1", problem_rels());
}

// A problem recorded for a server item is tied to that item's id as well as to its place.
// Rewriting the pair's other problems leaves it alone, and it goes when the item or the pair's
// records are cleared.
TEST_F(StateOpsTest, ProblemsOfUnusableServerItemsGoOnlyWithTheirRecord) {
  // Turns the answer into a word: "cleared" when the item still had a record, "none" when it had
  // not.
  auto clear_item = [&](const char* id) -> std::string {
    Result<bool> had = clear_unusable_item(db(), id);
    return had ? (*had ? "cleared" : "none") : "error: " + had.error().to_string();
  };
  ASSERT_TRUE(put_unusable(db(), "p", "d\x01", "f", "bad", 1));    // a folder
  ASSERT_TRUE(put_unusable(db(), "p", "d\x01/x", "x", "bad", 1));  // an item inside it
  ASSERT_TRUE(put_unusable(db(), "p", "d\x01y", "y", "bad", 1));   // beside it, not inside
  ASSERT_TRUE(put_unusable(db(), "q", "d\x01", "f", "bad", 1));    // the same item seen by another pair
  ASSERT_TRUE(put_unusable(db(), "p", "e\x01", "old", "bad", 1));
  ASSERT_TRUE(put_unusable(db(), "p", "e\x01", "new", "bad", 2));  // another item took the name since

  // A rewrite of the whole pair keeps the recorded problems only.
  ASSERT_TRUE(put_problem(db(), "p", "b", "planned before", 1));
  // Rewrites the whole pair. The ordinary problem at "b" is replaced by the one at "a", while the
  // five places with a record keep theirs.
  ASSERT_TRUE(replace_problems_under(db(), "p", "", {{"a", "planned"}}, 3));
  EXPECT_EQ("p:a,p:d\x01,p:d\x01/x,p:d\x01y,p:e\x01,q:d\x01", problem_rels());

  // The earlier holder of a name takes nothing with it; an item goes with what was recorded under
  // it, in every pair that recorded it, and other problems stay.
  ASSERT_TRUE(put_problem(db(), "p", "d\x01/other", "other", 4));
  // The place "e\x01" now belongs to "new", so "old" has nothing left to clear and the problem
  // there stays.
  EXPECT_EQ("none", clear_item("old"));
  EXPECT_EQ("none", clear_item("unknown"));
  EXPECT_EQ("cleared", clear_item("f"));
  // Clearing "f" removed its rows in both pairs and the recorded item inside its folder. "other"
  // lies in the same folder but has no record, and the last of the similar names is a sibling.
  EXPECT_EQ("p:a,p:d\x01/other,p:d\x01y,p:e\x01", problem_rels());
  // Its record already went together with the folder's.
  EXPECT_EQ("none", clear_item("x"));

  // Removes the remaining records of the pair with their problems, and leaves the two problems
  // that were put without one.
  ASSERT_TRUE(clear_unusable_under(db(), "p", ""));
  EXPECT_EQ("p:a,p:d\x01/other", problem_rels());
  EXPECT_EQ("none", clear_item("new"));

  // Forgetting a pair forgets its records: a later problem at the same place is not the item's.
  ASSERT_TRUE(put_unusable(db(), "p", "z\x01", "z", "bad", 5));
  ASSERT_TRUE(forget_pair(db(), "p"));
  ASSERT_TRUE(put_problem(db(), "p", "z\x01", "other", 6));
  // If forgetting the pair had left the record behind, this call would have deleted a problem that
  // has nothing to do with the item.
  EXPECT_EQ("none", clear_item("z"));
  EXPECT_EQ("p:z\x01", problem_rels());
}

// Both tables hold one row per key: a second put replaces the first, and deleting twice succeeds
// both times.
TEST_F(StateOpsTest, UploadSessionsAndMetaKeys) {
  EXPECT_EQ(std::nullopt, get_upload(db(), "p", "f"));
  ASSERT_TRUE(put_upload(db(), "p", "f", "u1", "h1", 10));
  ASSERT_TRUE(put_upload(db(), "p", "f", "u2", "h2", 20));
  EXPECT_EQ(std::optional<model::UploadRow>(model::UploadRow{"u2", "h2", 20}), get_upload(db(), "p", "f"));
  EXPECT_EQ(std::nullopt, get_upload(db(), "q", "f"));
  ASSERT_TRUE(drop_upload(db(), "p", "f"));
  ASSERT_TRUE(drop_upload(db(), "p", "f"));
  EXPECT_EQ(std::nullopt, get_upload(db(), "p", "f"));

  EXPECT_EQ(std::nullopt, get_meta(db(), "cursor"));
  ASSERT_TRUE(set_meta(db(), "cursor", "1"));
  ASSERT_TRUE(set_meta(db(), "cursor", ""));
  // An empty value is a stored value, not a missing key.
  EXPECT_EQ(std::optional<std::string>(""), get_meta(db(), "cursor"));
  ASSERT_TRUE(delete_meta(db(), "cursor"));
  ASSERT_TRUE(delete_meta(db(), "cursor"));
  EXPECT_EQ(std::nullopt, get_meta(db(), "cursor"));
}

// A hash is given out only when both size and time equal those it was stored with, so a file that
// changed in either has no cached hash.
TEST_F(StateOpsTest, CachedHashHoldsOnlyWhileSizeAndTimeMatch) {
  ASSERT_TRUE(put_cached_hash(db(), "p", "f", 100, 5000, "h1"));
  EXPECT_EQ(std::optional<std::string>("h1"), cached_hash(db(), "p", "f", 100, 5000));
  EXPECT_EQ(std::nullopt, cached_hash(db(), "p", "f", 101, 5000));
  EXPECT_EQ(std::nullopt, cached_hash(db(), "p", "f", 100, 5001));
  EXPECT_EQ(std::nullopt, cached_hash(db(), "q", "f", 100, 5000));
  ASSERT_TRUE(put_cached_hash(db(), "p", "f", 200, 6000, "h2"));
  // The second put replaced the row, so the earlier size and time no longer find anything.
  EXPECT_EQ(std::nullopt, cached_hash(db(), "p", "f", 100, 5000));
  EXPECT_EQ(std::optional<std::string>("h2"), cached_hash(db(), "p", "f", 200, 6000));
  ASSERT_TRUE(drop_cached_hash(db(), "p", "f"));
  EXPECT_EQ(std::nullopt, cached_hash(db(), "p", "f", 200, 6000));
}

// Candidates come from the base and from the cached hashes, those of the base first, across all
// pairs.
TEST_F(StateOpsTest, LocalWithHashListsSyncedFilesFirstAndAtMostEight) {
  const std::string h(64, 'c');
  // Stored before the synced file, so the expected order below can't come from the order of
  // insertion.
  ASSERT_TRUE(put_cached_hash(db(), "p", "cached", 1, 2, h));
  // Has the wanted hash but is a folder, so it must not be offered as a copy source.
  ASSERT_TRUE(put_base(
      db(), "p", BaseRow{.rel = "dir", .kind = EntryKind::Dir, .item_id = "d", .etag = "e", .hash = h}));
  ASSERT_TRUE(put_base(
      db(), "q", BaseRow{.rel = "synced", .item_id = "s", .etag = "e", .hash = h, .size = 3, .mtime = 4}));
  ASSERT_TRUE(put_base(db(), "q",
                       BaseRow{.rel = "other", .item_id = "o", .etag = "e", .hash = std::string(64, 'd')}));
  const std::vector<model::CopyCandidate> expected = {{"q", "synced", 3, 4}, {"p", "cached", 1, 2}};
  EXPECT_EQ(expected, local_with_hash(db(), h));
  EXPECT_TRUE(local_with_hash(db(), std::string(64, 'e')).empty());

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(put_cached_hash(db(), "p", "c" + std::to_string(i), 1, 2, h));
  const std::vector<model::CopyCandidate> many = local_with_hash(db(), h);
  // One synced and eleven cached rows match by now; eight are returned, and the synced one is
  // still in front.
  ASSERT_EQ(8u, many.size());
  EXPECT_EQ("synced", many[0].rel);
}

// A path inside a folder that the pair's base doesn't know is replaced by the topmost such folder;
// other paths pass through as they are.
TEST_F(StateOpsTest, WidenToNewFolders) {
  base("p", "A");
  base("p", "K");
  base("p", "K/L");
  // The other pair knows this folder, which must not make it known for "p".
  base("q", "A/B");
  // For "K/L/M/N/g" the base has "K" and "K/L", so the first unknown folder is "K/L/M". "A/B"
  // itself passes because only the folders above a path count, and "A" is known.
  const std::vector<PendingPath> in = {
      {"A/B/C/f.txt", true}, {"K/L/f.txt", true}, {"K/L/M/N/g", true}, {"f.txt", true},
      {"", false},           {"X/y", true},       {"A/B", true},
  };
  // Order and number of entries are kept, so "A/B" stands there twice: once widened, with the flag
  // false, and once as it was given.
  const std::vector<PendingPath> expected = {
      {"A/B", false}, {"K/L/f.txt", true}, {"K/L/M", false}, {"f.txt", true},
      {"", false},    {"X", false},        {"A/B", true},
  };
  EXPECT_EQ(expected, widen_to_new_folders(db(), "p", in));
}

// Forgetting covers what is stored per pair: base rows, problems, uploads and cached hashes. The
// server view is shared between pairs and stays.
TEST_F(StateOpsTest, ForgetPairLeavesTheServerViewAndMetaKeys) {
  base("p", "a");
  base("q", "a");
  ASSERT_TRUE(put_problem(db(), "p", "a", "r", 1));
  ASSERT_TRUE(put_upload(db(), "p", "a", "u", "h", 1));
  ASSERT_TRUE(put_cached_hash(db(), "p", "a", 1, 1, "h"));
  // This key carries the pair's name but is still left alone, so a caller that wants it gone has
  // to delete it.
  ASSERT_TRUE(set_meta(db(), "enumerated:p", "/Docs"));
  remote("r", "/Docs/a");

  ASSERT_TRUE(forget_pair(db(), "p"));
  EXPECT_EQ("", base_rels("p"));
  EXPECT_EQ("a", base_rels("q"));
  EXPECT_EQ("", problem_rels());
  EXPECT_EQ(std::nullopt, get_upload(db(), "p", "a"));
  EXPECT_EQ(std::nullopt, cached_hash(db(), "p", "a", 1, 1));
  EXPECT_EQ(std::optional<std::string>("/Docs"), get_meta(db(), "enumerated:p"));
  EXPECT_EQ("/Docs/a=r", remote_paths());
}

// The answer of a single-row lookup as "row", "none" or "error".
template <class T>
std::string answer(const Result<std::optional<T>>& r) {
  // Failure is checked first, as the optional inside may only be looked at when the lookup
  // succeeded.
  if (!r) return "error";
  return r->has_value() ? "row" : "none";
}

// Runs the same lookups on a working store and on a broken one. "No row" and "could not read" must
// stay apart, or a caller would take a failure for a path that was never synced.
TEST_F(StateOpsTest, FailuresFollowTheirPoliciesAndALookupNeverAnswersNoneForAFailure) {
  base("p", "a");
  ASSERT_TRUE(put_problem(db(), "p", "a", "r", 1));
  struct Lookup {
    const char* name;
    std::function<std::string(StateDb&)> ask;  // for a key that has no row
  };
  // Each entry asks for a key that is never stored. The store is passed in as a parameter, so the
  // same list serves both rounds.
  const std::vector<Lookup> kLookups = {
      {"base_row", [](StateDb& d) { return answer(base_row(d, "p", "x")); }},
      {"base_by_item_id", [](StateDb& d) { return answer(base_by_item_id(d, "p", std::string("x"))); }},
      {"base_by_file_id", [](StateDb& d) { return answer(base_by_file_id(d, "p", "i1:9")); }},
      {"remote_by_id", [](StateDb& d) { return answer(remote_by_id(d, "x")); }},
      {"remote_by_path", [](StateDb& d) { return answer(remote_by_path(d, "/x")); }},
      {"get_upload", [](StateDb& d) { return answer(get_upload(d, "p", "x")); }},
      {"cached_hash", [](StateDb& d) { return answer(cached_hash(d, "p", "x", 1, 1)); }},
      {"get_meta", [](StateDb& d) { return answer(get_meta(d, "x")); }},
  };
  for (const Lookup& l : kLookups) EXPECT_EQ("none", l.ask(db())) << l.name;

  // Another program dropping the tables makes every statement on them fail.
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(base::path_to_utf8(dir_ / "state.db").c_str(), &raw));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                    "DROP TABLE base; DROP TABLE problems; DROP TABLE remote; "
                                    "DROP TABLE uploads; DROP TABLE hashes; DROP TABLE meta",
                                    nullptr, nullptr, nullptr));
  // Closed before the second round, so the failures below come from the missing tables and not
  // from a lock.
  sqlite3_close(raw);

  for (const Lookup& l : kLookups) EXPECT_EQ("error", l.ask(db())) << l.name;
  // The count has no way to report an error and answers 0, as the search for copies further down
  // answers with an empty list. The other calls in this block must fail.
  EXPECT_EQ(0, count_base_files(db(), "p"));
  EXPECT_FALSE(base_rows_under(db(), "p", ""));
  EXPECT_FALSE(remote_entries_under(db(), "/", ""));
  EXPECT_FALSE(list_problems(db()));
  EXPECT_FALSE(list_open_conflicts(db()));
  EXPECT_FALSE(put_base(db(), "p", BaseRow{.rel = "b", .item_id = "i", .etag = "e"}));
  EXPECT_TRUE(local_with_hash(db(), "h").empty());
  // Whether a folder is new can't be told without the base.
  EXPECT_FALSE(widen_to_new_folders(db(), "p", {{"a/b/c", true}}));
  // A path at the root never needs the base.
  const std::vector<PendingPath> root = {{"f", true}};
  // "f" has no folder above it, so there is nothing to look up and the call succeeds even with the
  // table gone.
  EXPECT_EQ(root, widen_to_new_folders(db(), "p", root).value());
}

}  // namespace
}  // namespace zunt::state
