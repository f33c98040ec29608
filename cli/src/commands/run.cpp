// The `run` subcommand: loads the settings and the token, starts the engine, and either runs a
// bounded series of passes and prints a summary (`--once`), or runs the engine's loop with the
// console reader and the Ctrl-C listener until the user quits.

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/output.hpp"
#include "config/config.hpp"
#include "console.hpp"
#include "engine/engine.hpp"

// GCC 12 warns about the coroutine frames' own operator delete here, wrongly: the frames are
// allocated and freed by the same awaitable frame functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zunt::cli {

asio::awaitable<Status> cmd_run(rt::Runtime& runtime, std::filesystem::path state, Run run) {
  Result<config::AgentConfig> settings = config::load_config(state);
  if (!settings) co_return fail(std::move(settings.error()), "not signed in: run `zunt-sync login` first");
  Result<std::string> token = config::read_token(state);
  if (!token) co_return std::unexpected(std::move(token.error()));

  engine::EngineOptions options = engine::new_engine_options(state);
  options.guard_min = run.guard_min;
  if (run.trash_dir) options.trash_dir = *run.trash_dir;

  Result<engine::StartedEngine> started =
      engine::start_engine(runtime, std::move(*settings), std::move(*token), std::move(options));
  if (!started) co_return std::unexpected(std::move(started.error()));

  if (run.once) {
    if (Status done = co_await engine::run_once(*started->engine); !done) co_return done;
    const engine::Status summary = engine::summarize_status(*started->engine);
    co_return print_line(
        fmt::format("{} (uploads {}, downloads {})", summary.detail, summary.uploads, summary.downloads));
  }

  // The listener is installed before the loop starts, so a signal from then on is a quit.
  rt::TaskHandle<void> ctrl_c = start_ctrl_c_task(runtime, engine::clone_handle(started->handle));
  auto console = std::make_shared<ConsoleLink>(engine::clone_handle(started->handle));
  start_console_reader(console);
  co_await engine::run(std::move(started->engine), std::move(started->commands));
  // The engine has stopped taking commands: a send in progress has given up. Nothing spawned here
  // outlives the runtime's main task; the console thread keeps only the emptied link.
  console->release();
  ctrl_c.cancel();
  (void)co_await ctrl_c.join();
  co_return Status{};
}

}  // namespace zunt::cli
