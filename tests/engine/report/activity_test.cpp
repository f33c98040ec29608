/*
 * Checks that push_activity puts each entry, stamped with the current time, at the front of the
 * caller's list, drops the oldest beyond the limit and writes one log line. The log filter decides
 * only about the line, not about the entry.
 */
#include "engine/report/activity.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/log.hpp"
#include "localfs/localfs.hpp"

namespace zunt::engine {
namespace {

TEST(ActivityTest, KeepsTheNewest200NewestFirst) {
  std::deque<Activity> list;
  int64_t before = localfs::now_ms();
  // One more than the limit of 200, so exactly one entry is dropped.
  for (int i = 1; i <= 201; ++i)
    push_activity(list, "p1", "a", ActivityKind::Up, "entry " + std::to_string(i));
  ASSERT_EQ(kActivityLimit, list.size());
  EXPECT_EQ("entry 201", list.front().text);
  EXPECT_EQ("entry 2", list.back().text);  // the first one fell off the end
  EXPECT_GE(list.front().at, before);
  EXPECT_LE(list.front().at, localfs::now_ms());
}

TEST(ActivityTest, EachEntryIsLoggedAtInfoWithItsFields) {
  const std::pair<ActivityKind, const char*> kKinds[] = {
      {ActivityKind::Info, "info"},   {ActivityKind::Error, "error"},       {ActivityKind::Up, "up"},
      {ActivityKind::Down, "down"},   {ActivityKind::Move, "move"},         {ActivityKind::Delete, "delete"},
      {ActivityKind::Trash, "trash"}, {ActivityKind::Conflict, "conflict"},
  };
  for (const auto& [kind, word] : kKinds) {
    SCOPED_TRACE(word);
    // A new capture for each kind, so it holds only that entry's line.
    log::Capture capture;
    std::deque<Activity> list;
    push_activity(list, "p1", "dir/a b", kind, "Uploaded\nchanges");
    ASSERT_EQ(1u, capture.lines().size());
    const std::string line = capture.lines()[0];
    // The line break in the text is logged as a backslash and an n, which keeps the entry on one
    // line.
    EXPECT_NE(std::string::npos,
              line.find(" INFO Uploaded\\nchanges pair=p1 rel=dir/a b kind=" + std::string(word) + "\n"))
        << line;
    EXPECT_EQ(word, to_word(list.front().kind));
  }

  // A filter that holds the engine's info lines back still keeps the entry.
  log::Capture quiet(*log::Filter::parse("zunt_sync_core::engine=warn"));
  std::deque<Activity> list;
  push_activity(list, "", "", ActivityKind::Info, "Offline: no route");
  EXPECT_TRUE(quiet.lines().empty());
  // The time is copied from the entry because it cannot be predicted; empty pair and path equal
  // the fields' defaults.
  EXPECT_EQ((Activity{.at = list.front().at, .kind = ActivityKind::Info, .text = "Offline: no route"}),
            list.front());
}

}  // namespace
}  // namespace zunt::engine
