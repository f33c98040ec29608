/*
 * Runs zunt-sync as a separate process and checks its exit status, both output streams and, where
 * a command must do nothing, that the scratch folder stays empty. The fixture gives each test a
 * temporary folder, which is the program's working directory and, where the test asks for it, its
 * home. The last test works differently: it calls state_folder directly, with a map in place of
 * the environment, to check which rule picks the state folder.
 */
#include "program.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "cli/run_program.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace zunt::cli {
namespace {

namespace fs = std::filesystem;
using zunt::testing::path_text;
using zunt::testing::ProcessOptions;
using zunt::testing::ProgramRun;
using zunt::testing::run_zunt_sync;

// A scratch folder that the program runs in, with a home of its own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = temp_.path(); }

  // The variables are taken by value so that NO_COLOR can be added; without colours the output can
  // be compared as plain text.
  ProgramRun run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("NO_COLOR=1");
    return run_zunt_sync(args, ProcessOptions{.env = std::move(env), .cwd = root_});
  }
  // Lists folders as well as files at any depth, so even an empty folder left behind by the
  // program is noticed.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.push_back(e.path());
    return out;
  }

  zunt::test_support::TempDir temp_{"zunt-cli"};
  fs::path root_;
};

TEST_F(ProgramTest, NoArgumentsPrintsHelpOnStandardErrorAndTouchesNothing) {
  // With the home in the scratch folder, a state folder made under .config would show up in
  // files().
  const ProgramRun r = run({}, {"HOME=" + path_text(root_)});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.starts_with("Zunt Sync: keep folders in step with your Zunt server\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Usage: zunt-sync [OPTIONS] <COMMAND>")) << r.err;
  EXPECT_TRUE(files().empty());
}

TEST_F(ProgramTest, VersionAndHelpGoToStandardOutput) {
  ProgramRun r = run({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("zunt-sync 0.11.4\n", r.out);
  EXPECT_EQ("", r.err);

  r = run({"help", "add"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.out.starts_with("Add a folder pair\n")) << r.out;
  EXPECT_EQ("", r.err);
}

TEST_F(ProgramTest, ClosedStandardOutputIsNoCrash) {
  // Output into a pipe that nobody reads (`zunt-sync --help | true`) must not kill the program.
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    // Started without run(), which has no way to choose where the output goes.
    const ProgramRun r =
        run_zunt_sync({arg}, ProcessOptions{.env = {"NO_COLOR=1"}, .out = ProcessOptions::Output::Unread});
    EXPECT_EQ(0, r.status);
  }
}

#ifndef _WIN32  // another user with a thread limit: the POSIX way
TEST_F(ProgramTest, RuntimeThatCantStartEndsWithStatus101) {
  // Only root may switch to another user, so elsewhere the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user with a thread limit";
  // As an unprivileged user allowed a single thread, the runtime's pools can't start. The leak
  // checker of a sanitizer build needs a thread of its own at exit, so it is off for this run.
  ProcessOptions options{.env = {"NO_COLOR=1", "ASAN_OPTIONS=detect_leaks=0"}};
  options.before_exec = [] {
    // Soft and hard limit are both 1, so the program can't raise its own limit again.
    const rlimit one{1, 1};
    // The group changes first, because the process loses the right to change it once it has given
    // up root. The limit counts per user and doesn't bind root, so it works only together with the
    // switch. _exit leaves at once, without the exit handlers copied from the test process.
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(125);
  };
  const ProgramRun r = run_zunt_sync({"--version"}, options);
  // 125 is what the hook above returns when one of its steps fails, so it says nothing about the
  // runtime.
  if (r.status == 125 || r.status == 127)
    GTEST_SKIP() << "the program can't be run as an unprivileged user here";
  // Even --version needs the runtime, so it fails here before a version is printed.
  EXPECT_EQ(101, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Failed building the Runtime")) << r.err;
}
#endif

TEST_F(ProgramTest, UsageErrorsExitWithTwo) {
  // The grammar tests check such errors in more detail; these cases show that the status and text
  // get out of the real process. The state path "s" is relative, so a folder made in spite of the
  // error would lie in the scratch folder.
  const std::vector<std::vector<std::string>> kCases = {
      {"run", "--version"},
      {"add", "--local", ".", "--remote", "/r", "--mode", "Backup"},
      {"run", "--guard-min", "-1"},
      {"run", "--guard-min", "0x10"},
      {"run", "--guard-min", "18446744073709551616"},
      {"run", "--guard-min="},
      {"--state", "s"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun r = run(args, {"HOME=" + path_text(root_)});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(ProgramTest, PasswordVariableIsNamedButNeverShown) {
  const ProgramRun r = run({"login", "--help"}, {"ZUNT_PASSWORD=s3cr3t"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("ZUNT_PASSWORD")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("s3cr3t")) << r.out;
  EXPECT_EQ(std::string::npos, r.err.find("s3cr3t")) << r.err;
}

TEST_F(ProgramTest, NoStateFolderEndsWithSetState) {
  // No variable that could name a state folder is passed. The command line itself is valid, so the
  // status is 1 and not the 2 of a usage error.
  const ProgramRun r = run({"status"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("Error: set --state\n", r.err);
  EXPECT_TRUE(files().empty());
}

TEST(StateFolderTest, FirstRuleThatApplies) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::string> state;  // --state or ZUNT_SYNC_STATE
    Vars env;
    std::optional<fs::path> folder;  // none: "set --state"
  };
  // A value that is not valid Unicode, as this system's variables can hold it.
  const std::string not_unicode = "/" + test_support::not_unicode_text();
  // The order is the given state, APPDATA, XDG_CONFIG_HOME, then HOME with .config; USERPROFILE is
  // not consulted. Being set is what counts, not having a value: an empty APPDATA still wins over
  // HOME and gives the relative path "Zunt Sync". A given state is used as it is, without "Zunt
  // Sync" added, and a trailing slash in APPDATA isn't doubled.
  const Case kCases[] = {
      {"rel/state", {{"APPDATA", "/a"}, {"HOME", "/h"}}, "rel/state"},
      {std::nullopt, {{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/a/Zunt Sync"},
      {std::nullopt, {{"APPDATA", "/a/"}}, "/a/Zunt Sync"},
      {std::nullopt, {{"APPDATA", ""}, {"HOME", "/h"}}, "Zunt Sync"},  // set, though empty
      {std::nullopt, {{"APPDATA", not_unicode}}, base::path_from_utf8(not_unicode) / "Zunt Sync"},  // kept
      {std::nullopt, {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/Zunt Sync"},
      {std::nullopt, {{"HOME", "/h"}}, "/h/.config/Zunt Sync"},
      {std::nullopt, {{"HOME", ""}}, ".config/Zunt Sync"},
      {std::nullopt, {{"USERPROFILE", "/u"}}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    Cli cli{.state = c.state ? std::optional<fs::path>(*c.state) : std::nullopt,
            .command = {CliCommand::Status{}}};
    const Vars env = c.env;
    Result<fs::path> folder = state_folder(cli, [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error().to_string();
      EXPECT_EQ(*c.folder, *folder);
    } else {
      // With no rule left the result is an error whose text tells the user what to do; the program
      // prints it after "Error: ".
      ASSERT_FALSE(folder);
      EXPECT_EQ("set --state", folder.error().to_string());
    }
  }
}

}  // namespace
}  // namespace zunt::cli
