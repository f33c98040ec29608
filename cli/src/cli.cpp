// The command-line grammar as a table and the parser that walks it.
//
// Parsing runs in two steps, as the grammar is declared: matching puts every value it finds (from
// the command line, the environment or a default) under its field id, checking only what the table
// says about it; extraction then builds `Cli` from those ids.

#include "cli.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace zunt::cli {
namespace {

using std::string;
using std::string_view;

constexpr string_view kStateHelp = "Folder for settings, the sign-in token and the sync database";

// Copies the views and not their characters, so the text behind `list` must live as long as the
// grammar, which stays until the process ends.
std::vector<string_view> words(std::span<const string_view> list) { return {list.begin(), list.end()}; }

// Each option has two names: `name` is what the user types and `id` is the key its value is stored
// under. `--first-sync` fills "first_sync", for example. The ids are repeated as plain strings in
// `kRequiredIds` and `extract_command`, and the compiler doesn't compare them, so a renamed id has
// to change in all three places.
CommandSpec build_grammar() {
  const OptionSpec state{.name = "state",
                         .value_name = "STATE",
                         .id = "state",
                         .kind = ValueKind::Path,
                         .env = "ZUNT_SYNC_STATE",
                         .show_env_value = true,
                         .help = kStateHelp};
  auto text = [](string_view name, string_view value_name, string_view id, bool required,
                 string_view help = {}) {
    return OptionSpec{.name = name,
                      .value_name = value_name,
                      .id = id,
                      .kind = ValueKind::Text,
                      .required = required,
                      .help = help};
  };
  // Being required doesn't force the option onto the command line: `fill_absent` tries the
  // variable before it reports anything as missing.
  OptionSpec password = text("password", "PASSWORD", "password", true);
  password.env = "ZUNT_PASSWORD";  // a secret: help names the variable, never its value

  CommandSpec spec{.name = "zunt-sync",
                   .version = kVersion,
                   .about = "Zunt Sync: keep folders in step with your Zunt server",
                   .global = {state}};
  // The order here is the order in which help and the "subcommand is required" message list the
  // names. A new entry also needs a branch in `extract_command`, and a row in `kRequiredIds` if
  // that branch reads fields with `value`.
  spec.subcommands = {
      {"login",
       "Sign in (creates a device token)",
       {text("server", "SERVER", "server", true), text("username", "USERNAME", "username", true), password,
        text("device-name", "DEVICE_NAME", "device_name", false,
             "Shown in Zunt's Computer area; defaults to this computer's name"),
        text("code", "CODE", "code", false,
             "With two-factor sign-in on: the code from the authenticator app (or a recovery code)")}},
      {"add",
       "Add a folder pair",
       {OptionSpec{
            .name = "local", .value_name = "LOCAL", .id = "local", .kind = ValueKind::Path, .required = true},
        text("remote", "REMOTE", "remote", true,
             "Folder in the Computer area, e.g. /Documents (shared by every computer that syncs it)"),
        OptionSpec{.name = "mode",
                   .value_name = "MODE",
                   .id = "mode",
                   .kind = ValueKind::Choice,
                   .default_value = config::kModeWords[0],
                   .choices = words(config::kModeWords)},
        OptionSpec{.name = "first-sync",
                   .value_name = "FIRST_SYNC",
                   .id = "first_sync",
                   .kind = ValueKind::Choice,
                   .default_value = config::kFirstSyncWords[0],
                   .choices = words(config::kFirstSyncWords)},
        text("id", "ID", "id", false)}},
      {"remove",
       "Remove a folder pair (files stay where they are)",
       {OptionSpec{.name = "id",
                   .value_name = "ID",
                   .id = "id",
                   .kind = ValueKind::Text,
                   .required = true,
                   .positional = true}}},
      {"run",
       "Sync, then keep watching (or just once with --once)",
       {OptionSpec{.name = "once", .id = "once", .kind = ValueKind::Flag},
        OptionSpec{.name = "trash-dir",
                   .value_name = "TRASH_DIR",
                   .id = "trash_dir",
                   .kind = ValueKind::Path,
                   .help = "Put removed local files in this folder instead of the Recycle Bin/Trash"},
        OptionSpec{.name = "guard-min",
                   .value_name = "GUARD_MIN",
                   .id = "guard_min",
                   .kind = ValueKind::Count,
                   .default_value = "20",
                   .help = "Mass-delete guard: deletes up to this many files never ask (default 20)"}}},
      {"status", "Show pairs, conflicts and items that can't sync", {}},
      {"logout", "Sign out (revokes the device token)", {}},
  };
  return spec;
}

// ---- Help and usage text ----

string option_label(const OptionSpec& o) {
  // Tested before the kind, because a positional also has an ordinary kind: the ID of `remove` is
  // Text and would otherwise be labelled `--id <ID>`.
  if (o.positional) return fmt::format("<{}>", o.value_name);
  if (o.kind == ValueKind::Flag) return fmt::format("--{}", o.name);
  return fmt::format("--{} <{}>", o.name, o.value_name);
}

// Two passes put the positionals last wherever the table declares them. Optional options are
// covered by "[OPTIONS]", so `add` gives `zunt-sync add [OPTIONS] --local <LOCAL> --remote
// <REMOTE>` and `remove` gives `zunt-sync remove [OPTIONS] <ID>`.
string usage_line(const CommandSpec& spec, const SubcommandSpec* sub) {
  if (sub == nullptr) return fmt::format("{} [OPTIONS] <COMMAND>", spec.name);
  string line = fmt::format("{} {} [OPTIONS]", spec.name, sub->name);
  for (const OptionSpec& o : sub->options) {
    if (o.required && !o.positional) line += " " + option_label(o);
  }
  for (const OptionSpec& o : sub->options) {
    if (o.positional) line += " " + option_label(o);
  }
  return line;
}

// The bracketed notes after an option's help: its default, its variable and its accepted values.
string option_notes(const OptionSpec& o, const Env& env) {
  // Each note begins with a space so that it can follow a help text directly; `help_text` removes
  // that space when there is no help text before it.
  string notes;
  if (!o.default_value.empty()) notes += fmt::format(" [default: {}]", o.default_value);
  if (!o.env.empty()) {
    // The variable is read only if its value may be shown. For the password the reader isn't even
    // called here, and the note is just `[env: ZUNT_PASSWORD]`.
    const std::optional<string> value = o.show_env_value ? env(o.env) : std::nullopt;
    notes += value ? fmt::format(" [env: {}={}]", o.env, *value) : fmt::format(" [env: {}]", o.env);
  }
  if (!o.choices.empty()) notes += fmt::format(" [possible values: {}]", fmt::join(o.choices, ", "));
  return notes;
}

// Two columns: labels, then help texts aligned after the longest label.
string table(const std::vector<std::pair<string, string>>& rows) {
  // The width is counted in bytes, which equals the printed width as long as labels are ASCII, as
  // those in the grammar are.
  size_t width = 0;
  for (const auto& [label, help] : rows) width = std::max(width, label.size());
  string out;
  for (const auto& [label, help] : rows) {
    // A row without help is written without padding, so the line has no trailing spaces.
    if (help.empty()) {
      out += fmt::format("  {}\n", label);
    } else {
      out += fmt::format("  {:<{}}  {}\n", label, width, help);
    }
  }
  return out;
}

// Without `sub` this describes the whole program and lists the subcommands; with it, that
// subcommand's arguments and options. The global options and the help row close both forms. `env`
// is needed because the notes may show a variable's current value.
string help_text(const CommandSpec& spec, const SubcommandSpec* sub, const Env& env) {
  string out = fmt::format("{}\n\nUsage: {}\n", sub ? sub->about : spec.about, usage_line(spec, sub));
  std::vector<std::pair<string, string>> options;
  auto add_option = [&](const OptionSpec& o) {
    string help = string(o.help) + option_notes(o, env);
    // An option without a help text, such as `--mode`, starts with the space of its first note,
    // which would push it one column out of line.
    if (!help.empty() && help.front() == ' ') help.erase(0, 1);
    // The four spaces take the place of "-h, ", so the long names line up with `--help` below
    // them.
    options.emplace_back("    " + option_label(o), help);
  };
  if (sub == nullptr) {
    std::vector<std::pair<string, string>> commands;
    for (const SubcommandSpec& s : spec.subcommands) commands.emplace_back(string(s.name), string(s.about));
    // `help` isn't in the grammar table: `Matcher::run` handles the word itself, so it is added by
    // hand here and in the list of names there.
    commands.emplace_back("help", "Print this help or the help of the named subcommand");
    out += "\nCommands:\n" + table(commands);
  } else {
    std::vector<std::pair<string, string>> arguments;
    // Arguments are listed with their help text alone; a default or variable given to a positional
    // wouldn't be shown.
    for (const OptionSpec& o : sub->options) {
      if (o.positional) arguments.emplace_back(option_label(o), string(o.help));
    }
    if (!arguments.empty()) out += "\nArguments:\n" + table(arguments);
    for (const OptionSpec& o : sub->options) {
      if (!o.positional) add_option(o);
    }
  }
  for (const OptionSpec& o : spec.global) add_option(o);
  options.emplace_back("-h, --help", "Print help");
  // Listed only for the program, since `-V` and `--version` are recognized only before the
  // subcommand's name; after it they are unexpected arguments.
  if (sub == nullptr) options.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n" + table(options);
  return out;
}

// `message` comes without the "error: " prefix and without a final newline. `sub` selects the
// usage line and may be null when no subcommand is known.
ParseExit usage_error(const CommandSpec& spec, const SubcommandSpec* sub, string_view message) {
  return ParseExit{.status = 2,
                   .err = fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                      message, usage_line(spec, sub))};
}

