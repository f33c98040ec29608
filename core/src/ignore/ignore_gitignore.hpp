// A matcher for rule files in gitignore syntax, as a pair's ".zuntignore" holds them.
//
// Supported: blank lines and "#" comments, "!" negation, anchoring (a "/" at the start or in the
// middle ties a rule to the rule file's folder), folder-only rules (a trailing "/"), "*", "?",
// "**" (leading "**/", trailing "/**", inner "/**/"), character classes with ranges, "!"/"^"
// negation and POSIX names ("[[:digit:]]"), backslash escapes and escaped trailing spaces.
// Matching is case-sensitive and works on Unicode scalar values ("?" takes one character).
//
// A built Gitignore is immutable; it may be read from any number of threads at once. A
// GitignoreBuilder is used from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zunt::ignore {

// The answer of a rule set for one path.
enum class Match {
  None,       // no rule matches
  Ignore,     // the last matching rule ignores the path
  Whitelist,  // the last matching rule re-includes the path (a rule beginning with "!")
};

namespace detail {

// One "[...]" of a rule: ranges of scalar values and POSIX class names, possibly negated.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  unsigned named = 0;                                 // bit set of POSIX classes
};

// One position of a compiled rule. A rule is a line of these, matched against a path the way a
// regular expression is: every position the path could have reached is kept at once, so the work
// is bounded by the rule's length times the path's, whatever the stars.
struct Step {
  enum class Kind : unsigned char {
    Byte,     // one byte equal to `byte` (literal text)
    AnyChar,  // "?": one character other than "/"
    Class,    // "[...]": one character other than "/" that the rule's class `cls` accepts
    Star,     // "*": any run of characters without "/"
    AnyAll,   // trailing "**": any run of bytes, "/" included
    AnyDirs,  // "**/": nothing, or any run of bytes that ends with "/"
  };
  Kind kind = Kind::Byte;
  unsigned char byte = 0;
  uint32_t cls = 0;
};

struct Rule {
  std::string line;  // the line as written, for messages
  std::vector<Step> steps;
  std::vector<CharClass> classes;
  bool negated = false;   // "!": re-includes what it matches
  bool dir_only = false;  // trailing "/": matches folders only
  bool anchored = false;  // holds a "/": matched against the whole rel, else against the last name
};

// Whether the one-character step `step` (AnyChar or Class) of `rule` takes the character at the
// front of `s`, and that character's length in bytes (a valid UTF-8 sequence, else one byte).
// REQUIRES: !s.empty().
std::pair<bool, size_t> take_char(const Rule& rule, const Step& step, std::string_view s);

}  // namespace detail

// The matching work done on this thread so far: one step for each rule position still alive at
// each byte of a path. Lets tests and fuzzing check that matching stays polynomial without timing.
uint64_t match_steps();

class Gitignore {
 public:
  Gitignore() = default;

  // The folder the rules are rooted at.
  const std::filesystem::path& root() const { return root_; }
  // Number of rules kept (comments and blank lines are not rules).
  size_t size() const { return rules_.size(); }
  // The compiled rules in file order, for checks that compare the matcher with a slower one.
  const std::vector<detail::Rule>& rules() const { return rules_; }

  // The answer of the last rule that matches `rel` itself (its parents are not looked at).
  // `rel` is relative to root(), components joined with "/".
  Match matched(std::string_view rel, bool is_dir) const;

  // The answer for `rel` under git's rule that nothing inside an ignored folder can be
  // re-included: Ignore when any parent folder of `rel` is ignored, else matched(rel, is_dir).
  Match matched_path_or_any_parents(std::string_view rel, bool is_dir) const;

 private:
  friend class GitignoreBuilder;
  std::filesystem::path root_;
  std::vector<detail::Rule> rules_;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::filesystem::path root);

  // Adds one line of the rule file `from` (named in errors). Blank lines and comments add nothing
  // and succeed. A line that can't be a rule (an unclosed "[", a reversed range, an unknown class
  // name, a dangling "\", a lone "!") is refused with an error naming the file and the line; the
  // rules added so far stay.
  [[nodiscard]] Status add_line(std::string_view from, std::string_view line);

  // The rule set of every line added so far, in order.
  [[nodiscard]] Result<Gitignore> build() const;

 private:
  std::filesystem::path root_;
  std::vector<detail::Rule> rules_;
};

}  // namespace zunt::ignore
