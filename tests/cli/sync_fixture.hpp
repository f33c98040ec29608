// A signed-in world for syncing with the built zunt-sync against the fake server, as a user would:
// pairs added through `add`, `run --once` or a continuous `run` fed commands on standard input,
// and the trees on both sides read back for comparison. Removed local items go to a trash folder
// of the test's own, where they can be looked for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/subcommands_fixture.hpp"
#include "support/fake_content.hpp"
#include "support/process.hpp"

namespace zunt::cli {

// What a folder holds: every item below it by its rel ("a/b.txt"), a file with its bytes and a
// folder with none.
using Tree = std::map<std::string, std::optional<std::string>>;

// zunt-sync running in the background: standard input a pipe the test writes to (or the null
// device), standard output dropped, standard error collected as it comes.
class LiveRun {
 public:
  LiveRun(std::vector<std::string> args, std::vector<std::string> env, const fs::path& cwd, bool null_input)
      : process_(ZUNT_SYNC_BINARY, args,
                 ProcessOptions{.env = std::move(env),
                                .cwd = cwd,
                                .null_input = null_input,
                                .out = ProcessOptions::Output::Dropped}) {}

  void type(const std::string& text) { ASSERT_TRUE(process_.write(text)); }
#ifndef _WIN32
  void signal_it(int sig) { process_.signal(sig); }
#endif
  // Ends the program at once, as a crash or a power cut would.
  void kill() { process_.kill(); }

  // How much of standard error has been read so far: a mark for `wait_for`.
  size_t mark() const { return process_.err().size(); }
  // Waits until standard error from `from` on holds `text` (true), or the program ends, or a minute
  // passes.
  bool wait_for(const std::string& text, size_t from = 0) {
    using namespace std::chrono_literals;
    return process_.wait_output(
        [&](const std::string&, const std::string& err) {
          return err.find(text, std::min(from, err.size())) != std::string::npos;
        },
        60s);
  }
  // Asks `done` again and again until it says yes (true), or the program ends and it still says
  // no, or a minute passes.
  bool wait_until(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      if (!running()) return done();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // True while the program runs.
  bool running() { return process_.running(); }
  // The exit status; a program still running after a minute is killed (a hang: kKilledStatus).
  int finish() {
    using namespace std::chrono_literals;
    return process_.wait(60s);
  }
  std::string err() const { return process_.err(); }

 private:
  test_support::Process process_;
};

class SyncTest : public SubcommandTest {
 public:
  void SetUp() override {
    SubcommandTest::SetUp();
    trash_ = root_ / "trash";
    fs::create_directories(trash_);
    test::install_content_route(server_);
    ASSERT_EQ(0, login(server_.base_url()).status);
  }

  // Adds a pair through `add`: the local folder `local` below the working folder (created) and the
  // server folder `remote` (created on the server), with the id `id` and further `add` options
  // ("--mode", "backup", ...).
  void add_pair(const std::string& id, const std::string& local, const std::string& remote,
                std::vector<std::string> options = {}) {
    folder(local);
    server_.add_folder(remote);
    std::vector<std::string> args = {"add", "--local", local, "--remote", remote, "--id", id};
    args.insert(args.end(), options.begin(), options.end());
    const ProgramRun r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
  }

