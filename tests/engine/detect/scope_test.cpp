/*
 * Checks the helpers that work on scopes, comparisons and plans purely in memory, with no rig,
 * store or files on disk. Queued paths are reduced to a sorted set without overlaps, and plan
 * problems are picked out by scope path. Comparison rows are found by rel once index_comparison
 * has run, and the plan totals rely on that same index to find upload sizes.
 */
#include "engine/detect/scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zunt::engine {
namespace {

using model::PendingPath;
using planner::Action;

// A subtree path as "tree:rel", a single file as "file:rel".
std::string render(const std::vector<PendingPath>& scope) {
  std::string out;
  for (const PendingPath& p : scope) {
    out += (out.empty() ? "" : " ") + std::string(p.exact ? "file:" : "tree:") + p.rel;
  }
  return out;
}

// The second field is exact: false takes in everything below the path, true means that path alone.
PendingPath tree(std::string rel) { return PendingPath{std::move(rel), false}; }
PendingPath file(std::string rel) { return PendingPath{std::move(rel), true}; }

TEST(ScopeTest, Normalises) {
  struct Case {
    const char* name;
    std::vector<PendingPath> queued;
    const char* want;
  };
  // Covering goes by whole path components: tree a covers a/c but not ab. Since '!' sorts before
  // '/', a!b falls between a and a/b, so a/b must still be recognised as covered by a when its
  // direct neighbour is not its folder. A single file covers nothing below it, which is why a and
  // a/b both stay.
  const Case kCases[] = {
      {"a folder covers what lies in it", {tree("a"), file("a/b.txt"), tree("a/c")}, "tree:a"},
      {"the whole pair covers everything", {file("x"), tree(""), tree("y"), file("")}, "tree:"},
      {"a file queued twice", {file("x"), file("x")}, "file:x"},
      {"a subtree covers a file at its own path", {file("a"), tree("a")}, "tree:a"},
      {"a sibling with a longer name is not covered", {file("ab"), tree("a")}, "tree:a file:ab"},
      {"a name sorting between a folder and its contents",
       {tree("a/b"), tree("a!b"), tree("a")},
       "tree:a tree:a!b"},
      {"subtrees first, each group in byte order",
       {file("z"), tree("b"), file("a"), tree("B")},
       "tree:B tree:b file:a file:z"},
      {"files alone are kept", {file("a/b"), file("a")}, "file:a file:a/b"},
      {"empty", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, render(sorted_path_set(c.queued)));
    // For these inputs both functions must give the same normalised scope.
    EXPECT_EQ(c.want, render(scope_after_moves(c.queued)));
  }
}

TEST(ScopeTest, ProblemsInsideAScopePath) {
  const std::vector<PlanProblem> problems = {
      {"a/b", "p1"}, {"ab", "p2"}, {"a", "p3"}, {"c", "p4"}, {"a/b/c", "p5"}};
  auto reasons = [&](const PendingPath& p) {
    std::string out;
    for (const PlanProblem& problem : scope_problems(problems, p)) out += problem.reason + " ";
    return out;
  };
  EXPECT_EQ("p3 ", reasons(file("a")));
  // Problems keep the order they were given in. The subtree takes a/b, a and a/b/c, and leaves out
  // ab, which merely shares the first letter.
  EXPECT_EQ("p1 p3 p5 ", reasons(tree("a")));
  EXPECT_EQ("p1 p2 p3 p4 p5 ", reasons(tree("")));
  // An empty rel means the whole pair as a subtree, but as a single file it matches no problem.
  EXPECT_EQ("", reasons(file("")));
  EXPECT_EQ("", reasons(tree("zz")));
}

TEST(RelIndexTest, FindsEachRowByRelInAnyOrder) {
  LocalComparison c;
  // Out of rel order, "a b" sorting before "a/c", and a name that is a prefix of others.
  for (const char* rel : {"b", "a/c", "a", "a b", "a/c/d", "ab"})
    c.local.push_back(model::LocalEntry{.rel = rel, .size = c.local.size()});
  EXPECT_EQ(c.local_at("a"), nullptr);  // not built yet
  // Lookups find nothing until this has run, even for rows already in the vector.
  index_comparison(c);
  for (size_t i = 0; i < c.local.size(); ++i) {
    ASSERT_NE(c.local_at(c.local[i].rel), nullptr) << c.local[i].rel;
    EXPECT_EQ(c.local_at(c.local[i].rel)->size, i);
  }
  for (const char* missing : {"", "a/", "a/c/", "c", "a/b", "aa"}) EXPECT_EQ(c.local_at(missing), nullptr);
  EXPECT_EQ(c.base_at("a"), nullptr);
}

TEST(PlanTotalsTest, CountsActionsAndBytes) {
  LocalComparison comparison;
  comparison.local = {model::LocalEntry{.rel = "up.txt", .size = 10}};
  index_comparison(comparison);
  // Keyed by the item id that a download carries, not by its path. No action names "other", so its
  // 500 must not show up in the totals.
  const ServerSizes sizes = {{"D", 20}, {"other", 500}};
  const std::vector<Action> plan = {
      Action::Upload{.rel = "up.txt"},
      Action::Download{"down.txt", "D", false},
      Action::Adopt{"same.txt", "S"},
      Action::Problem{"bad", "the name is a name Windows reserves"},
      Action::Download{"gone.txt", "X", true},
      Action::Upload{.rel = "unscanned.txt"},
      Action::HoldDeletes{4},
  };
  // The bytes are 10 for up.txt plus 20 for item D. gone.txt and unscanned.txt have no known size,
  // so they add 0 bytes yet still count as a download and an upload. Two of the seven actions are
  // left out of the action count.
  EXPECT_EQ((PlanTotals{.actions = 5, .bytes = 30, .uploads = 2, .downloads = 2}),
            plan_totals(plan, comparison, sizes));
  // One size per action in plan order, with 0 where none applies, so positions match those in the
  // plan.
  EXPECT_EQ((std::vector<uint64_t>{10, 20, 0, 0, 0, 0, 0}), action_sizes(plan, comparison, sizes));
}

TEST(PlanTotalsTest, HostileSizesSaturateInsteadOfWrapping) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    uint64_t local;   // the upload's size
    uint64_t server;  // the download's size
    uint64_t bytes;
  };
  // With plain 64-bit addition, kMax - 5 plus 6 would wrap to 0 and kMax plus kMax to kMax - 1.
  // The first case reaches kMax exactly without overflowing.
  const Case kCases[] = {
      {"the sum just fits", kMax - 5, 5, kMax},
      {"one byte over", kMax - 5, 6, kMax},
      {"both at the top", kMax, kMax, kMax},
      {"the second alone at the top", 1, kMax, kMax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalComparison comparison;
    comparison.local = {model::LocalEntry{.rel = "up", .size = c.local}};
    index_comparison(comparison);
    const std::vector<Action> plan = {Action::Upload{.rel = "up"}, Action::Download{"down", "D", false}};
    EXPECT_EQ(plan_totals(plan, comparison, {{"D", c.server}}).bytes, c.bytes);
  }
}

}  // namespace
}  // namespace zunt::engine
