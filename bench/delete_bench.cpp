// A plan of many deletions on the server, as a user runs it: the built zunt-sync program's
// `run --once` against the in-process test server on loopback. A pair whose files are in step on
// both sides has every file deleted here, and the run deletes them on the server (the guard against
// mass deletions lifted by `--guard-min`). Each measured run is a process of its own, timed from
// start to exit; its requests are counted from the test server's journal. Every deleting run must
// leave none of its files on the server.
//
// ZUNT_BENCH_FILES (default 1000) files of 64 bytes in the pair's root; ZUNT_BENCH_RUNS turns
// (default 3). ZUNT_BENCH_PROGRAM runs another build of zunt-sync instead of the one built with this
// benchmark; ZUNT_BENCH_BASELINE names a second build that runs turn about with it, so that both
// see the same machine at the same moment. The files are made in a temporary folder
// (ZUNT_BENCH_DIR, default /var/tmp), removed afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/fake_server.hpp"

namespace {

using zunt::bench::seconds_since;

namespace fs = std::filesystem;
using namespace zunt;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo-password";
constexpr const char* kChanges = "/api/v1/changes";
constexpr const char* kDelete = "/api/v1/files/delete";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delete_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

double load_now() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// One build of zunt-sync under test.
struct Program {
  std::string label;
  std::string path;
  std::vector<double> seconds;  // one per turn
};

// Runs `program` with `args` after --state, in a scratch home, with standard output and standard
// error appended to the folder's log; the time from start to exit. A failure ends the benchmark.
double must_run(const std::string& program, const fs::path& dir, std::vector<std::string> args) {
  const std::string what = args.front();
  args.insert(args.begin(), {program, "--state", (dir / "state").string()});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                  "XDG_DATA_HOME=" + (dir / "data").string(), "COMPUTERNAME=Bench PC",
                                  "NO_COLOR=1"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = (dir / "program.log").string();
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) die("waiting for the program failed");
  const double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("`{}` failed; see {}", what, log));
  return took;
}

// One turn of `program`: a fresh pair of `files` files in step on both sides, every one deleted
// here, then the timed `run --once` that deletes them on the server.
void turn(Program& program, test::FakeServer& server, const fs::path& scratch, uint64_t number,
          uint64_t files) {
  const std::string remote = fmt::format("/Turn{}{}", number, program.label);
  const fs::path dir = scratch / fmt::format("turn{}-{}", number, program.label);
  const fs::path root = dir / "Files";
  for (const char* sub : {"home", "data", "trash", "Files"}) fs::create_directories(dir / sub);
  for (uint64_t i = 0; i < files; ++i) {
    const std::string name = fmt::format("f{:05}", i);
    const std::string content = fmt::format("file {:05} of the deletion benchmark, 64 bytes long......\n", i);
    server.put_file(remote + "/" + name, content);
    const std::string path = (root / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("making " + path);
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok) die("writing " + path);
  }
  // Dated a minute back, so that no run takes them for files still being written.
  for (const auto& e : fs::directory_iterator(root)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  const std::string trash = (dir / "trash").string();
  must_run(program.path, dir,
           {"login", "--server", server.base_url(), "--username", kUser, "--password", kPassword});
  must_run(program.path, dir, {"add", "--local", root.string(), "--remote", remote, "--id", "p"});
  must_run(program.path, dir, {"run", "--once", "--trash-dir", trash});  // both sides recorded in step

  for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
  server.clear_journal();
  const double load = load_now();
  const double took =
      must_run(program.path, dir, {"run", "--once", "--trash-dir", trash, "--guard-min", "1000000000"});
  size_t total = 0;
  size_t changes = 0;
  size_t deletes = 0;
  for (const test::RecordedRequest& r : server.journal()) {
    ++total;
    changes += r.path == kChanges;
    deletes += r.path == kDelete;
  }
  size_t left = 0;
  for (const test::Node& n : server.nodes()) left += n.path.starts_with(remote + "/");
  if (left != 0)
    die(fmt::format("{}: {} files left on the server after turn {}", program.label, left, number));
  std::printf("%s, turn %llu: %.3f s (load %.1f); requests: %zu, of which GET %s x%zu, POST %s x%zu\n",
              program.label.c_str(), static_cast<unsigned long long>(number), took, load, total, kChanges,
              changes, kDelete, deletes);
  std::fflush(stdout);
  program.seconds.push_back(took);
}

}  // namespace

int main() {
  const uint64_t files = env_number("ZUNT_BENCH_FILES", 1000);
  const uint64_t turns = std::max<uint64_t>(1, env_number("ZUNT_BENCH_RUNS", 3));
  std::vector<Program> programs;
  if (const char* baseline = std::getenv("ZUNT_BENCH_BASELINE"))
    programs.push_back({"baseline", baseline, {}});
  const char* program = std::getenv("ZUNT_BENCH_PROGRAM");
  programs.push_back({"this", program != nullptr ? program : ZUNT_SYNC_BINARY, {}});

  const char* base = std::getenv("ZUNT_BENCH_DIR");
  std::string tmpl = (fs::path(base != nullptr ? base : "/var/tmp") / "zunt-delete-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("making the benchmark folder failed");
  const fs::path scratch = tmpl;

  test::FakeServer server;
  server.add_user(kUser, kPassword);
  std::printf("%llu deletions on the server per run\n", static_cast<unsigned long long>(files));
  for (uint64_t number = 1; number <= turns; ++number) {
    // Who goes first alternates, so that neither always meets the machine as the other left it.
    for (size_t i = 0; i < programs.size(); ++i) {
      turn(programs[(i + number) % programs.size()], server, scratch, number, files);
    }
  }
  for (Program& p : programs) {
    std::sort(p.seconds.begin(), p.seconds.end());
    std::printf("%s (%s): best %.3f s, median %.3f s\n", p.label.c_str(), p.path.c_str(), p.seconds.front(),
                p.seconds[p.seconds.size() / 2]);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
