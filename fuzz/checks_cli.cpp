// The command-line parser, with and without the environment's fallbacks.

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <variant>
#include <vector>

#include "checks.hpp"
#include "cli.hpp"

namespace zunt::fuzz {

namespace {

constexpr std::string_view kPlaceholder = "@P";
constexpr std::string_view kSecret = "S3cr3t-pw-9f27c1";

// The output with every quoted echo of a whole argument removed: a word the parser refuses as an
// unknown argument or subcommand is shown as typed, whatever it holds.
std::string without_echoes(std::string text, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    const std::string quoted = "'" + a + "'";
    for (size_t at; (at = text.find(quoted)) != std::string::npos;) text.erase(at, quoted.size());
  }
  return text;
}

// `secret_typed`: the input holds the secret's text itself, somewhere it need not be a password.
std::string check_once(const std::vector<std::string>& args, bool with_env, bool secret_typed) {
  const cli::Env env = [with_env](std::string_view name) -> std::optional<std::string> {
    if (!with_env) return std::nullopt;
    if (name == "ZUNT_PASSWORD") return std::string(kSecret);
    if (name == "ZUNT_SYNC_STATE") return std::string("/state/from/env");
    return std::nullopt;
  };
  const cli::ParseOutcome outcome = cli::parse_args(args, env);
  const std::string run = with_env ? "with the environment" : "without the environment";
  // A help or version request in first place is always answered; a subcommand takes no version.
  const auto word_is = [&](size_t at, std::initializer_list<std::string_view> words) {
    return args.size() > at && std::find(words.begin(), words.end(), args[at]) != words.end();
  };
  const cli::ParseExit* exit = std::get_if<cli::ParseExit>(&outcome);
  if (word_is(0, {"-h", "--help", "-V", "--version"}) && (exit == nullptr || exit->status != 0)) {
    return run + ": help or version not answered with status 0";
  }
  if (word_is(0, {"-V", "--version"}) && exit->out.find(cli::kVersion) == std::string::npos) {
    return run + ": the version does not name " + std::string(cli::kVersion);
  }
  if (word_is(0, {"login", "add", "remove", "run", "status", "logout"}) && word_is(1, {"-V", "--version"}) &&
      (exit == nullptr || exit->status != 2)) {
    return run + ": a subcommand took --version";
  }
  if (const cli::Cli* parsed = std::get_if<cli::Cli>(&outcome)) {
    // With the variable set and no --password typed, the variable is the password.
    if (const auto* login = std::get_if<cli::Login>(&parsed->command.value); login != nullptr && with_env) {
      bool typed = false;
      for (const std::string& a : args) typed = typed || a.starts_with("--password");
      if (!typed && login->password != kSecret) return run + ": the password is not the variable's";
    }
    return {};
  }
  if (exit->status == 0) {
    if (exit->out.empty() || !exit->err.empty()) return run + ": status 0 without standard output only";
  } else if (exit->status == 2) {
    if (exit->err.empty() || !exit->out.empty()) return run + ": status 2 without standard error only";
  } else {
    return fmt::format("{}: status {}", run, exit->status);
  }
  if (secret_typed) return {};
  for (const std::string* text : {&exit->out, &exit->err}) {
    if (without_echoes(*text, args).find(kSecret) != std::string::npos) {
      return fmt::format("{}: the password shows in the output: {:?}", run, *text);
    }
  }
  return {};
}

}  // namespace

std::string check_cli(std::string_view input) {
  std::vector<std::string> args;
  if (!input.empty()) {
    for (size_t from = 0;;) {
      const size_t nul = input.find('\0', from);
      std::string word(
          input.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
      if (word == kPlaceholder) word = kSecret;
      if (word == fmt::format("--password={}", kPlaceholder)) word = fmt::format("--password={}", kSecret);
      args.push_back(std::move(word));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }
  for (bool with_env : {false, true}) {
    if (std::string f = check_once(args, with_env, input.find(kSecret) != std::string_view::npos);
        !f.empty()) {
      return f;
    }
  }
  return {};
}

}  // namespace zunt::fuzz
