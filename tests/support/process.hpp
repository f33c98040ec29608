// Starts a program the way a user would and talks to it: its own arguments, an environment of the
// test's choosing, a working folder, text on standard input (or the null device), and standard output
// and error captured as they come. The one helper of every test that starts a program: fork and exec
// on Linux, where the child calls only async-signal-safe functions between the two, so tests may run
// other threads; CreateProcessW on Windows, the arguments quoted so that the program's runtime splits
// them back as they were given.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zunt::test_support {

// The status of a program the test killed: 128 plus SIGKILL on Linux; on Windows the exit code the
// test gives it, the same number.
inline constexpr int kKilledStatus = 137;

struct ProcessOptions {
  // "NAME=value" entries. Nothing else is passed on but what every program of the system needs:
  // a sanitizer build's settings on Linux, the Windows folder's variables on Windows.
  std::vector<std::string> env;
  std::filesystem::path cwd;  // the working folder; empty: the test's own
  bool null_input = false;    // standard input is the null device instead of a pipe from the test
  // Standard output: captured, or the null device, or a pipe whose reading end is already closed.
  enum class Output { Captured, Dropped, Unread } out = Output::Captured;
  // Windows: both outputs are read as text, each CRLF line end as LF, so that a test compares one
  // text on both systems (a Windows program's C runtime writes LF as CRLF); false keeps the bytes.
  // Linux keeps them either way.
  bool text = true;
  // Linux: called in the child just before exec (dropping privileges, limits); async-signal-safe
  // calls only.
  void (*before_exec)() = nullptr;
};

// A program running in the background. Its outputs are read by threads of its own into the texts
// that `out` and `err` give; dropping it kills a program still running.
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started.
  bool started() const;
  // Writes `text` to standard input; false when the program no longer reads it.
  bool write(std::string_view text);
  // Closes standard input: the program reads its end.
  void close_input();

  // What standard output and standard error brought so far.
  std::string out() const;
  std::string err() const;
  // Waits until `done`, asked with standard output and error so far, says yes (true), or both
  // outputs end (every writer gone) and it still says no, or `limit` passes.
  bool wait_output(const std::function<bool(const std::string& out, const std::string& err)>& done,
                   std::chrono::milliseconds limit);

  // True while the program runs.
  bool running();
  // Waits for the program to end and for its outputs to be read, killing it after `limit`; its exit
  // status (kKilledStatus when killed; 128 plus the signal on Linux when a signal ended it).
  int wait(std::chrono::milliseconds limit);
  // Ends the program at once.
  void kill();
#ifndef _WIN32
  // Sends `sig` to the program.
  void signal(int sig);
#endif

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The outcome of a program run to its end.
struct ProgramRun {
  int status = -1;  // the exit status (see Process::wait)
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` to its end with `input` on standard input (then closed); a program still running
// after `limit` is killed (a hung test).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const ProcessOptions& options = {}, const std::string& input = {},
                       std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace zunt::test_support
