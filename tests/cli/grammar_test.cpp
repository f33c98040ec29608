/*
 * Tests the command-line grammar within the test process: argument lists, without the program
 * name, go to parse_args together with a lookup over a made-up set of variables. The outcome is
 * either a Cli or a ParseExit with a status and the text for both output streams. Two helpers each
 * demand one of these outcomes, record a failure when the other came, and hand the value back for
 * comparison. The tests then compare whole commands, or search the messages and help for the parts
 * that matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "cli.hpp"
#include "support/env.hpp"

namespace zunt::cli {
namespace {

using Env = std::map<std::string, std::string>;

ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  // The lookup keeps its own copy of the map. A name that is absent gives nullopt, which differs
  // from a variable set to the empty string.
  return parse_args(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The parsed command, failing the test when parsing ended the process instead.
Cli parsed(std::vector<std::string> args, const Env& env = {}) {
  ParseOutcome outcome = parse(args, env);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->out << exit->err;
    // ADD_FAILURE doesn't leave the function, and the fatal assertions can't be used in one that
    // returns a value, so the caller goes on with a default Cli while the test is already marked
    // as failed.
    return {};
  }
  return std::get<Cli>(outcome);
}

// The counterpart of parsed: a command that parses is the failure here, and the default ParseExit
// is returned after it.
ParseExit exited(std::vector<std::string> args, const Env& env = {}) {
  ParseOutcome outcome = parse(args, env);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parse did not end the process";
  return {};
}

TEST(GrammarTest, DefaultsFillAbsentOptions) {
  const Cli add = parsed({"add", "--local", "docs", "--remote", "/Documents"});
  EXPECT_EQ(
      (CliCommand{Add{"docs", "/Documents", model::Mode::TwoWay, model::FirstSync::Merge, std::nullopt}}),
      add.command);
  EXPECT_EQ(std::nullopt, add.state);

  // A bare Run inside a test body would name the member function of testing::Test, hence the cli::
  // prefix. Without --guard-min the value is 20; an explicit 0 below is kept and not taken for an
  // absent option.
  EXPECT_EQ((CliCommand{cli::Run{false, std::nullopt, 20}}), parsed({"run"}).command);
  EXPECT_EQ((CliCommand{cli::Run{true, "trash", 0}}),
            parsed({"run", "--once", "--trash-dir", "trash", "--guard-min=0"}).command);
}

TEST(GrammarTest, EveryOptionReachesItsField) {
  // The cases mix "--name value" and "--name=value" on purpose, as both forms must fill the same
  // field.
  EXPECT_EQ((CliCommand{Login{"https://z.example/", "Ann", "pw", "Laptop", "123456"}}),
            parsed({"login", "--server", "https://z.example/", "--username=Ann", "--password", "pw",
                    "--device-name", "Laptop", "--code", "123456"})
                .command);
  // "--remote=" counts as given, with an empty text; leaving the option out is a usage error
  // instead.
  EXPECT_EQ((CliCommand{Add{"/a b", "", model::Mode::Backup, model::FirstSync::ServerWins, "p1"}}),
            parsed({"add", "--local=/a b", "--remote=", "--mode", "backup", "--first-sync", "server-wins",
                    "--id", "p1"})
                .command);
  EXPECT_EQ((CliCommand{Remove{"p1"}}), parsed({"remove", "p1"}).command);
  // After "--" a word that starts with a dash is an ordinary argument, so a pair whose id looks
  // like an option can still be removed.
  EXPECT_EQ((CliCommand{Remove{"-x"}}), parsed({"remove", "--", "-x"}).command);
  EXPECT_EQ((CliCommand{CliCommand::Status{}}), parsed({"status"}).command);
  EXPECT_EQ((CliCommand{CliCommand::Logout{}}), parsed({"logout"}).command);
}

TEST(GrammarTest, GuardMinIsAnUnsignedDecimal) {
  struct Case {
    const char* value;
    // Empty when the value must be refused.
    std::optional<uint64_t> parsed;
  };
  // A leading plus is allowed, and leading zeros don't mean octal: "010" is 10. The largest value
  // is 2^64 - 1; one more is an error and doesn't wrap round to 0. A sign alone, blanks, hex and
  // exponents are refused.
  const Case kCases[] = {
      {"+7", 7},
      {"010", 10},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 7", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Joined with "=", so that the empty string and "-1" reach the option as its value.
    ParseOutcome outcome = parse({"run", std::string("--guard-min=") + c.value});
    if (c.parsed) {
      ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
      EXPECT_EQ(*c.parsed, std::get<cli::Run>(std::get<Cli>(outcome).command.value).guard_min);
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
      EXPECT_EQ(2, std::get<ParseExit>(outcome).status);
      EXPECT_NE(std::string::npos, std::get<ParseExit>(outcome).err.find("--guard-min"));
    }
  }
  // The reason of the number reader is part of the message.
  EXPECT_NE(std::string::npos, exited({"run", "--guard-min", "18446744073709551616"}).err.find("too large"));
  EXPECT_NE(std::string::npos, exited({"run", "--guard-min="}).err.find("empty"));
  // Here "-1" is a word of its own, yet it is still read as the option's value: the complaint
  // comes from the number reader and is not about an unknown option.
  EXPECT_NE(std::string::npos, exited({"run", "--guard-min", "-1"}).err.find("invalid digit"));
}

TEST(GrammarTest, UsageErrorsExitWithTwoOnStandardError) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--state", "/s"},     // no subcommand
      {"sync"},              // undeclared subcommand
      {"run", "--version"},  // version only at the top level
      {"run", "-V"},
      {"add", "--local", "a", "--remote", "/r", "--mode", "Backup"},  // words are case-sensitive
      {"add", "--local", "a", "--remote", "/r", "--first-sync", "merg"},
      {"add", "--local", "a"},                                              // missing --remote
      {"add", "--local", "a", "--local", "b", "--remote", "/r"},            // repeated
      {"login", "--server", "s", "--username", "u"},                        // no password, no ZUNT_PASSWORD
      {"login", "--server", "s", "--username", "u", "--password"},          // missing value
      {"login", "--server", "\xff", "--username", "u", "--password", "p"},  // text must be UTF-8
      {"remove"},
      {"remove", "a", "b"},
      {"run", "--once=yes"},
      {"status", "--bogus"},
      {"status", "-x"},
      {"--bogus", "status"},
      {"help", "nothing"},
      {"--state", "/a", "status", "--state", "/b"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseExit exit = exited(args);
    EXPECT_EQ(2, exit.status);
    // Errors leave standard output empty, so a script that reads it gets no stray text.
    EXPECT_EQ("", exit.out);
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    EXPECT_NE(std::string::npos, exit.err.find("Usage: zunt-sync")) << exit.err;
  }
  EXPECT_NE(
      std::string::npos,
      exited({"add", "--local", "a", "--remote", "/r", "--mode", "Backup"}).err.find("two-way, backup"));
  // An option without a subcommand is an error with its own text, whereas no arguments at all
  // print the help, as HelpAndVersion checks.
  EXPECT_NE(std::string::npos, exited({"--state", "/s"}).err.find("a subcommand is required"));
  EXPECT_NE(std::string::npos, exited({"sync"}).err.find("the subcommand 'sync' wasn't recognized"));
}

TEST(GrammarTest, UnexpectedOptionsAreNamedWithoutTheirValues) {
  struct Case {
    std::vector<std::string> args;
    // The closing quote is part of the text searched for, so a name followed by "=s3cr3t" would
    // not match.
    std::string named;
  };
  // The options stand where they aren't declared: under another subcommand, before the subcommand,
  // in short form and after help. A user may have typed a real secret there, so the message may
  // repeat the name but not the value.
  const Case kCases[] = {
      {{"add", "--password=s3cr3t", "--local", "a", "--remote", "/r"}, "'--password'"},
      {{"--token=s3cr3t", "status"}, "'--token'"},
      {{"status", "-p=s3cr3t"}, "'-p'"},
      {{"help", "add", "--password=s3cr3t"}, "'--password'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseExit exit = exited(c.args);
    EXPECT_EQ(2, exit.status);
    EXPECT_NE(std::string::npos, exit.err.find("unexpected argument " + c.named + " found")) << exit.err;
    EXPECT_EQ(std::string::npos, exit.err.find("s3cr3t")) << exit.err;
  }
  // A stray word is no option: it is shown as it was typed.
  EXPECT_NE(std::string::npos, exited({"remove", "a", "b=c"}).err.find("unexpected argument 'b=c' found"));
}

TEST(GrammarTest, HelpAndVersion) {
  // Running without arguments is a usage error that shows the help: status 2 and standard error,
  // while an explicit --help gives status 0 and standard output.
  const ParseExit none = exited({});
  EXPECT_EQ(2, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_TRUE(none.err.starts_with("Zunt Sync: keep folders in step with your Zunt server\n")) << none.err;

  const ParseExit version = exited({"--version"});
  EXPECT_EQ(0, version.status);
  // The version is spelled out here and in the program tests, so a new number has to be entered in
  // both.
  EXPECT_EQ("zunt-sync 0.11.4\n", version.out);
  EXPECT_EQ("zunt-sync 0.11.4\n", exited({"-V"}).out);

  const ParseExit top = exited({"--help"});
  EXPECT_EQ(0, top.status);
  EXPECT_EQ("", top.err);
  // Subcommands in declaration order.
  const char* kOrder[] = {"  login ", "  add ", "  remove ", "  run ", "  status ", "  logout ", "  help "};
  // Each search starts where the last name was found, so a subcommand listed too early is not
  // found and the order is checked along with the presence.
  size_t at = 0;
  for (const char* name : kOrder) {
    const size_t found = top.out.find(name, at);
    ASSERT_NE(std::string::npos, found) << name << "\n" << top.out;
    at = found;
  }
  EXPECT_EQ(top.out, exited({"help"}).out);
  EXPECT_EQ(top.out, exited({"-h"}).out);
  EXPECT_EQ(top.out, exited({"help", "--help"}).out);

  const ParseExit add = exited({"help", "add"});
  EXPECT_EQ(0, add.status);
  EXPECT_EQ(add.out, exited({"add", "--help"}).out);
  EXPECT_TRUE(add.out.starts_with(
      "Add a folder pair\n\nUsage: zunt-sync add [OPTIONS] --local <LOCAL> --remote <REMOTE>\n"))
      << add.out;
  EXPECT_NE(std::string::npos, add.out.find("[default: two-way] [possible values: two-way, backup]"))
      << add.out;
  EXPECT_NE(std::string::npos, add.out.find("[possible values: merge, computer-wins, server-wins]"))
      << add.out;
  // -V belongs to the top level only.
  EXPECT_EQ(std::string::npos, add.out.find("--version"));
}

TEST(GrammarTest, EnvironmentFillsStateAndPasswordButHelpHidesThePassword) {
  const Env env = {{"ZUNT_PASSWORD", "s3cr3t"}, {"ZUNT_SYNC_STATE", "/from/env"}};
  // Neither the password nor the state is on this command line, so both must come from the
  // variables.
  const Cli login = parsed({"login", "--server", "s", "--username", "u"}, env);
  EXPECT_EQ("s3cr3t", std::get<Login>(login.command.value).password);
  EXPECT_EQ(std::filesystem::path("/from/env"), login.state);
  // The command line wins over the variables.
  const Cli typed =
      parsed({"login", "--server", "s", "--username", "u", "--password", "typed", "--state", "/s"}, env);
  EXPECT_EQ("typed", std::get<Login>(typed.command.value).password);
  EXPECT_EQ(std::filesystem::path("/s"), typed.state);

  // The help shows the current value of the state variable, but only the name of the password
  // variable, since help text ends up on screens and in logs.
  const ParseExit help = exited({"login", "--help"}, env);
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("ZUNT_PASSWORD")) << help.out;
  EXPECT_EQ(std::string::npos, help.out.find("s3cr3t")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("[env: ZUNT_SYNC_STATE=/from/env]")) << help.out;
}

TEST(GrammarTest, StateIsGlobal) {
  const Cli before = parsed({"--state", "/s", "status"});
  // Cli values are compared whole, so the place of --state may not influence any other field
  // either. Giving it on both sides of the subcommand is refused as a repeat, as the usage errors
  // show.
  EXPECT_EQ(before, parsed({"status", "--state", "/s"}));
  EXPECT_EQ(before, parsed({"status", "--state=/s"}));
  EXPECT_EQ(std::filesystem::path("/s"), before.state);
  // Paths pass as the system gave them, even when they are not valid Unicode.
  const std::string not_unicode = "/s" + test_support::not_unicode_text();
  EXPECT_EQ(base::path_from_utf8(not_unicode), parsed({"--state", not_unicode, "status"}).state);
}

}  // namespace
}  // namespace zunt::cli
