/*
 * Turns gitignore lines into rules and tests relative paths against them. The builder's add_line
 * strips a line's markers, tokenizes the rest, compiles the tokens into steps and appends the
 * rule; build then copies the rules into a Gitignore. Matching asks the rules from last to first,
 * and each answer comes from run_steps, which follows all ways of matching side by side instead of
 * backtracking, so its work is bounded by path length times step count. The only state that
 * matches share is a work counter, one per thread.
 */
#include "ignore/ignore_gitignore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace zunt::ignore {

using detail::CharClass;
using detail::Rule;
using detail::Step;
using Kind = detail::Step::Kind;

namespace {

// One counter per thread, so matches running at once need no lock; run_steps adds its total once,
// when it ends.
thread_local uint64_t tls_match_steps = 0;

// A rule as parsed, before it is compiled into steps: literal text stays in one piece.
struct Token {
  enum class Kind : unsigned char { Literal, AnyChar, Star, AnyDirs, AnyAll, Class };
  Kind kind = Kind::Literal;
  std::string text;
  CharClass cls;
};

// The scalar value at the front of `s` and its length in bytes. A byte that does not start a
// valid sequence stands for itself, mapped above the Unicode range so that it equals nothing else.
std::pair<char32_t, size_t> next_char(std::string_view s) {
  // `s` must not be empty. For the bytes C3 A9 the length is 2, the mask 0x7F >> 2 keeps 3 of the
  // first byte, and (3 << 6) | 0x29 gives U+00E9.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Continuation bytes and C0 and C1, which could only start an overlong form, get length 0 and so
  // stand for themselves.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < len) return {0x110000 + b0, 1};
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0x110000 + b0, 1};
    c = (c << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0x110000 + b0, 1};
  return {c, len};
}

// The position of a name here is both its bit in CharClass::named and its case number in
// in_posix_class, so the order must change in both places together.
constexpr std::array<std::string_view, 12> kPosixNames = {"alnum", "alpha", "blank", "cntrl",
                                                          "digit", "graph", "lower", "print",
                                                          "punct", "space", "upper", "xdigit"};

