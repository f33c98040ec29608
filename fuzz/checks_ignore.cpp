// Gitignore rules against paths.

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "checks.hpp"
#include "ignore/ignore_gitignore.hpp"

namespace zunt::fuzz {

namespace {

using ignore::Match;
using ignore::detail::Rule;
using ignore::detail::Step;
using Kind = ignore::detail::Step::Kind;

// "a\n\nb\n" gives "a", "" and "b": a blank line counts, but the final "\n" opens no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

const Step kAnyChar{Kind::AnyChar, 0, 0};

// The length of the character at the front of `s`, as the matcher counts characters.
size_t char_length(const Rule& rule, std::string_view s) {
  return ignore::detail::take_char(rule, kAnyChar, s).second;
}

// The plain way to match: try every way each star could split the path. Exponential at worst, so
// it gives up (none) when `budget` runs out.
std::optional<bool> backtrack(const Rule& rule, size_t k, std::string_view s, uint64_t& budget) {
  // Steps with a single outcome run in this loop; the three wildcards recurse for the remaining
  // steps and return from inside it. The budget is a reference, so all branches draw on the same
  // count.
  for (; k < rule.steps.size(); ++k) {
    if (budget == 0) return std::nullopt;
    --budget;
    const Step& step = rule.steps[k];
    switch (step.kind) {
      case Kind::Byte:
        if (s.empty() || static_cast<unsigned char>(s[0]) != step.byte) return false;
        s.remove_prefix(1);
        break;
      case Kind::AnyChar:
      case Kind::Class:
        if (s.empty() || s[0] == '/' || !ignore::detail::take_char(rule, step, s).first) return false;
        s.remove_prefix(char_length(rule, s));
        break;
      case Kind::Star:
        // Star takes nothing first, then one character more each time, up to a '/' or the end. For
        // "*.log" on "x.log", i = 0 fails on 'x' and i = 1 matches. The check that ends the loop
        // also keeps char_length from being called on an empty rest.
        for (size_t i = 0;; i += char_length(rule, s.substr(i))) {
          const std::optional<bool> rest = backtrack(rule, k + 1, s.substr(i), budget);
          // A match and an exhausted budget both end the search; only a definite no tries the next
          // split.
          if (!rest || *rest) return rest;
          if (i == s.size() || s[i] == '/') return false;
        }
      case Kind::AnyAll:
        for (size_t i = 0; i <= s.size(); ++i) {
          const std::optional<bool> rest = backtrack(rule, k + 1, s.substr(i), budget);
          if (!rest || *rest) return rest;
        }
        return false;
      case Kind::AnyDirs:
        for (size_t i = 0; i <= s.size(); ++i) {
          // Only the start and the places just after a '/' qualify: in "a/b" those are offsets 0
          // and 2.
          if (i > 0 && s[i - 1] != '/') continue;
          const std::optional<bool> rest = backtrack(rule, k + 1, s.substr(i), budget);
          if (!rest || *rest) return rest;
        }
        return false;
    }
  }
  return s.empty();
}

}  // namespace

// The input is the rules, a NUL, then the paths, one per line; without a NUL a fixed list of paths
// is used.
std::string check_ignore(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view rules_text = input.substr(0, nul);
  const std::string_view paths_text =
      nul == std::string_view::npos ? "a\na/b\nx.log\nd/" : input.substr(nul + 1);

  ignore::GitignoreBuilder builder("/pair");
  size_t rule_bytes = 0;
  for (std::string_view line : lines_of(rules_text)) {
    (void)builder.add_line(".zuntignore", line);
    // Lines the builder refuses count too, and the + 1 makes empty lines count.
    rule_bytes += line.size() + 1;
  }
  const Result<ignore::Gitignore> built = builder.build();
  if (!built) return "the rules don't build: " + built.error().to_string();
  const ignore::Gitignore& set = *built;

  uint64_t budget = 20'000;  // for the plain matcher, over all paths
  for (std::string_view line : lines_of(paths_text)) {
    bool is_dir = false;
    if (line.size() > 1 && line.back() == '/') {
      is_dir = true;
      line.remove_suffix(1);
    }
    // The bound grows with rules times path, which exponential backtracking would break. The rule
    // "*.log" and the path "x.log" give 2 * 6 * 6 + 64 = 136.
    const uint64_t bound = 2 * rule_bytes * (line.size() + 1) + 64;
    // match_steps is a running total, so the difference is the cost of this call.
    const uint64_t before = ignore::match_steps();
    const Match own = set.matched(line, is_dir);
    const uint64_t used = ignore::match_steps() - before;
    if (used > bound) {
      return fmt::format("matching {:?} took {} steps, over the bound {}", line, used, bound);
    }
    // One for the path itself and one for each '/', so "a/b" may cost twice the bound.
    size_t parents = 1;
    for (char c : line) parents += c == '/';
    const uint64_t before_parents = ignore::match_steps();
    (void)set.matched_path_or_any_parents(line, is_dir);
    const uint64_t used_parents = ignore::match_steps() - before_parents;
    if (used_parents > bound * parents) {
      return fmt::format("matching {:?} and its parents took {} steps, over the bound {}", line, used_parents,
                         bound * parents);
    }

    // The last rule that matches decides; compare with the plain matcher where it finishes.
    std::optional<Match> plain = Match::None;
    for (auto it = set.rules().rbegin(); it != set.rules().rend() && plain; ++it) {
      const Rule& rule = *it;
      if (rule.dir_only && !is_dir) continue;
      std::string_view subject = line;
      // An unanchored rule is tried on the last name alone: "b" for "a/b".
      if (!rule.anchored) {
        const size_t slash = subject.rfind('/');
        if (slash != std::string_view::npos) subject.remove_prefix(slash + 1);
      }
      const std::optional<bool> hit = backtrack(rule, 0, subject, budget);
      if (!hit) {
        // An undecided rule might have been the deciding one, so the loop ends and this path is
        // not compared.
        plain.reset();
      } else if (*hit) {
        plain = rule.negated ? Match::Whitelist : Match::Ignore;
        break;
      }
    }
    if (plain && *plain != own) {
      return fmt::format("{:?}: the matcher says {} where plain backtracking says {}", line,
                         static_cast<int>(own), static_cast<int>(*plain));
    }
  }
  return {};
}

}  // namespace zunt::fuzz
