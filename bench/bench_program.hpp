// What the benchmarks that run the built zunt-sync program share: running a program as a process of
// its own with its wall time, processor time and own peak memory; a realistic folder tree made on
// disk (and the same files on the test server); medians of ratios taken turn about; the load.
//
// Each benchmark compares the program with a plain reference (a `find`, a loop of plain requests)
// in one run: the two run turn about, so that both see the same machine, and the median of the
// ratios of each pair is the figure. The machine's load is printed beside it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace zunt::bench {

namespace fs = std::filesystem;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

inline double load_now() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A scratch folder for one benchmark, on tmpfs unless ZUNT_BENCH_DIR names another place.
inline fs::path make_bench_dir(std::string_view name) {
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  std::string tmpl =
      (fs::path(base != nullptr ? base : "/dev/shm") / fmt::format("zunt-{}-XXXXXX", name)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("making the benchmark folder failed");
  return tmpl;
}

// One finished process.
struct Finished {
  int status = -1;
  double wall = 0;    // seconds from start to exit
  double cpu = 0;     // user and system seconds of the process and its waited-for children
  long peak_kib = 0;  // the process's own peak resident size (VmHWM); 0 when not read
};

namespace detail {

inline long peak_kib_of(pid_t pid) {
  long peak = 0;
  if (std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "VmHWM: %ld", &peak);
    std::fclose(f);
  }
  return peak;
}

inline double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace detail

// Runs `argv` with exactly `env`, standard input from /dev/null and standard output and error
// appended to `log` (standard output to /dev/null when `quiet_stdout`). The peak memory is read as
// the process exits: the system's own figure for a finished child would count the memory it had
// before it started the program, a copy of the benchmark with its whole test server.
inline Finished run_process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log,
                            bool quiet_stdout = false) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_path = log.string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null_in < 0 || null_out < 0) ::_exit(126);
    ::dup2(null_in, 0);
    ::dup2(quiet_stdout ? null_out : out, 1);
    ::dup2(out, 2);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  Finished f;
  int status = 0;
  rusage usage{};
  for (bool options_set = false;;) {
    if (::wait4(child, &status, 0, &usage) != child) die("waiting for a process failed");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    if (!options_set && WSTOPSIG(status) == SIGTRAP) {
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      f.peak_kib = detail::peak_kib_of(child);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      // A program run through a wrapper (a profiler, a script) execs again: nothing to deliver.
    } else {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  f.wall = seconds_since(start);
  f.cpu = detail::seconds_of(usage.ru_utime) + detail::seconds_of(usage.ru_stime);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

// The zunt-sync program under test with a state folder of its own in `dir`.
class Client {
 public:
  explicit Client(fs::path dir) : dir_(std::move(dir)) {
    for (const char* sub : {"home", "data", "trash"}) fs::create_directories(dir_ / sub);
  }

  const fs::path& dir() const { return dir_; }
  fs::path state() const { return dir_ / "state"; }

  // Another build of zunt-sync to run from now on, on the same state folder.
  void use_program(std::string program) { program_ = std::move(program); }

  // Runs `zunt-sync --state STATE args...`; ZUNT_BENCH_PROGRAM names another build to run.
  Finished run(std::vector<std::string> args) const {
    const char* program = std::getenv("ZUNT_BENCH_PROGRAM");
    if (!program_.empty()) program = program_.c_str();
    args.insert(args.begin(), {program != nullptr ? program : ZUNT_SYNC_BINARY, "--state", state().string()});
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "XDG_DATA_HOME=" + (dir_ / "data").string(), "COMPUTERNAME=Bench PC",
                                    "NO_COLOR=1"};
    if (const char* filter = std::getenv("ZUNT_SYNC_LOG"))
      env.push_back(std::string("ZUNT_SYNC_LOG=") + filter);
    return run_process(std::move(args), std::move(env), dir_ / "program.log");
  }
  Finished must_run(std::vector<std::string> args) const {
    const std::string what = args.front();
    Finished f = run(std::move(args));
    if (f.status != 0)
      die(fmt::format("`{}` ended with status {}; see {}", what, f.status, (dir_ / "program.log").string()));
    return f;
  }
  Finished run_once() const { return must_run({"run", "--once", "--trash-dir", (dir_ / "trash").string()}); }
  // Signs in and adds one pair of `local` and `remote` with id "files".
  void set_up(const std::string& url, const fs::path& local, const std::string& remote) const {
    must_run({"login", "--server", url, "--username", "demo", "--password", "demo-password"});
    must_run({"add", "--local", local.string(), "--remote", remote, "--id", "files"});
  }
  // Keeps the state folder as it is now, to start again from it with `restore`.
  void save() const {
    std::error_code ec;
    fs::remove_all(dir_ / "state.saved", ec);
    fs::copy(state(), dir_ / "state.saved", fs::copy_options::recursive, ec);
    if (ec) die("saving the state folder: " + ec.message());
  }
  void restore() const {
    std::error_code ec;
    fs::remove_all(state(), ec);
    fs::copy(dir_ / "state.saved", state(), fs::copy_options::recursive, ec);
    if (ec) die("restoring the state folder: " + ec.message());
  }

 private:
  fs::path dir_;
  std::string program_;
};

// A tree as people's folders hold them: 20 files in every folder, folders 3 to 6 deep, file names
// and sizes of a few kinds. Deterministic for a given count.
struct Tree {
  std::vector<std::string> folders;  // rels, parents before children
  std::vector<std::string> files;    // rels
  uint64_t bytes = 0;
};

// The content of file number `i`: a few dozen to a few hundred bytes, unique to the file.
inline std::string tree_content(size_t i) {
  std::string text = fmt::format("file {}\n", i);
  const size_t length = 24 + (i * 2654435761u) % 400;
  while (text.size() < length) text += fmt::format("{:x}", (i + text.size()) * 40503u);
  text.resize(length);
  return text;
}

// Makes at least `files` files (whole folders of 20) below `root`; `each` is called for every
// folder (is_dir true) and file as it is made, with its rel and content.
template <class Each>
Tree make_tree(const fs::path& root, uint64_t files, Each each) {
  static constexpr const char* kStems[] = {"IMG_", "Report ", "notes-", "invoice_", "draft ", "scan"};
  static constexpr const char* kExts[] = {".jpg", ".docx", ".txt", ".pdf", ".odt", ".png"};
  constexpr int kPerFolder = 20;
  Tree tree;
  std::mt19937 random(26);
  fs::create_directories(root);
  std::vector<std::string> made;
  auto add_folder = [&](const std::string& rel) {
    if (std::find(made.end() - std::min<size_t>(made.size(), 8), made.end(), rel) != made.end()) return;
    if (fs::exists(root / rel)) return;
    fs::create_directory(root / rel);
    made.push_back(rel);
    tree.folders.push_back(rel);
    each(rel, true, std::string());
    for (int f = 0; f < kPerFolder; ++f) {
      const size_t n = tree.files.size();
      const std::string file = fmt::format("{}/{}{:04}{}", rel, kStems[n % 6], n % 9973, kExts[(n / 6) % 6]);
      const std::string content = tree_content(n);
      const int fd = ::open((root / file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) die("making " + (root / file).string());
      const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      // Dated a minute back, so that no run takes them for files still being written.
      const timespec back{.tv_sec = ::time(nullptr) - 60, .tv_nsec = 0};
      const timespec times[2] = {back, back};
      ::futimens(fd, times);
      ::close(fd);
      if (!ok) die("writing " + (root / file).string());
      tree.files.push_back(file);
      tree.bytes += content.size();
      each(file, false, content);
    }
  };
  // Each step makes one path of folders 3 to 6 deep, each level one of a few names, so that
  // paths share their upper folders and the tree widens below.
  while (tree.files.size() < files) {
    const int depth = 3 + static_cast<int>(random() % 4);
    std::string rel;
    for (int level = 0; level < depth && tree.files.size() < files; ++level) {
      const unsigned width = level == 0 ? 6 : 12;
      rel += fmt::format("{}Folder {}", rel.empty() ? "" : "/", random() % width);
      add_folder(rel);
    }
  }
  return tree;
}

}  // namespace zunt::bench