// ---- Matching ----

struct Matches {
  std::optional<string> subcommand;
  // `std::less<>` allows lookups by `string_view` without building a string. Whether an id is
  // present matters as much as its value: it reveals repeated options, stops the fallbacks in
  // `fill_absent` and decides whether a flag is set.
  std::map<string, string, std::less<>> values;  // field id -> raw value ("true" for a flag)
};

// Names must match in full; abbreviations aren't accepted. Positionals are skipped, so `remove
// --id x` is an error although the table has an entry named "id". The result points into
// `options`.
const OptionSpec* find_option(std::span<const OptionSpec> options, string_view name) {
  for (const OptionSpec& o : options) {
    if (!o.positional && o.name == name) return &o;
  }
  return nullptr;
}

// The reason a value does not suit its option, or none.
std::optional<string> check_value(const OptionSpec& o, const string& value) {
  switch (o.kind) {
    case ValueKind::Flag:
    case ValueKind::Path:
      return std::nullopt;
    case ValueKind::Text:
      if (!json::is_utf8(value)) return string("invalid UTF-8 was detected");
      return std::nullopt;
    case ValueKind::Choice:
      for (string_view c : o.choices) {
        if (c == value) return std::nullopt;
      }
      return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, option_label(o),
                         fmt::join(o.choices, ", "));
    case ValueKind::Count: {
      // The number is parsed only to test it, because `Matches` keeps raw strings;
      // `extract_command` parses it again.
      const auto n = parse_count(value);
      if (n) return std::nullopt;
      return fmt::format("invalid value '{}' for '{}': {}", value, option_label(o), n.error());
    }
  }
  return std::nullopt;
}

