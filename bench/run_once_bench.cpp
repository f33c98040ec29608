// `run --once` with nothing to do, as a user runs it: the built zunt-sync program against the
// in-process test server on loopback, on a pair of 100,000 files already in step.
//
// Both sides start with the same 100,000 files (10 folders x 10 folders x 1,000), so the first
// `run --once` finds equal content on both sides and records every item without a transfer. The
// measured runs come after it: each `run --once` is a process of its own, timed from start to exit,
// with its own peak resident memory read as it exits. The scan alone
// (the same folder, the same ignore rules) runs in this process in between, so both see the same
// machine. Prints the best of the measured runs against the best scan (goal: at most 2x), and the
// peak memory per tracked file (goal: at most 500 bytes), with the peak of `status` beside it as the
// program's floor.
//
// The tree and the state folder are made in a temporary folder (ZUNT_BENCH_DIR, default /var/tmp)
// and removed afterwards; on a file system that discards freed blocks the removal may take minutes.
// ZUNT_BENCH_FILES_PER_FOLDER (default 1000) scales the tree; ZUNT_BENCH_WRAP runs the measured runs
// under a profiler ("/usr/bin/perf record -g -o /tmp/run.data"); ZUNT_BENCH_KEEP keeps the folder;
// ZUNT_BENCH_PROGRAM runs another build of zunt-sync instead of the one built with this benchmark.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"
#include "support/fake_server.hpp"

namespace {

using zunt::bench::seconds_since;

namespace fs = std::filesystem;
using namespace zunt;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 10;
constexpr int kMeasuredRuns = 3;
constexpr int kScans = 5;
constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo-password";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "run_once_bench: %s\n", what.c_str());
  std::exit(1);
}

// The peak resident size of process `pid` (VmHWM), in KiB; 0 when it can't be read.
long peak_kib_of(pid_t pid) {
  long peak = 0;
  if (std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "VmHWM: %ld", &peak);
    std::fclose(f);
  }
  return peak;
}

// One finished run of the program.
struct Finished {
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;  // the program's own peak resident size
};

