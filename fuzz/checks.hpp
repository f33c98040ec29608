// Property checks over the parsers of outside input, one per fuzz target. Each takes the raw bytes
// of one input and returns what went wrong, or an empty text. The libFuzzer entries abort on a
// failure; the test that replays fuzz/corpus/<target>/ runs every stored input through the same
// check, so a fault found once stays fixed in the ordinary suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zunt::fuzz {

// JSON records read from the server or the settings file. Byte 0 picks the record (and the status
// of an error body); the rest is the text. Every error names a line and column inside the text,
// nothing accepted is invalid JSON, and a settings record written and read back is the same record.
std::string check_json(std::string_view input);

// The event-stream parser. Byte 0 picks the block cap (0: the real one), byte 1 the number of
// cuts, then two bytes per cut position; the rest is the stream text. Any split gives the events of
// the whole text and of a plain whole-text reading, the kept text stays within its cap, and every
// name and data handed on is valid UTF-8.
std::string check_events(std::string_view input);

// Gitignore rules: the lines before the first NUL byte are rules, the lines after it are paths
// (a trailing "/" marks a folder). The answers equal a plain backtracking matcher's where that one
// finishes, and the matcher's steps stay within the rules' length times the path's.
std::string check_ignore(std::string_view input);

// The command-line parser. The input is argv, words split at NUL bytes; the word "@P" and the
// value of "--password=@P" stand for a secret, which ZUNT_PASSWORD also holds in the run with the
// environment. Help and version go to standard output with status 0, usage errors to standard error
// with status 2, and the secret appears in no output unless echoed as an argument refused whole (or
// typed out in the input, where it need not be a password).
std::string check_cli(std::string_view input);

using Check = std::string (*)(std::string_view);

struct Target {
  std::string_view name;  // the folder of its corpus, fuzz/corpus/<name>/
  Check check;
};

inline constexpr Target kTargets[] = {
    {"json", check_json},
    {"events", check_events},
    {"ignore", check_ignore},
    {"cli", check_cli},
};

// The body of a libFuzzer entry: runs the check and aborts with its finding.
inline int run_or_abort(Check check, const uint8_t* data, size_t size) {
  const std::string failure = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "property failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace zunt::fuzz