// How an unexpected argument is named in its error: an option written with its value
// ("--name=value") by the part before "=", so that a value typed under a wrong or misspelt option,
// a password say, is never shown back.
string argument_label(const string& arg) {
  // `--pasword=abc` is named as `--pasword`. A word that doesn't begin with "-", such as `a=b`, is
  // returned whole, and so is a lone "-".
  const size_t eq = arg.find('=');
  if (arg.size() > 1 && arg.front() == '-' && eq != string::npos) return arg.substr(0, eq);
  return arg;
}

// A word that stands for an option rather than for a value that happens to begin with "-".
bool looks_like_option(string_view arg) { return arg.starts_with("--") || arg == "-h" || arg == "-V"; }

// Walks the arguments once from left to right, so the first problem or help request reached
// decides the outcome. It keeps references to the grammar, the arguments and the reader, which
// must outlive it, while its result owns its strings. One object serves one `run`, because the
// position moves on and the matches are moved out.
class Matcher {
 public:
  Matcher(const CommandSpec& spec, std::span<const string> args, const Env& env)
      : spec_(spec), args_(args), env_(env) {}

  std::variant<Matches, ParseExit> run() {
    // With no arguments the whole help text goes to standard error with status 2, unlike `--help`,
    // which writes to standard output with status 0.
    if (args_.empty()) return ParseExit{.status = 2, .err = help_text(spec_, nullptr, env_)};
    // Before the subcommand's name only the global options, help and version are known.
    while (pos_ < args_.size()) {
      const string& arg = args_[pos_];
      if (arg == "-h" || arg == "--help")
        return ParseExit{.status = 0, .out = help_text(spec_, nullptr, env_)};
      if (arg == "-V" || arg == "--version") {
        return ParseExit{.status = 0, .out = fmt::format("{} {}\n", spec_.name, spec_.version)};
      }
      // A lone "-" isn't taken as an option and ends the loop as a subcommand name. A "--" at this
      // point does go to `take_option`, which finds no option with an empty name and reports it.
      if (arg.size() > 1 && arg.front() == '-') {
        // `take_option` moves `pos_` past the option and its value itself, so the loop must not
        // advance it again.
        if (auto exit = take_option(spec_.global)) return *exit;
        continue;
      }
      break;
    }
    // Reached when global options were all there was, as in `zunt-sync --state dir`.
    if (pos_ == args_.size()) {
      std::vector<string_view> names;
      for (const SubcommandSpec& s : spec_.subcommands) names.push_back(s.name);
      names.push_back("help");
      return usage_error(spec_, nullptr,
                         fmt::format("a subcommand is required but one was not provided\n  [subcommands: {}]",
                                     fmt::join(names, ", ")));
    }
    const string& name = args_[pos_++];
    if (name == "help") return help_subcommand();
    for (const SubcommandSpec& s : spec_.subcommands) {
      if (s.name == name) {
        sub_ = &s;
        break;
      }
    }
    if (sub_ == nullptr) {
      return usage_error(spec_, nullptr, fmt::format("the subcommand '{}' wasn't recognized", name));
    }
    matches_.subcommand = name;
    // Matching must come before filling: `fill_absent` skips ids that already have a value, and
    // that is what lets the command line win over variables and defaults.
    if (auto exit = match_subcommand()) return *exit;
    if (auto exit = fill_absent()) return *exit;
    // `matches_` is a member, so without the explicit move the whole map would be copied into the
    // result.
    return std::move(matches_);
  }

