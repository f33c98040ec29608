// The program's spine: from the process start to the chosen subcommand and back to the exit status.
//
// `program_main` builds the runtime and drives the main task on the calling thread; everything the
// main task does (logging set-up, parsing, the state folder, the subcommand) runs on that thread.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "cli.hpp"

namespace zunt::cli {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFault = 101;

// The state folder: --state (or ZUNT_SYNC_STATE) unchanged, else "Zunt Sync" under APPDATA, under
// XDG_CONFIG_HOME, or under "$HOME/.config", taking the first variable that is set at all (an empty
// value included). Fails with "set --state" when none is. Touches no file.
[[nodiscard]] Result<std::filesystem::path> state_folder(const Cli& cli, const Env& env);

// The whole program: returns the process exit status (0 success, 1 an ending error, 2 a usage error,
// 101 when the runtime can't be built). Prints the ending error on standard error.
int program_main(int argc, char** argv);

}  // namespace zunt::cli
