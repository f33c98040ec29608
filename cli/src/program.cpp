// The program entry: runtime, logging, parsing, the state folder, dispatch and the ending error.

#include "program.hpp"

#include <fmt/format.h>
#include <unistd.h>

#ifdef _WIN32
// Before windows.h, as Asio needs it.
#include <winsock2.h>
// After it.
#include <windows.h>
#endif

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "rt/rt.hpp"

namespace zunt::cli {
namespace {

namespace fs = std::filesystem;

// Writes all of `text` to standard error; a failure changes nothing, so it is ignored.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// `e` with the control characters of every message escaped as in the log: the messages may hold
// the server's own texts, which must not steer the terminal or forge a line.
Error printable(const Error& e) {
  const std::vector<std::string> links = e.chain();
  Error out(log::escape(links.back()));
  for (size_t i = links.size() - 1; i-- > 0;) out = std::move(out).context(log::escape(links[i]));
  return out;
}

asio::awaitable<Status> dispatch(rt::Runtime& runtime, fs::path state, CliCommand command) {
  return std::visit(Overloaded{
                        [&](Login& c) { return cmd_login(std::move(state), std::move(c)); },
                        [&](Add& c) { return cmd_add(std::move(state), std::move(c)); },
                        [&](Remove& c) { return cmd_remove(std::move(state), std::move(c)); },
                        [&](Run& c) { return cmd_run(runtime, std::move(state), std::move(c)); },
                        [&](CliCommand::Status&) { return cmd_status(std::move(state)); },
                        [&](CliCommand::Logout&) { return cmd_logout(std::move(state)); },
                    },
                    command.value);
}

// The main task, on the main thread.
asio::awaitable<Status> async_main(rt::Runtime& runtime, int argc, char** argv) {
  // Logging comes first so that every later step may log.
  log::init_logging();
  // Help, version and usage errors end the process inside; nothing has been touched by then.
  Cli cli = parse_cli(argc, argv);
  Result<fs::path> state = state_folder(cli, process_env());
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return co_await dispatch(runtime, std::move(*state), std::move(cli.command));
}

}  // namespace

Result<fs::path> state_folder(const Cli& cli, const Env& env) {
  if (cli.state) return *cli.state;
  // A variable counts as set whatever its value; an empty one gives the relative "Zunt Sync".
  if (std::optional<std::string> appdata = env("APPDATA"))
    return base::path_from_utf8(*appdata) / "Zunt Sync";
  if (std::optional<std::string> config = env("XDG_CONFIG_HOME"))
    return base::path_from_utf8(*config) / "Zunt Sync";
  if (std::optional<std::string> home = env("HOME"))
    return base::path_from_utf8(*home) / ".config" / "Zunt Sync";
  return fail("set --state");
}

Error not_available(std::string_view command) {
  return Error(fmt::format("`zunt-sync {}` is not available in this version yet", command));
}

int program_main(int argc, char** argv) {
#ifdef _WIN32
  // Every text the program writes is UTF-8: the console shows it as such, whatever its code page.
  const UINT old_code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  struct RestoreCodePage {
    UINT code_page;
    ~RestoreCodePage() {
      if (code_page != 0) SetConsoleOutputCP(code_page);
    }
  } restore{old_code_page};
#else
  // A closed pipe on standard output must be an error value, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build();
  if (!runtime) {
    write_stderr(fmt::format("zunt-sync: {}\n", runtime.error().to_string()));
    return kExitFault;
  }
  Status outcome = (*runtime)->block_on(async_main(**runtime, argc, argv));
  (*runtime)->shutdown();
  if (!outcome) {
    write_stderr(format_ending_error(printable(outcome.error())));
    return kExitError;
  }
  return kExitOk;
}

}  // namespace zunt::cli