 private:
  ParseExit help_subcommand() {
    if (pos_ == args_.size()) return ParseExit{.status = 0, .out = help_text(spec_, nullptr, env_)};
    const string& name = args_[pos_++];
    // Extra words are refused before the name is looked up, so `help foo bar` complains about
    // `bar`, not `foo`.
    if (pos_ < args_.size()) {
      return usage_error(spec_, nullptr,
                         fmt::format("unexpected argument '{}' found", argument_label(args_[pos_])));
    }
    if (name == "help" || name == "-h" || name == "--help") {
      return ParseExit{.status = 0, .out = help_text(spec_, nullptr, env_)};
    }
    for (const SubcommandSpec& s : spec_.subcommands) {
      if (s.name == name) return ParseExit{.status = 0, .out = help_text(spec_, &s, env_)};
    }
    return usage_error(spec_, nullptr, fmt::format("the subcommand '{}' wasn't recognized", name));
  }

  std::optional<ParseExit> match_subcommand() {
    // After the first "--" each remaining word is positional, even `-h` or a second "--". This is
    // how `remove -- -x` names a pair whose id is "-x".
    bool options_ended = false;
    while (pos_ < args_.size()) {
      const string& arg = args_[pos_];
      if (!options_ended && arg == "--") {
        options_ended = true;
        ++pos_;
        continue;
      }
      if (!options_ended && (arg == "-h" || arg == "--help")) {
        return ParseExit{.status = 0, .out = help_text(spec_, sub_, env_)};
      }
      if (!options_ended && arg.size() > 1 && arg.front() == '-') {
        if (auto exit = take_option(sub_->options)) return exit;
        continue;
      }
      // Unlike `take_option`, `take_positional` leaves `pos_` alone, so it is advanced here.
      if (auto exit = take_positional(arg)) return exit;
      ++pos_;
    }
    return std::nullopt;
  }

