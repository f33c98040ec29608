// The command-line grammar of zunt-sync: its declaration as a table, the parser that matches the
// process arguments against it, and the parsed record `Cli` that the program entry dispatches on.
//
// The parser is written here rather than taken from a library because the grammar needs exact
// number rules (no octal, no negatives), exit status 2 for every usage error and a `help`
// subcommand. Everything here is pure apart from `parse_cli`, which prints and may end the process;
// the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/version.hpp"
#include "model/model.hpp"

namespace zunt::cli {

// The program's version, as `--version` prints it and as the engine reports it.
inline constexpr std::string_view kVersion = base::kVersion;

// Reads one environment variable; none when it is unset. Tests hand in a fixed table.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Env process_env();

// ---- The parsed command line ----

struct Login {
  std::string server;
  std::string username;
  std::string password;  // from --password or ZUNT_PASSWORD
  std::optional<std::string> device_name;
  std::optional<std::string> code;
  bool operator==(const Login&) const = default;
};

struct Add {
  std::filesystem::path local;  // as typed; the subcommand makes it absolute
  std::string remote;
  model::Mode mode = model::Mode::TwoWay;
  model::FirstSync first_sync = model::FirstSync::Merge;
  std::optional<std::string> id;
  bool operator==(const Add&) const = default;
};

struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};

struct Run {
  bool once = false;
  std::optional<std::filesystem::path> trash_dir;
  uint64_t guard_min = 20;  // the mass-delete guard's minimum
  bool operator==(const Run&) const = default;
};

// The chosen subcommand with its record.
struct CliCommand {
  using Login = cli::Login;
  using Add = cli::Add;
  using Remove = cli::Remove;
  using Run = cli::Run;
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  using Variant = std::variant<Login, Add, Remove, Run, Status, Logout>;

  Variant value;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  std::optional<std::filesystem::path> state;  // --state or ZUNT_SYNC_STATE
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// ---- The grammar as data ----

enum class ValueKind {
  Flag,    // takes no value
  Text,    // any valid UTF-8 text
  Path,    // any bytes, as the operating system gave them
  Choice,  // one of `choices`, compared exactly
  Count,   // an unsigned 64-bit decimal number
};

struct OptionSpec {
  std::string_view name;        // "server" for --server; for a positional, its id
  std::string_view value_name;  // "SERVER"; empty for a flag
  std::string_view id;          // the field it fills
  ValueKind kind = ValueKind::Text;
  bool required = false;
  bool positional = false;
  std::string_view default_value;  // empty: none
  std::string_view env;            // environment fallback; empty: none
  bool show_env_value = false;     // help shows the variable's current value (never for secrets)
  std::vector<std::string_view> choices;
  std::string_view help;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
};

struct CommandSpec {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<OptionSpec> global;  // accepted before and after the subcommand's name
  std::vector<SubcommandSpec> subcommands;
};

// The whole grammar of zunt-sync: the global --state, the six subcommands in the order login, add,
// remove, run, status, logout, with their options in declaration order.
const CommandSpec& cli_command();

// ---- Parsing ----

// What ends the process instead of a parsed command line: help, version or a usage error. `out`
// goes to standard output, `err` to standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Matches `args` (without the program's own path) against the grammar, filling options that are
// absent from the command line from `env`. Never prints.
ParseOutcome parse_args(std::span<const std::string> args, const Env& env);

// Parses the process arguments. Returns only a parsed command line: for help, version and usage
// errors it prints the text and ends the process (0 for help and version, 2 for usage errors).
Cli parse_cli(int argc, char** argv);

// Reads an unsigned decimal count as --guard-min does: an optional "+", then digits only, at most
// 2^64 - 1. The error is the reason ("invalid digit found in string", ...).
std::expected<uint64_t, std::string> parse_count(std::string_view text);

}  // namespace zunt::cli