  // `run --once` with the test's trash folder and `extra` arguments.
  ProgramRun run_once(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--once", "--trash-dir", path_text(trash_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // `run --once` that must end well.
  void sync_once() {
    const ProgramRun r = run_once();
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }

  // A further `run --once` finds nothing to do: no transfer, and no request that changes anything
  // on the server besides the device report.
  void expect_settled() {
    server_.clear_journal();
    const ProgramRun r = run_once();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Up to date (uploads 0, downloads 0)\n", r.out) << r.err;
    for (const test::RecordedRequest& req : server_.journal()) {
      EXPECT_TRUE(req.method == "GET" || req.path.starts_with("/api/v1/sync/devices/"))
          << req.method << " " << req.target;
    }
  }

  // A continuous `run` with the test's trash folder, standard input open for commands, and `env`
  // (for example "ZUNT_SYNC_LOG=zunt_sync_core::engine=debug") besides the scratch defaults.
  std::unique_ptr<LiveRun> start_run(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--state", path_text(state_), "run", "--trash-dir", path_text(trash_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<LiveRun>(std::move(args), environment(std::move(env)), work_, false);
  }

  // `env` with the scratch HOME and XDG_DATA_HOME, the computer's name and NO_COLOR for the names
  // it doesn't set itself.
  std::vector<std::string> environment(std::vector<std::string> env) const {
    const std::vector<std::string> defaults = {"HOME=" + path_text(root_ / "home"),
                                               "XDG_DATA_HOME=" + path_text(root_ / "data"),
                                               "COMPUTERNAME=Test PC", "NO_COLOR=1"};
    for (const std::string& d : defaults) {
      const std::string name = d.substr(0, d.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        env.push_back(d);
      }
    }
    return env;
  }

  // Writes a file below the working folder (parents created), dated a few seconds back: a file
  // modified within the last moment counts as still being written and waits for a later pass.
  void put_local(const std::string& rel, const std::string& data) {
    using namespace std::chrono_literals;
    write(below(work_, rel), data);
    fs::last_write_time(below(work_, rel), fs::file_time_type::clock::now() - 5s);
  }

  // Every item below `dir`; links and other odd items show as "<not a file>", a download's partial
  // file as its size.
  static Tree disk_tree(const fs::path& dir) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel;
      for (const fs::path& name : it->path().lexically_relative(dir)) {
        rel += (rel.empty() ? "" : "/") + base::path_to_utf8(name);
      }
      if (it->is_symlink()) {
        tree[rel] = "<not a file>";
      } else if (rel.ends_with(".zunt-part")) {
        // A download's partial file shows as its size, unread: the program may be placing it right
        // now, and on Windows a file another program holds open can't be renamed.
        std::error_code gone;
        const uintmax_t size = it->file_size(gone);
        tree[rel] = gone ? "<gone>" : std::to_string(size);
      } else if (it->is_directory()) {
        tree[rel] = std::nullopt;
      } else if (it->is_regular_file()) {
        tree[rel] = read(it->path()).value_or("<unreadable>");
      } else {
        tree[rel] = "<not a file>";
      }
    }
    return tree;
  }
  // What the local folder `local` (below the working folder) holds.
  Tree local_tree(const std::string& local) const { return disk_tree(work_ / local); }
  // What the server folder `remote` holds.
  Tree server_tree(const std::string& remote) const {
    const std::string prefix = remote == "/" ? "/" : remote + "/";
    Tree tree;
    for (const test::Node& n : server_.nodes()) {
      if (!n.path.starts_with(prefix) || n.path.size() == prefix.size()) continue;
      tree[n.path.substr(prefix.size())] = n.dir ? std::nullopt : std::optional<std::string>(n.content);
    }
    return tree;
  }
  // What the trash folder holds.
  Tree trash_tree() const { return disk_tree(trash_); }

  // Both sides of a pair hold the same items with the same bytes.
  void expect_in_step(const std::string& local, const std::string& remote) const {
    EXPECT_EQ(server_tree(remote), local_tree(local)) << "server tree, then local tree";
  }
  // Every one of `contents` is somewhere: on the server, in the local folder or in the trash.
  void expect_kept(const std::string& local, const std::string& remote,
                   const std::vector<std::string>& contents) const {
    std::vector<Tree> places = {server_tree(remote), local_tree(local), trash_tree()};
    for (const std::string& c : contents) {
      bool seen = false;
      for (const Tree& t : places) {
        for (const auto& [rel, data] : t) seen = seen || data == c;
      }
      EXPECT_TRUE(seen) << "lost: \"" << c << "\"";
    }
  }

  // The last status snapshot (status.json); an empty object when there is none.
  nlohmann::json status_json() const {
    const nlohmann::json j =
        nlohmann::json::parse(read(state_ / "status.json").value_or("{}"), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // The snapshot's entry of the pair `id`; null when it has none.
  nlohmann::json pair_status(const std::string& id) const {
    const nlohmann::json s = status_json();
    if (s.contains("pairs")) {
      for (const nlohmann::json& p : s["pairs"]) {
        if (p.value("id", "") == id) return p;
      }
    }
    return nullptr;
  }
  // True when the snapshot's activity holds an entry with exactly this text.
  bool has_activity(const std::string& text) const {
    const nlohmann::json s = status_json();
    if (!s.contains("activity")) return false;
    for (const nlohmann::json& a : s["activity"]) {
      if (a.value("text", "") == text) return true;
    }
    return false;
  }

  // The device token the program sends, from the last request that carried one.
  std::string device_token() const {
    const std::vector<test::RecordedRequest> all = server_.journal();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (std::optional<std::string> auth = it->header("authorization");
          auth && auth->starts_with("Bearer ")) {
        return auth->substr(7);
      }
    }
    return {};
  }

  // Requests whose path starts with `prefix`, as "METHOD path" lines.
  std::vector<std::string> requests_under(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const test::RecordedRequest& r : server_.journal()) {
      if (r.path.starts_with(prefix)) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // Every request is dropped without an answer while `down` is set, as when the server is gone.
  void set_server_down(bool down) {
    if (down) {
      server_.fault("*", "*", test::Fault{.drop = true});
    } else {
      server_.clear_faults();
    }
  }

  fs::path trash_;
};

}  // namespace zunt::cli