bool in_posix_class(size_t index, char32_t c) {
  if (c >= 0x80) return false;  // the named classes are the ASCII ones
  const bool digit = c >= '0' && c <= '9';
  const bool lower = c >= 'a' && c <= 'z';
  const bool upper = c >= 'A' && c <= 'Z';
  const bool graph = c > 0x20 && c < 0x7F;
  switch (index) {
    case 0:
      return digit || lower || upper;
    case 1:
      return lower || upper;
    case 2:
      return c == ' ' || c == '\t';
    case 3:
      return c < 0x20 || c == 0x7F;
    case 4:
      return digit;
    case 5:
      return graph;
    case 6:
      return lower;
    case 7:
      return graph || c == ' ';
    case 8:
      return graph && !digit && !lower && !upper;
    case 9:
      return c == ' ' || (c >= '\t' && c <= '\r');
    case 10:
      return upper;
    case 11:
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return false;
}

bool class_accepts(const CharClass& cls, char32_t c) {
  bool hit = false;
  for (const auto& [lo, hi] : cls.ranges) {
    if (c >= lo && c <= hi) {
      hit = true;
      break;
    }
  }
  for (size_t i = 0; !hit && i < kPosixNames.size(); ++i) {
    if ((cls.named & (1u << i)) != 0 && in_posix_class(i, c)) hit = true;
  }
  // Negation flips the finished answer, so "[!a-c]" accepts "d" and also every byte that is not
  // valid UTF-8.
  return hit != cls.negated;
}

// Whether the steps match all of `s`. Keeps, for the next few byte offsets, the set of steps that
// some way of matching has reached there (a character is at most 4 bytes, so 5 offsets are ever
// live), and moves every live step forward one character or byte at a time.
bool run_steps(const Rule& rule, std::string_view s) {
  const std::vector<Step>& steps = rule.steps;
  const size_t m = steps.size();
  const size_t width = m + 1;  // position m: the whole rule matched
  constexpr size_t kLive = 5;
  constexpr unsigned char kReached = 1, kEntered = 2;
  // Rules of up to 47 steps (48 positions with the final one) fit here and need no allocation.
  std::array<unsigned char, kLive * 48> small{};
  std::vector<unsigned char> large;
  unsigned char* sets = small.data();
  if (kLive * width > small.size()) {
    large.assign(kLive * width, 0);
    sets = large.data();
  }
  // The sets form a ring: offset 7 uses slot 2. The longest move is 4 bytes, so a step never
  // writes into the slot being read.
  const auto at = [&](size_t offset) { return sets + (offset % kLive) * width; };
  // Reaches step k, and the steps after it that may match nothing. A "**/" loops on itself without
  // this (`loop`): having taken bytes, it may end only after a "/".
  const auto reach = [&](unsigned char* set, size_t k, bool loop) {
    if (loop) {
      set[k] |= kReached;
      return;
    }
    // kEntered marks positions whose followers were already reached, which ends the walk early. A
    // position reached by `loop` lacks it, so a later ordinary arrival still goes on to the steps
    // behind it.
    while ((set[k] & kEntered) == 0) {
      set[k] |= kReached | kEntered;
      if (k == m) return;
      const Kind kind = steps[k].kind;
      if (kind != Kind::Star && kind != Kind::AnyAll && kind != Kind::AnyDirs) return;
      ++k;
    }
  };

  uint64_t work = 0;
  size_t furthest = 0;  // the last offset any step has reached
  reach(at(0), 0, false);
  bool matched = false;
  for (size_t i = 0;; ++i) {
    unsigned char* cur = at(i);
    if (i == s.size()) {
      matched = cur[m] != 0;
      break;
    }
    // An empty set at i alone proves nothing, because a character of several bytes skips the
    // offsets inside it; only `furthest` tells that every way has died.
    if (furthest < i) break;  // no way of matching got this far
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;  // the length of the character at i, once needed
    char32_t c = 0;
    const auto next = [&](size_t offset, size_t k, bool loop) {
      reach(at(offset), k, loop);
      furthest = std::max(furthest, offset);
    };
    for (size_t k = 0; k < m; ++k) {
      if (cur[k] == 0) continue;
      ++work;
      const Step& step = steps[k];
      switch (step.kind) {
        case Kind::Byte:
          if (b == step.byte) next(i + 1, k + 1, false);
          break;
        case Kind::AnyChar:
        case Kind::Class:
        case Kind::Star:
          // A "/" is taken by none of these three, not even by a negated class, so they can't
          // cross into another folder.
          if (b == '/') break;
          // Decoded at most once for each offset, and only when a live step needs a whole
          // character.
          if (len == 0) std::tie(c, len) = next_char(s.substr(i));
          if (step.kind == Kind::Class && !class_accepts(rule.classes[step.cls], c)) break;
          // Star stays at k to take more, and reaching k also reaches k + 1, so it may end after
          // any character.
          next(i + len, step.kind == Kind::Star ? k : k + 1, false);
          break;
        case Kind::AnyAll:
          next(i + 1, k, false);
          break;
        case Kind::AnyDirs:
          next(i + 1, k, true);
          if (b == '/') next(i + 1, k + 1, false);
          break;
      }
    }
    // The slot must be zero again before offset i + 5 uses it.
    std::fill(cur, cur + width, 0);
  }
  tls_match_steps += work;
  return matched;
}

bool rule_matches(const Rule& rule, std::string_view rel, bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  // A rule without a "/" meets only the last name: "*.log" is tested against "b.log" for the path
  // "a/b.log". Folders above the item are left to the caller.
  if (!rule.anchored) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  }
  return run_steps(rule, rel);
}

void append_literal(std::vector<Token>& tokens, std::string_view text) {
  if (tokens.empty() || tokens.back().kind != Token::Kind::Literal)
    tokens.push_back(Token{Token::Kind::Literal, {}, {}});
  tokens.back().text.append(text);
}

