// Runs a built program as a user would: its own arguments, an environment of the test's choosing
// (nothing inherited but a sanitizer build's settings), a working folder, text on standard input,
// and both outputs captured.
//
// Header-only so that every command-line test can include it. Safe to call from tests that run
// other threads: the child only calls async-signal-safe functions between fork and exec.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zunt::testing {

struct ProgramRun {
  int status = -1;  // the exit status, or 128 plus the signal that ended the program
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProgramOptions {
  std::vector<std::string> env;     // "NAME=value" entries; nothing else but sanitizer settings is passed on
  std::string cwd;                  // working folder; empty: the test's own
  std::string input;                // written to standard input, which is then closed
  std::chrono::seconds limit{120};  // a program still running after this is killed (a hung test)
  bool stdout_unread = false;       // standard output is a pipe whose reading end is already closed
  // Called in the child just before exec (dropping privileges, limits); async-signal-safe calls only.
  void (*before_exec)() = nullptr;
};

// `env` with the sanitizer settings of this process (suppressions, halting on the first report)
// that it doesn't set itself: under a sanitizer build a program the test starts would otherwise run
// with the sanitizer's defaults, its suppressions unread.
inline std::vector<std::string> with_sanitizer_settings(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    const char* value = getenv(name);
    bool named = false;
    for (const std::string& e : env) named = named || e.starts_with(prefix);
    if (value != nullptr && !named) env.push_back(prefix + value);
  }
  return env;
}

inline ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                              const ProgramOptions& options = {}) {
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = with_sanitizer_settings(options.env);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2], err[2], dead[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(dead, O_CLOEXEC) != 0) {
    return {};
  }
  close(dead[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(options.stdout_unread ? dead[1] : out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.before_exec != nullptr) options.before_exec();
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(dead[1]);

  ProgramRun run;
  size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool out_open = true, err_open = true;
  signal(SIGPIPE, SIG_IGN);  // the child may leave without reading its input
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    const int ready = poll(fds, 3, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = options.input.size();
      if (written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

#ifdef ZUNT_SYNC_BINARY
// Runs the built zunt-sync.
inline ProgramRun run_zunt_sync(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
  return run_program(ZUNT_SYNC_BINARY, args, options);
}
#endif

}  // namespace zunt::testing