  // Matches the option at `pos_` (with its value) among `own` and the global options.
  std::optional<ParseExit> take_option(std::span<const OptionSpec> own) {
    const string& arg = args_[pos_++];
    // There are no short options in the table; the callers deal with `-h` first. A `-V` after the
    // subcommand ends up here.
    if (!arg.starts_with("--"))
      return error(fmt::format("unexpected argument '{}' found", argument_label(arg)));
    const size_t eq = arg.find('=');
    // For `--mode=x` the "=" is at index 6, so the name is the 4 characters from index 2. The
    // leading "--" guarantees that `eq` is at least 2, so the subtraction can't wrap.
    const string_view name = string_view(arg).substr(2, eq == string::npos ? string::npos : eq - 2);
    const OptionSpec* o = find_option(own, name);
    // A subcommand's own option takes precedence over a global one of the same name. Comparing the
    // data pointers avoids a second search when `own` is already the global list.
    if (o == nullptr && own.data() != spec_.global.data()) o = find_option(spec_.global, name);
    if (o == nullptr) return error(fmt::format("unexpected argument '{}' found", argument_label(arg)));
    // This also catches a global option given on both sides of the subcommand, as in `--state a
    // run --state b`. Variables are filled in later, so a set variable doesn't count as a repeat.
    if (matches_.values.contains(o->id)) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", option_label(*o)));
    }
    string value;
    if (o->kind == ValueKind::Flag) {
      // Any "=" is refused, even with nothing after it: `--once=` is an error too.
      if (eq != string::npos) {
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 arg.substr(eq + 1), o->name));
      }
      value = "true";
    } else if (eq != string::npos) {
      // Only the first "=" separates, so `--code=a=b` gives "a=b". `--code=` gives an empty value,
      // which counts as supplied. This form is also the way to pass a value that begins with "--".
      value = arg.substr(eq + 1);
    } else if (pos_ < args_.size() && !looks_like_option(args_[pos_])) {
      // A value may begin with a single "-": in `--guard-min -5` the "-5" is taken here and then
      // refused by `check_value` as an invalid number, rather than reported as an unknown option.
      value = args_[pos_++];
    } else {
      return error(fmt::format("a value is required for '{}' but none was supplied", option_label(*o)));
    }
    if (auto reason = check_value(*o, value)) return error(*reason);
    matches_.values.emplace(string(o->id), std::move(value));
    return std::nullopt;
  }

  // Fills the first positional that has no value yet, in declaration order; a word left over once
  // they are all filled is unexpected.
  std::optional<ParseExit> take_positional(const string& arg) {
    for (const OptionSpec& o : sub_->options) {
      if (!o.positional || matches_.values.contains(o.id)) continue;
      if (auto reason = check_value(o, arg)) return error(*reason);
      matches_.values.emplace(string(o.id), arg);
      return std::nullopt;
    }
    return error(fmt::format("unexpected argument '{}' found", argument_label(arg)));
  }

  // Options absent from the command line take their variable's value, then their default; a required
  // one that is still missing is a usage error.
  std::optional<ParseExit> fill_absent() {
    // Missing options are collected so that one message names them all, whereas an unsuitable
    // variable ends the parse at once.
    std::vector<string> missing;
    auto fill = [&](const OptionSpec& o) -> std::optional<ParseExit> {
      // An empty value typed on the command line is present too, so it keeps the variable and the
      // default from being used.
      if (matches_.values.contains(o.id)) return std::nullopt;
      if (!o.env.empty()) {
        // An empty variable counts as unset, so that `VAR= zunt-sync ...` switches it off.
        if (std::optional<string> value = env_(o.env); value && !value->empty()) {
          // Variables pass the same check as typed values, so a password variable that isn't valid
          // UTF-8 is a usage error.
          if (auto reason = check_value(o, *value)) return error(*reason);
          matches_.values.emplace(string(o.id), std::move(*value));
          return std::nullopt;
        }
      }
      if (!o.default_value.empty()) {
        // Defaults are stored without `check_value`, so the table must hold valid ones, such as
        // "20" for the count.
        matches_.values.emplace(string(o.id), string(o.default_value));
      } else if (o.required) {
        missing.push_back(option_label(o));
      }
      return std::nullopt;
    };
    for (const OptionSpec& o : sub_->options) {
      if (auto exit = fill(o)) return exit;
    }
    for (const OptionSpec& o : spec_.global) {
      if (auto exit = fill(o)) return exit;
    }
    if (!missing.empty()) {
      return error(fmt::format("the following required arguments were not provided:\n  {}",
                               fmt::join(missing, "\n  ")));
    }
    return std::nullopt;
  }

  // Until the subcommand is recognized `sub_` is null and the general usage line is printed;
  // afterwards it is the subcommand's own.
  ParseExit error(string_view message) const { return usage_error(spec_, sub_, message); }

  const CommandSpec& spec_;
  std::span<const string> args_;
  const Env& env_;
  // Index of the next argument not yet consumed. It only grows, and it equals the size of `args_`
  // once everything has been read.
  size_t pos_ = 0;
  const SubcommandSpec* sub_ = nullptr;
  Matches matches_;
};

}  // namespace