// Parses the class that starts after the "[" at `pattern[pos - 1]`; on success `pos` is past "]".
Result<CharClass> parse_class(std::string_view pattern, size_t& pos) {
  CharClass cls;
  if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^')) {
    cls.negated = true;
    ++pos;
  }
  bool first = true;
  while (true) {
    if (pos >= pattern.size()) return fail("unclosed character class");
    // A "]" in first place is a member, so "[]a]" accepts "]" and "a".
    if (pattern[pos] == ']' && !first) {
      ++pos;
      return cls;
    }
    first = false;
    if (pattern.substr(pos).starts_with("[:")) {
      const size_t close = pattern.find(":]", pos + 2);
      if (close == std::string_view::npos) return fail("unclosed character class");
      const std::string_view name = pattern.substr(pos + 2, close - pos - 2);
      size_t i = 0;
      while (i < kPosixNames.size() && kPosixNames[i] != name) ++i;
      if (i == kPosixNames.size()) return fail(fmt::format("unknown character class [:{}:]", name));
      cls.named |= 1u << i;
      pos = close + 2;
      continue;
    }
    if (pattern[pos] == '\\') {
      if (++pos >= pattern.size()) return fail("unclosed character class");
    }
    const auto [lo, lo_len] = next_char(pattern.substr(pos));
    pos += lo_len;
    char32_t hi = lo;
    // A "-" right before the closing "]" is an ordinary member: "[a-]" accepts "a" and "-", while
    // "[a-c]" becomes the range from a to c, both ends included.
    if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
      ++pos;
      if (pattern[pos] == '\\' && ++pos >= pattern.size()) return fail("unclosed character class");
      const auto [h, h_len] = next_char(pattern.substr(pos));
      pos += h_len;
      hi = h;
      if (hi < lo) return fail("invalid range in a character class");
    }
    cls.ranges.emplace_back(lo, hi);
  }
}

Result<std::vector<Token>> tokenize(std::string_view p) {
  std::vector<Token> tokens;
  size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '\\') {
      if (pos + 1 >= p.size()) return fail("a dangling backslash");
      // The quoted character is taken whole, so a sequence of several bytes stays together.
      const size_t len = next_char(p.substr(pos + 1)).second;
      append_literal(tokens, p.substr(pos + 1, len));
      pos += 1 + len;
    } else if (c == '*') {
      size_t run = 0;
      while (pos + run < p.size() && p[pos + run] == '*') ++run;
      const bool at_start = pos == 0 || p[pos - 1] == '/';
      const bool at_end = pos + run == p.size();
      const bool before_slash = !at_end && p[pos + run] == '/';
      pos += run;
      if (run >= 2 && at_start && before_slash) {
        tokens.push_back(Token{Token::Kind::AnyDirs, {}, {}});
        ++pos;  // the "/" belongs to the "**/"
      } else if (run >= 2 && at_start && at_end) {
        tokens.push_back(Token{Token::Kind::AnyAll, {}, {}});
      } else {
        tokens.push_back(Token{Token::Kind::Star, {}, {}});
      }
    } else if (c == '?') {
      tokens.push_back(Token{Token::Kind::AnyChar, {}, {}});
      ++pos;
    } else if (c == '[') {
      ++pos;
      Result<CharClass> cls = parse_class(p, pos);
      if (!cls) return std::unexpected(std::move(cls.error()));
      tokens.push_back(Token{Token::Kind::Class, {}, std::move(*cls)});
    } else {
      append_literal(tokens, p.substr(pos, 1));
      ++pos;
    }
  }
  return tokens;
}

