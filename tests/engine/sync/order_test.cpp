/*
 * Sorts plans by each transfer order and compares the resulting sequence of paths. Only the run of
 * transfers in the middle of a plan may move; folders, moves and deletions before it and the
 * bookkeeping actions after it keep their places. Sizes and times come from the comparison, with
 * the local file first and the server's row as the fallback.
 */
#include "engine/sync/order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zunt::engine {
namespace {

using model::TransferOrder;
using planner::Action;

// An action without a path, such as HoldDeletes, still adds its separating space, which is why the
// expected strings of the mixed plan end in one. A move shows up under its new path.
std::string render(const std::vector<Action>& plan) {
  std::string out;
  for (const Action& a : plan) out += (out.empty() ? "" : " ") + std::string(planner::ordering_path(a));
  return out;
}

LocalComparison comparison() {
  LocalComparison c;
  c.local = {
      {.rel = "a.txt", .size = 10, .mtime = 300},
      {.rel = "c.txt", .size = 7, .mtime = 100},
      {.rel = "e.txt", .size = 10, .mtime = 300},
  };
  // The local list must be complete before it is indexed, since entries are looked up by path
  // through the index. The server rows are set afterwards and are still found.
  index_comparison(c);
  c.remote = {
      {.rel = "c.txt", .id = "c", .size = 999, .mtime = 999},  // the local file wins for a comparison
      {.rel = "d.txt", .id = "d", .size = 5, .mtime = 200},
      {.rel = "g.txt", .id = "g", .size = 50, .mtime = 400},
  };
  return c;
}

// A plan as the planner leaves it: by phase, then path.
std::vector<Action> mixed_plan() {
  return {
      Action::MoveRemote{.item_id = "m", .from = "old", .to = "new"},
      Action::CreateRemoteFolder{.rel = "dir"},
      Action::DeleteRemote{.rel = "zz", .item_id = "z"},
      Action::Upload{.rel = "a.txt"},                        // (300, 10)
      Action::Compare{.rel = "c.txt", .item_id = "c"},       // local (100, 7)
      Action::Download{.rel = "d.txt", .item_id = "d"},      // (200, 5)
      Action::Upload{.rel = "e.txt"},                        // (300, 10), ties with a.txt
      Action::ConflictCopy{.rel = "g.txt", .item_id = "g"},  // gone here: server (400, 50)
      Action::Download{.rel = "h.txt", .item_id = "gone"},   // no server row: (0, 0)
      Action::Adopt{.rel = "k", .item_id = "k"},
      Action::Problem{.rel = "p", .reason = "why"},
      Action::HoldDeletes{.count = 3},
  };
}

TEST(TransferOrderTest, SortsOnlyTheTransferRun) {
  struct Case {
    TransferOrder order;
    const char* want;
  };
  // By size the run is h 0, d 5, c 7, a and e 10, g 50; by time it is g 400, a and e 300, d 200, c
  // 100, h 0. The tie of a and e stays in path order both times.
  const Case kCases[] = {
      {TransferOrder::Path, "new dir zz a.txt c.txt d.txt e.txt g.txt h.txt k p "},
      {TransferOrder::Smallest, "new dir zz h.txt d.txt c.txt a.txt e.txt g.txt k p "},
      {TransferOrder::Newest, "new dir zz g.txt a.txt e.txt d.txt c.txt h.txt k p "},
  };
  const LocalComparison c = comparison();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(static_cast<int>(tc.order));
    std::vector<Action> plan = mixed_plan();
    sort_by_transfer_order(plan, tc.order, c);
    EXPECT_EQ(tc.want, render(plan));
  }
}

TEST(TransferOrderTest, LongRunsKeepTiesInPathOrder) {
  // More transfers than the short-run sort handles, with many equal sizes.
  LocalComparison c;
  std::vector<Action> plan = {Action::CreateRemoteFolder{.rel = "f"}};
  for (int i = 0; i < 30; ++i) {
    // The leading zero makes path order equal number order; without it "f/10" would sort before
    // "f/2".
    std::string rel = "f/" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    c.local.push_back({.rel = rel, .size = static_cast<uint64_t>(i % 3), .mtime = i % 2});
    plan.push_back(Action::Upload{.rel = rel});
  }
  index_comparison(c);
  plan.push_back(Action::Forget{.rel = "x"});

  std::vector<Action> by_size = plan;
  sort_by_transfer_order(by_size, TransferOrder::Smallest, c);
  std::vector<Action> by_time = plan;
  sort_by_transfer_order(by_time, TransferOrder::Newest, c);

  std::string want_size = "f", want_time = "f";
  // The expected order is built without a sort: one sweep over the files for each size, so that
  // files of equal size stay in path order. Times are swept from 1 to 0, newest first.
  for (int key : {0, 1, 2}) {
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == key) want_size += " " + c.local[static_cast<size_t>(i)].rel;
    }
  }
  for (int key : {1, 0}) {
    for (int i = 0; i < 30; ++i) {
      if (i % 2 == key) want_time += " " + c.local[static_cast<size_t>(i)].rel;
    }
  }
  // The folder "f" and the forgotten "x" enclose the run and must stay first and last.
  EXPECT_EQ(want_size + " x", render(by_size));
  EXPECT_EQ(want_time + " x", render(by_time));
}

}  // namespace
}  // namespace zunt::engine