// ---- Extraction ----

namespace {

// The fields each subcommand cannot do without.
constexpr std::pair<string_view, std::array<string_view, 4>> kRequiredIds[] = {
    {"login", {"server", "username", "password"}},
    {"add", {"local", "remote", "mode", "first_sync"}},
    {"remove", {"id"}},
    {"run", {"guard_min"}},
};

// Doesn't rely on matching having run: it checks the required ids again before it reads them.
// `status` and `logout` have no row in `kRequiredIds` because they read no fields.
Result<CliCommand> extract_command(const Matches& m) {
  if (!m.subcommand) return fail("a subcommand is required but one was not provided");
  const string& name = *m.subcommand;
  for (const auto& [sub, ids] : kRequiredIds) {
    if (sub != name) continue;
    for (string_view id : ids) {
      // Rows with fewer than four ids are padded with empty views, which are skipped.
      if (!id.empty() && !m.values.contains(id)) {
        return fail(fmt::format("the following required argument was not provided: {}", id));
      }
    }
  }
  // Dereferences the lookup without a test, so it may be used only for ids that `kRequiredIds`
  // lists for this subcommand. Anything else must go through `optional`.
  auto value = [&](string_view id) -> const string& { return m.values.find(id)->second; };
  auto optional = [&](string_view id) -> std::optional<string> {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    return it->second;
  };
  if (name == "login") {
    return CliCommand{Login{value("server"), value("username"), value("password"), optional("device_name"),
                            optional("code")}};
  }
  if (name == "add") {
    const auto mode = config::mode_from_word(value("mode"));
    const auto first_sync = config::first_sync_from_word(value("first_sync"));
    // Matching has checked the words already; a record without them is missing them.
    if (!mode) return fail("the following required argument was not provided: mode");
    if (!first_sync) return fail("the following required argument was not provided: first_sync");
    return CliCommand{
        Add{base::path_from_utf8(value("local")), value("remote"), *mode, *first_sync, optional("id")}};
  }
  if (name == "remove") return CliCommand{Remove{value("id")}};
  if (name == "run") {
    const auto guard_min = parse_count(value("guard_min"));
    if (!guard_min) return fail("the following required argument was not provided: guard_min");
    std::optional<std::filesystem::path> trash_dir;
    if (auto t = optional("trash_dir")) trash_dir = base::path_from_utf8(*t);
    // A flag counts as set if its id is present; the stored "true" isn't looked at.
    return CliCommand{Run{optional("once").has_value(), std::move(trash_dir), *guard_min}};
  }
  if (name == "status") return CliCommand{CliCommand::Status{}};
  if (name == "logout") return CliCommand{CliCommand::Logout{}};
  // Matching lets through only names from the grammar, so after it this is reached only by a
  // subcommand that has a table entry but no branch above.
  return fail(fmt::format("the subcommand '{}' wasn't recognized", name));
}

Result<Cli> extract_cli(const Matches& m) {
  Result<CliCommand> command = extract_command(m);
  if (!command) return std::unexpected(std::move(command.error()));
  Cli cli{.command = std::move(*command)};
  auto state = m.values.find(string_view("state"));
  // `state` has no default and isn't required, so without the option and the variable `cli.state`
  // stays empty and the caller has to deal with that.
  if (state != m.values.end()) cli.state = base::path_from_utf8(state->second);
  return cli;
}

// An extraction error, printed against a fresh grammar so it carries the usage line like every
// other usage error.
ParseExit format_cli_error(const Error& e) { return usage_error(cli_command(), nullptr, e.message()); }

}  // namespace

