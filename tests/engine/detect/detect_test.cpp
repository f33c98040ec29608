#include "engine/detect/detect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/detect/detect_fixture.hpp"
#include "planner/planner.hpp"

namespace zunt::engine {
namespace {

TEST_F(DetectTest, QueuedPathsInsideNewFoldersTakeTheWholeNewFolder) {
  SyncRig& rig = start();
  model::BaseRow known{.rel = "known", .kind = model::EntryKind::Dir, .item_id = "k"};
  ASSERT_TRUE(state::put_base(rig.db, "p1", known));
  std::vector<PendingPath> queued{{"known/a.txt", true},
                                  {"new/deeper/b.txt", true},
                                  {"new/c.txt", true},
                                  {"known/a.txt", true},
                                  {"top.txt", true}};

  Result<std::vector<PendingPath>> scope = scope_from_pending(rig.db, "p1", queued);

  ASSERT_TRUE(scope);
  EXPECT_THAT(*scope, ElementsAre(PendingPath{"new", false}, PendingPath{"known/a.txt", true},
                                  PendingPath{"top.txt", true}));
}

// The pair's folder is looked at while the store is read; either failing fails the comparison, and
// when both fail the one met first in the order base rows, local items, server rows is reported.
TEST_F(DetectTest, AStoreOrFolderThatCantBeReadFailsTheComparison) {
  write_file(local_ / "a.txt", "a", kOld);
  SyncRig& rig = start();
  put_file_row(rig, "a.txt", 1, kOld, "h");
  auto store_error = [&]() -> std::optional<bool> {
    Result<LocalComparison> got = compare_all(rig);
    if (got) return std::nullopt;
    return got.error().find<state::SqliteError>() != nullptr;
  };

  state::fail_table(rig.db, "remote");
  EXPECT_EQ(store_error(), std::optional(true)) << "server rows";
  state::clear_faults(rig.db);
  ASSERT_TRUE(compare_all(rig));

  std::filesystem::rename(local_, dir_ / "away");
  EXPECT_EQ(store_error(), std::optional(false)) << "the pair's folder";
  state::fail_table(rig.db, "base");
  EXPECT_EQ(store_error(), std::optional(true)) << "base rows before the folder";
  state::clear_faults(rig.db);
}

#ifndef _WIN32  // a user of its own for a test: the POSIX way; Windows denies through access rules
// Runs `body` in a child process as the unprivileged user "nobody" (65534), so that permissions
// hold; its exit status is the result. Skips when the test does not run as root.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(DetectUnreadableFolder, LeavesItsSubtreeOutInsteadOfTakingItAsDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const int result = as_nobody([] {
    char pattern[] = "/tmp/zunt-unreadable-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 10;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path local = dir / "one";
    std::filesystem::create_directories(local / "locked");
    std::ofstream(local / "locked/a.txt") << "a";
    std::ofstream(local / "open.txt") << "b";
    std::filesystem::permissions(local / "locked", std::filesystem::perms::none);
    Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build(1, 2);
    if (!runtime) return 11;
    config::PairConfig p{.id = "p1", .local_path = local, .remote_path = "/p1"};
    config::AgentConfig settings{.server_url = "http://127.0.0.1:9", .device_id = "d1", .pairs = {p}};
    Result<std::unique_ptr<SyncRig>> opened =
        SyncRig::open(**runtime, settings, "t", new_engine_options(dir / "state"));
    if (!opened) return 12;
    SyncRig& rig = **opened;
    for (const char* rel : {"locked", "locked/a.txt"}) {
      model::BaseRow row{
          .rel = rel,
          .kind = std::string(rel) == "locked" ? model::EntryKind::Dir : model::EntryKind::File,
          .item_id = std::string("id-") + rel};
      if (!state::put_base(rig.db, "p1", row)) return 13;
      if (!state::put_remote(
              rig.db, model::Entry{.id = row.item_id, .path = std::string("/p1/") + rel, .kind = row.kind})) {
        return 14;
      }
    }
    std::vector<model::PendingPath> scope{{"", false}};
    Result<LocalComparison> got = (*runtime)->block_on(
        classify_local(rig.sync(), rig.pairs[0].config, rig.pairs[0].ignore, scope, false));
    int code = 0;
    if (!got) {
      code = 15;
    } else {
      planner::PlanInput input{
          .base = got->base, .local = got->local, .remote = got->remote, .delete_limit = 20};
      for (const planner::Action& a : planner::plan_pair(input)) {
        if (planner::ordering_path(a).starts_with("locked")) code = 16;  // nothing planned in there
      }
      if (got->busy.size() != 1 || got->busy[0].rel != "locked" ||
          got->busy[0].reason != BusyReason::CantReadFolder) {
        code = 17;
      }
      // The folder's rows agree, but what it holds is unknown: it is no quiet path either.
      for (const planner::QuietPath& q : got->quiet) {
        if (q.rel.starts_with("locked")) code = 18;
      }
    }
    opened->reset();
    (*runtime)->shutdown();
    std::filesystem::permissions(local / "locked", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
    return code;
  });
  EXPECT_EQ(result, 0);
}
#endif  // _WIN32

}  // namespace
}  // namespace zunt::engine
