// A scratch world for running the built zunt-sync against the fake server: a state folder (not yet
// created), a home and a data folder of its own so that the token key never lands in the real home,
// a working folder, and the server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "base/win32.hpp"
#else
#include <cerrno>
#endif

#include "base/error.hpp"
#include "base/paths.hpp"
#include "cli/run_program.hpp"
#include "config/config.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace zunt::cli {

namespace fs = std::filesystem;
using zunt::testing::path_text;
using zunt::testing::ProcessOptions;
using zunt::testing::ProgramRun;

// The path below `dir` that the rel "a/b.txt" (UTF-8, "/" between names) names.
inline fs::path below(const fs::path& dir, const std::string& rel) { return dir / base::path_from_utf8(rel); }

// The system's text for a file that is not there, as the program shows the cause ("No such file
// or directory (os error 2)"). Windows tells apart a folder missing on the way (`folder_missing`).
inline std::string no_such_file_text(bool folder_missing) {
#ifdef _WIN32
  return base::windows_error(folder_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND).message();
#else
  (void)folder_missing;
  return io_error(ENOENT).message();
#endif
}

class SubcommandTest : public ::testing::Test {
 public:  // open to the case tables, whose set-up steps take the fixture
  void SetUp() override {
    root_ = temp_.path();
    state_ = root_ / "state";
    work_ = root_ / "work";
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
    fs::create_directories(work_);
    server_.add_user("Alice", kPassword);
  }
  static constexpr const char* kPassword = "pa55-w0rd!";

  // Runs zunt-sync with --state, in the working folder, with only the environment given here: `env`
  // and, for the variables it doesn't name, a scratch HOME and XDG_DATA_HOME, a fixed COMPUTERNAME
  // and NO_COLOR.
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--state", path_text(state_)});
    const std::vector<std::string> defaults = {"HOME=" + path_text(root_ / "home"),
                                               "XDG_DATA_HOME=" + path_text(root_ / "data"),
                                               "COMPUTERNAME=Test PC", "NO_COLOR=1"};
    for (const std::string& d : defaults) {
      const std::string name = d.substr(0, d.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        env.push_back(d);
      }
    }
    return zunt::testing::run_zunt_sync(args, ProcessOptions{.env = std::move(env), .cwd = work_});
  }

  ProgramRun login(const std::string& server, const std::string& user = "Alice",
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"login", "--server",   server,   "--username",
                                     user,    "--password", kPassword};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // The file's bytes, or none when it can't be read.
  static std::optional<std::string> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in || fs::is_directory(path)) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  std::optional<std::string> config_text() const { return read(state_ / "config.json"); }
  bool token_exists() const { return fs::exists(config::token_path(state_)); }

  // The saved settings; fails the test when they don't load.
  config::AgentConfig settings() const {
    std::optional<std::string> text = config_text();
    EXPECT_TRUE(text.has_value()) << "no config.json";
    Result<config::AgentConfig> parsed = config::parse_config(text.value_or(""));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().to_string());
    return parsed.value_or(config::AgentConfig{});
  }

  // Settings as a previous sign-in against the fake server left them.
  config::AgentConfig signed_in(std::vector<config::PairConfig> pairs = {}) {
    config::AgentConfig c{.server_url = server_.base_url(),
                          .username = "Alice",
                          .device_id = "0123456789abcdef",
                          .device_name = "Desk",
                          .pairs = std::move(pairs)};
    Status saved = config::save_config(c, state_);
    EXPECT_TRUE(saved.has_value());
    return c;
  }

  // A folder under the working folder, created.
  fs::path folder(const std::string& rel) {
    fs::create_directories(below(work_, rel));
    return below(work_, rel);
  }

  // An address on 127.0.0.1 where nothing listens: a port the system handed out and that is free again.
  static std::string unreachable_url() {
    test::FakeServer gone;
    return gone.base_url();
  }

  zunt::test_support::TempDir temp_{"zunt-subcmd"};
  fs::path root_;
  fs::path state_;
  fs::path work_;
  test::FakeServer server_;
};

// 16 lower-case hexadecimal digits, as the client makes its ids.
// A refused run: status 1, nothing on standard output, and standard error equal to `error`, or
// beginning with it when `prefix` is set.
inline void expect_refused(const ProgramRun& r, const std::string& error, bool prefix) {
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  if (prefix) {
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
  } else {
    EXPECT_EQ(error, r.err);
  }
}

inline bool is_generated_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace zunt::cli