Env process_env() {
  return [](string_view name) -> std::optional<string> { return base::env_var(name); };
}

const CommandSpec& cli_command() {
  // Built on the first call; C++ guarantees that this happens once even when several threads call
  // at the same time. The reference stays valid afterwards, which the option pointers and the
  // views taken during matching depend on.
  static const CommandSpec spec = build_grammar();
  return spec;
}

std::expected<uint64_t, string> parse_count(string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Drops a single "+": "+5" is 5, while "+" alone and "++5" are invalid. A leading zero has no
  // special meaning, so "010" is 10.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: after 1844674407370955161 a final 5 still fits, but for a 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

ParseOutcome parse_args(std::span<const string> args, const Env& env) {
  // The temporary `Matcher` is gone after this statement; the result doesn't refer back to it.
  std::variant<Matches, ParseExit> matched = Matcher(cli_command(), args, env).run();
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
  Result<Cli> cli = extract_cli(std::get<Matches>(matched));
  // Extraction errors carry the general usage line, even when the subcommand is known.
  if (!cli) return format_cli_error(cli.error());
  return std::move(*cli);
}

Cli parse_cli(int argc, char** argv) {
  std::vector<string> args;
  // Starts at 1 to leave out the program's own path, which `parse_args` doesn't expect.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_args(args, process_env());
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  // Nothing else has been done yet, so ending here loses nothing; a failed write changes nothing.
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  // `std::_Exit` isn't guaranteed to flush the C streams, so without these calls buffered help
  // text could be lost, for instance when the output goes to a pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  // Leave without running destructors: the runtime's threads may still be parked on their queues.
  std::_Exit(exit.status);
}

}  // namespace zunt::cli