// The steps of parsed tokens: literal text a byte at a time, classes moved into the rule.
void compile(std::vector<Token> tokens, Rule& rule) {
  for (Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Literal:
        for (char ch : t.text) rule.steps.push_back(Step{Kind::Byte, static_cast<unsigned char>(ch), 0});
        break;
      case Token::Kind::AnyChar:
        rule.steps.push_back(Step{Kind::AnyChar, 0, 0});
        break;
      case Token::Kind::Star:
        rule.steps.push_back(Step{Kind::Star, 0, 0});
        break;
      case Token::Kind::AnyDirs:
        rule.steps.push_back(Step{Kind::AnyDirs, 0, 0});
        break;
      case Token::Kind::AnyAll:
        rule.steps.push_back(Step{Kind::AnyAll, 0, 0});
        break;
      case Token::Kind::Class:
        // The index is read before the class is appended, so it names the slot that the next line
        // fills.
        rule.steps.push_back(Step{Kind::Class, 0, static_cast<uint32_t>(rule.classes.size())});
        rule.classes.push_back(std::move(t.cls));
        break;
    }
  }
}

// True when the character at `pos` is preceded by an odd number of backslashes.
bool escaped(std::string_view s, size_t pos) {
  // With one backslash before it a character is quoted; with two, the first quotes the second and
  // the character stands free.
  size_t n = 0;
  while (pos > n && s[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

uint64_t match_steps() { return tls_match_steps; }

// `s` must not be empty. Every kind but Class accepts here, and "/" gets no special treatment,
// unlike in run_steps.
std::pair<bool, size_t> detail::take_char(const Rule& rule, const Step& step, std::string_view s) {
  const auto [c, len] = next_char(s);
  return {step.kind != Kind::Class || class_accepts(rule.classes[step.cls], c), len};
}

Match Gitignore::matched(std::string_view rel, bool is_dir) const {
  // The last rule that matches decides: after "*.log" and then "!keep.log", "keep.log" is
  // whitelisted and "a.log" ignored.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (rule_matches(*it, rel, is_dir)) return it->negated ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

Match Gitignore::matched_path_or_any_parents(std::string_view rel, bool is_dir) const {
  // Folders are tested from the outermost inwards. Once one is ignored the answer stands, so a "!"
  // rule for something inside can't bring it back.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (matched(rel.substr(0, slash), true) == Match::Ignore) return Match::Ignore;
  }
  return matched(rel, is_dir);
}

GitignoreBuilder::GitignoreBuilder(std::filesystem::path root) : root_(std::move(root)) {}

Status GitignoreBuilder::add_line(std::string_view from, std::string_view line) {
  const auto refuse = [&](const Error& why) {
    return fail(why, fmt::format("{}: can't use the rule \"{}\"", from, line));
  };
  std::string_view p = line;
  // Trailing spaces are dropped unless a backslash quotes them.
  while (!p.empty() && p.back() == ' ' && !escaped(p, p.size() - 1)) p.remove_suffix(1);
  // Blank lines and comments succeed without adding a rule.
  if (p.empty() || p.front() == '#') return {};

  Rule rule;
  rule.line = std::string(line);
  if (p.front() == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/' && !escaped(p, p.size() - 1)) {
    rule.dir_only = true;
    p.remove_suffix(1);
  }
  if (p.empty()) return refuse(Error("the rule is empty"));
  // Looked up after the closing "/" is gone but before a leading one is: "build/" stays free to
  // match at any depth, while "/build" and "a/b" are tied to the root.
  rule.anchored = p.find('/') != std::string_view::npos;
  // The paths to match don't begin with "/", so the rule's text must not either.
  if (p.front() == '/') p.remove_prefix(1);
  // A second test is needed for "//", which loses one slash at each end.
  if (p.empty()) return refuse(Error("the rule is empty"));

  Result<std::vector<Token>> tokens = tokenize(p);
  if (!tokens) return refuse(tokens.error());
  compile(std::move(*tokens), rule);
  // Appended only once everything parsed, so a refused line leaves the earlier rules as they were.
  rules_.push_back(std::move(rule));
  return {};
}

Result<Gitignore> GitignoreBuilder::build() const {
  Gitignore set;
  set.root_ = root_;
  // The rules are copied, so the builder can take more lines and build again without changing this
  // set.
  set.rules_ = rules_;
  return set;
}

}  // namespace zunt::ignore
