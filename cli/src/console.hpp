// The console of a continuous run: commands typed on standard input and Ctrl-C (SIGINT and SIGTERM
// alike on Linux; the console's control events on Windows), each turned into an engine command.
// Neither waits for an answer or prints one, except the help line for a line that is no command.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/engine.hpp"
#include "rt/rt.hpp"

namespace zunt::cli {

inline constexpr std::string_view kConsoleHelp =
    "commands: sync | pause | resume | allow-deletes ID | restore ID | quit";

// The command a console line asks for, or none when the help line is due instead. Words are split
// at any run of white space (Unicode's, not only ASCII's) and compared exactly; only the first two
// count. `line` is valid UTF-8 without its line break.
std::optional<engine::Command> parse_console_line(std::string_view line);

// The reader's hold on the engine. The run takes it back before the runtime goes away, so a reader
// still waiting for a line at the program's end touches nothing of the engine's any more.
class ConsoleLink {
 public:
  explicit ConsoleLink(engine::EngineHandle handle) : handle_(std::move(handle)) {}
  // Sends on the reader's thread, waiting while the queue is full; false once the engine is gone.
  bool send(engine::Command command);
  // Drops the handle; a send in progress is waited for (it ends once the engine stops taking
  // commands).
  void release();

 private:
  std::mutex m_;
  std::optional<engine::EngineHandle> handle_;
};

// Reads lines from standard input on a plain thread that is never joined, and sends what they ask
// for. A line ends at LF, with or without CR before it. Ends at the end of input, on a read error
// or a line that is not UTF-8, when the help line can't be written to standard error, or when the
// engine no longer takes commands.
void start_console_reader(std::shared_ptr<ConsoleLink> link);

// Installs the listener at once, then waits on the workers for the first Ctrl-C and sends one quit.
// Linux: SIGINT and SIGTERM; when the listener can't be installed, the quit is sent at once.
// Windows: the console's control handler, for Ctrl-C, Ctrl-Break, the console's closing, log-off
// and shut-down; for the last three the handler holds the process (Windows ends it when the
// handler returns) until the task is cancelled, that is until the run is over, or about 4 s. On
// both, a second Ctrl-C ends the process at once.
rt::TaskHandle<void> start_ctrl_c_task(rt::Runtime& runtime, engine::EngineHandle handle);

}  // namespace zunt::cli