// Runs zunt-sync with `args` after --state, in a scratch home, with standard output and standard
// error going to `log` (appended).
Finished run_program(const fs::path& dir, std::vector<std::string> args, bool wrapped = false) {
  const char* program = std::getenv("ZUNT_BENCH_PROGRAM");  // another build of zunt-sync, to compare
  args.insert(args.begin(),
              {program != nullptr ? program : ZUNT_SYNC_BINARY, "--state", (dir / "state").string()});
  // A profiler to run the measured runs under, for finding where their time goes; its own
  // figures then replace the program's.
  if (const char* wrap = std::getenv("ZUNT_BENCH_WRAP"); wrap != nullptr && wrapped) {
    std::vector<std::string> words;
    for (std::string_view rest = wrap; !rest.empty();) {
      const size_t space = rest.find(' ');
      if (space != 0) words.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    args.insert(args.begin(), words.begin(), words.end());
  }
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
    // Traced, so that its peak can be read just before it exits (below).
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The system's figure for a finished child counts the memory it had before it started the
  // program, which is a copy of this process with the whole server in it. So the child is
  // traced and its own peak (VmHWM) read at the moment it exits.
  Finished f;
  int status = 0;
  for (bool options_set = false;;) {
    if (::waitpid(child, &status, 0) != child) die("waiting for the program failed");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    if (!options_set && WSTOPSIG(status) == SIGTRAP) {
      // Stopped after starting the program: ask to be told when it exits.
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      f.peak_kib = peak_kib_of(child);
    } else {
      deliver = WSTOPSIG(status);  // a signal of its own: passed on
    }
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  f.seconds = seconds_since(start);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

Finished must_run(const fs::path& dir, std::vector<std::string> args, bool wrapped = false) {
  const std::string what = args.front();
  Finished f = run_program(dir, std::move(args), wrapped);
  if (f.status != 0) {
    die(fmt::format("`{}` ended with status {}; see {}", what, f.status, (dir / "program.log").string()));
  }
  return f;
}

// Makes the tree on disk and the same files on the server; answers the number of files.
size_t make_pair(const fs::path& tree, test::FakeServer& server, int files_per_folder) {
  server.add_folder("/Files");
  size_t files = 0;
  for (int a = 0; a < kTopFolders; ++a) {
    for (int b = 0; b < kSubFolders; ++b) {
      const std::string rel_folder = fmt::format("dir{:02}/sub{:02}", a, b);
      std::error_code ec;
      fs::create_directories(tree / rel_folder, ec);
      if (ec) die("making " + (tree / rel_folder).string() + ": " + ec.message());
      server.add_folder("/Files/" + rel_folder);
      for (int f = 0; f < files_per_folder; ++f) {
        const std::string rel = fmt::format("{}/file{:04}.txt", rel_folder, f);
        const std::string content = fmt::format("{}", a * 1000000 + b * 10000 + f);
        const std::string path = (tree / rel).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die("making " + path);
        const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!ok) die("writing " + path);
        server.put_file("/Files/" + rel, content);
        ++files;
      }
    }
  }
  return files;
}

}  // namespace

int main() {
  int files_per_folder = 1000;
  if (const char* n = std::getenv("ZUNT_BENCH_FILES_PER_FOLDER"))
    files_per_folder = std::max(1, std::atoi(n));
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  std::string tmpl = (fs::path(base != nullptr ? base : "/var/tmp") / "zunt-run-once-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("making the benchmark folder failed");
  const fs::path dir = tmpl;
  const fs::path tree = dir / "Files";
  for (const char* sub : {"home", "data", "trash"}) fs::create_directories(dir / sub);

  test::FakeServer server;
  server.add_user(kUser, kPassword);
  Clock::time_point start = Clock::now();
  const size_t files = make_pair(tree, server, files_per_folder);
  std::printf("made %zu files on both sides in %.1f s\n", files, seconds_since(start));

  must_run(dir, {"login", "--server", server.base_url(), "--username", kUser, "--password", kPassword});
  must_run(dir, {"add", "--local", tree.string(), "--remote", "/Files", "--id", "files"});
  const Finished floor = must_run(dir, {"status"});
  const std::vector<std::string> once = {"run", "--once", "--trash-dir", (dir / "trash").string()};
  const Finished first = must_run(dir, once);
  std::printf("first run --once (records every item): %.2f s, peak %ld KiB\n", first.seconds, first.peak_kib);

  const ignore::IgnoreRules rules = ignore::load_ignore_file(tree);
  server.clear_journal();
  double best_scan = 1e9;
  double best_run = 1e9;
  long peak_kib = 0;
  for (int i = 0; i < std::max(kScans, kMeasuredRuns); ++i) {
    if (i < kScans) {
      start = Clock::now();
      localfs::CompactScan scanned;
      const Status scan = localfs::scan_into(tree, "", rules, scanned);
      const double seconds = seconds_since(start);
      if (!scan || scanned.items.size() < files) die("the scan failed");
      best_scan = std::min(best_scan, seconds);
    }
    if (i < kMeasuredRuns) {
      const Finished run = must_run(dir, once, true);
      std::printf("run --once with nothing to do: %.3f s, peak %ld KiB\n", run.seconds, run.peak_kib);
      best_run = std::min(best_run, run.seconds);
      peak_kib = std::max(peak_kib, run.peak_kib);
    }
  }
  // Nothing to do means nothing sent or fetched: only listings, the change feed and reports.
  std::map<std::string, size_t> by_method;
  for (const test::RecordedRequest& r : server.journal()) {
    std::string key = r.method + " ";
    size_t slashes = 0;
    for (char c : r.path) {
      if (c == '/' && ++slashes > 3) break;
      key += c;
    }
    ++by_method[key];
  }
  std::string methods;
  for (const auto& [method, count] : by_method) methods += fmt::format("\n  {} x{}", method, count);
  std::printf("requests of the measured runs:%s\n", methods.c_str());
  std::printf("scan alone (best of %d): %.3f s\n", kScans, best_scan);
  std::printf("run --once / scan = %.2f (goal: at most 2)\n", best_run / best_scan);
  std::printf(
      "peak memory of run --once: %ld KiB, %.0f bytes per tracked file (goal: at most 500); "
      "`status` alone peaks at %ld KiB\n",
      peak_kib, static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(files), floor.peak_kib);

  if (std::getenv("ZUNT_BENCH_KEEP") != nullptr) {
    std::printf("kept %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
