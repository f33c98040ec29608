// The run subcommand and its console: lines typed to commands, and a continuous run, as the built
// program, ended by "quit" on standard input or by a signal.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <thread>

#include "cli/sync_fixture.hpp"
#include "console.hpp"

namespace zunt::cli {
namespace {

using namespace std::chrono_literals;
using engine::Command;

TEST(ConsoleLine, LinesToCommands) {
  struct Case {
    const char* line;
    std::optional<Command> command;  // none: the help line
  };
  const std::vector<Case> kCases = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"help", std::nullopt},
      {"Sync", std::nullopt},  // letter case counts
      {"QUIT", std::nullopt},
      {"restore", std::nullopt},  // an id is needed
      {"allow-deletes  ", std::nullopt},
      {"bogus", std::nullopt},
      {"sync", Command{Command::Sync{}}},
      {"  sync now please ", Command{Command::Sync{}}},
      {"pause 5", Command{Command::SetPaused{true}}},
      {"resume", Command{Command::SetPaused{false}}},
      {"quit now", Command{Command::Quit{}}},
      {"restore p1 p2", Command{Command::Restore{"p1"}}},
      {"allow-deletes\t\tp1", Command{Command::AllowDeletes{"p1"}}},
      {"allow-deletes  P1", Command{Command::AllowDeletes{"P1"}}},       // the id as typed
      {"\u3000restore\u00a0p1\u2003", Command{Command::Restore{"p1"}}},  // Unicode spaces split words
      {"restore\u200bp1", std::nullopt},  // a zero-width space is no white space: one unknown word
      {"sync\u2028", Command{Command::Sync{}}},
  };
  for (const Case& c : kCases) {
    std::optional<Command> got = parse_console_line(c.line);
    ASSERT_EQ(c.command.has_value(), got.has_value()) << "'" << c.line << "'";
    if (!got) continue;
    EXPECT_EQ(c.command->value.index(), got->value.index()) << c.line;
    if (auto* want = std::get_if<Command::SetPaused>(&c.command->value)) {
      EXPECT_EQ(want->paused, std::get<Command::SetPaused>(got->value).paused) << c.line;
    } else if (auto* want = std::get_if<Command::Restore>(&c.command->value)) {
      EXPECT_EQ(want->pair, std::get<Command::Restore>(got->value).pair) << c.line;
    } else if (auto* want = std::get_if<Command::AllowDeletes>(&c.command->value)) {
      EXPECT_EQ(want->pair, std::get<Command::AllowDeletes>(got->value).pair) << c.line;
    }
  }
}

class RunTest : public SubcommandTest {
 protected:
  void SetUp() override {
    SubcommandTest::SetUp();
    ASSERT_EQ(0, login(server_.base_url()).status);
  }
  // A continuous run with the engine's debug lines on, so the test sees when its loop has started.
  std::unique_ptr<LiveRun> live(bool null_input = false) {
    std::vector<std::string> env = {"HOME=" + path_text(root_ / "home"),
                                    "XDG_DATA_HOME=" + path_text(root_ / "data"), "COMPUTERNAME=Test PC",
                                    "NO_COLOR=1", "ZUNT_SYNC_LOG=zunt_sync_core::engine=debug"};
    return std::make_unique<LiveRun>(std::vector<std::string>{"--state", path_text(state_), "run"}, env,
                                     work_, null_input);
  }
  static constexpr const char* kStarted = "run loop started";
};

TEST_F(RunTest, QuitThroughAPipeEndsTheRunWithoutWaitingForAnotherLine) {
  std::unique_ptr<LiveRun> run = live();
  ASSERT_TRUE(run->wait_for(kStarted)) << run->err();
  run->type("quit\n");  // standard input stays open
  EXPECT_EQ(0, run->finish()) << run->err();
  EXPECT_NE(std::string::npos, run->err().find("run loop leaving")) << run->err();
}

TEST_F(RunTest, LinesThatAreNoCommandGetTheHelpLineOnceEach) {
  std::unique_ptr<LiveRun> run = live();
  ASSERT_TRUE(run->wait_for(kStarted)) << run->err();
  run->type("\n  \r\nhelp\nSync\nrestore\nsync twice\r\n");
  const std::string help = std::string(kConsoleHelp) + "\n";
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += help;
  ASSERT_TRUE(run->wait_for(expected)) << run->err();
  run->type("quit\r\n");
  EXPECT_EQ(0, run->finish()) << run->err();
  size_t count = 0;
  for (size_t at = run->err().find(help); at != std::string::npos; at = run->err().find(help, at + 1))
    ++count;
  EXPECT_EQ(5u, count) << run->err();
}

#ifndef _WIN32  // POSIX signals; Windows' Ctrl-C and console close reach only a program of a real console
TEST_F(RunTest, SigintAndSigtermEndTheRunLikeQuit) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::unique_ptr<LiveRun> run = live();
    ASSERT_TRUE(run->wait_for(kStarted)) << run->err();
    run->signal_it(sig);
    EXPECT_EQ(0, run->finish()) << strsignal(sig) << "\n" << run->err();
  }
}

#endif

TEST_F(RunTest, InputFromTheNullDeviceKeepsTheRunGoing) {
  std::unique_ptr<LiveRun> run = live(/*null_input=*/true);
  ASSERT_TRUE(run->wait_for(kStarted)) << run->err();
  std::this_thread::sleep_for(300ms);  // the reader has long met the end of its input
  EXPECT_TRUE(run->running());
#ifndef _WIN32
  run->signal_it(SIGTERM);  // and a signal still ends it well
  EXPECT_EQ(0, run->finish()) << run->err();
#endif
}

#ifndef _WIN32  // POSIX modes; a Windows folder takes its access rules from its parent
// The state folder holds every synced path and the server's address: the folder the program makes
// is its user's alone, and so is every file in it, whatever the umask lets others see; a folder
// the user made keeps the mode they gave it.
TEST_F(RunTest, TheStateFolderAndEveryFileInItAreForTheUserAlone) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, lstat(p.c_str(), &st)) << p;
    return st.st_mode & 07777;
  };
  const mode_t old_umask = umask(022);  // what the program inherits: group and others may read
  const fs::path made = state_;         // made by `login` in SetUp
  const ProgramRun once = run({"run", "--once"});
  ASSERT_EQ(0, once.status) << once.err;
  ASSERT_EQ(0, run({"status"}).status);

  state_ = root_ / "mine";
  fs::create_directories(state_);
  fs::permissions(state_, fs::perms(0755));
  ASSERT_EQ(0, login(server_.base_url()).status);
  ASSERT_EQ(0, run({"run", "--once"}).status);
  umask(old_umask);

  EXPECT_EQ(0700u, mode(made));
  EXPECT_EQ(0755u, mode(state_));
  for (const fs::path& folder : {made, state_}) {
    size_t files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(0600u, mode(e.path())) << e.path();
      ++files;
    }
    EXPECT_LE(4u, files);  // config.json, token, state.db, status.json
  }
}

#endif

TEST_F(RunTest, WithoutATokenNothingStarts) {
  fs::remove(config::token_path(state_));
  fs::remove(state_ / "state.db");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {"run", "--once"}}) {
    const ProgramRun r = run(args);
    expect_refused(r, "Error: not signed in: run `zunt-sync login` first\n\nCaused by:\n", true);
    EXPECT_FALSE(fs::exists(state_ / "state.db"));
  }
}

}  // namespace
}  // namespace zunt::cli
