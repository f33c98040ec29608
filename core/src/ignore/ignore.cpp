#include "ignore/ignore.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "ignore/ignore_files.hpp"
#include "ignore/ignore_gitignore.hpp"
#include "model/model.hpp"

namespace zunt::ignore {

namespace {

constexpr std::array<std::string_view, 5> kBuiltinNames = {".git", ".venv", ".gradle", "__pycache__",
                                                           "node_modules"};

// Matched against the lower-cased name: "*" is any run (also none), "?" one character.
constexpr std::array<std::string_view, 35> kBuiltinPatterns = {
    ".zunt",
    ".zunt-*",
    "*.zunt-part",
    ".zunt-sync",
    "@eaDir",
    "#recycle",
    "#snapshot",
    ".SynologyWorkingDirectory",
    "*@SynoResource",
    "*@SynoEAStream",
    ".recycle",
    ".DS_Store",
    "._*",
    ".AppleDouble",
    ".AppleDB",
    ".AppleDesktop",
    ".Trashes",
    ".TemporaryItems",
    ".Spotlight-V100",
    ".fseventsd",
    ".localized",
    "Icon\r",
    "*.photoslibrary",
    "*.photolibrary",
    "*.musiclibrary",
    "*.tvlibrary",
    "Photo Booth Library",
    "Thumbs.db",
    "desktop.ini",
    "$RECYCLE.BIN",
    "System Volume Information",
    "~$*",
    "~WRL*.tmp",
    "~WRD*.tmp",
    ".~lock.*#",
};

constexpr std::array<std::string_view, 2> kTargetMarkers = {"Cargo.toml", "pom.xml"};
constexpr std::array<std::string_view, 8> kBuildMarkers = {
    "build.gradle",   "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
    "CMakeLists.txt", "package.json",     "pyproject.toml",  "setup.py"};

// A built-in name or pattern, lowered, with the plain test that answers as the match would for
// ASCII text.
struct Pattern {
  enum class Form { Glob, Exact, Suffix };
  std::string text;
  Form form = Form::Glob;  // Exact: no wildcard; Suffix: "*" and then no wildcard
};

// The built-in names and patterns, grouped so that a name meets only those that can match it: a
// pattern that starts with a plain character matches only names that start with it, and one that
// starts with a wildcard and ends with a plain character only names that end with it.
struct Builtins {
  std::array<std::vector<Pattern>, 256> by_first;  // by the first byte
  std::array<std::vector<Pattern>, 256> by_last;   // starting with a wildcard, by the last byte
  std::vector<Pattern> others;                     // starting and ending with a wildcard
};

bool wildcard(char c) { return c == '*' || c == '?'; }

const Builtins& builtins() {
  static const Builtins table = [] {
    std::vector<Pattern> all;
    for (std::string_view n : kBuiltinNames) all.push_back(Pattern{std::string(n), Pattern::Form::Exact});
    for (std::string_view p : kBuiltinPatterns) {
      Pattern pattern{model::lower_case(p)};
      const std::string_view text = pattern.text;
      if (text.find_first_of("*?") == std::string_view::npos) {
        pattern.form = Pattern::Form::Exact;
      } else if (text.starts_with('*') && text.find_first_of("*?", 1) == std::string_view::npos) {
        pattern.form = Pattern::Form::Suffix;
      }
      all.push_back(std::move(pattern));
    }
    Builtins out;
    for (Pattern& p : all) {
      const auto first = static_cast<unsigned char>(p.text.front());
      const auto last = static_cast<unsigned char>(p.text.back());
      if (!wildcard(p.text.front())) {
        out.by_first[first].push_back(std::move(p));
      } else if (!wildcard(p.text.back())) {
        out.by_last[last].push_back(std::move(p));
      } else {
        out.others.push_back(std::move(p));
      }
    }
    return out;
  }();
  return table;
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// Whole-text match of `pattern` against `text`, one character at a time; on a mismatch the last
// "*" takes one more character. A character is a UTF-8 sequence, so "?" takes a whole one.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    const size_t len = std::min(utf8_length(static_cast<unsigned char>(text[t])), text.size() - t);
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += len;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      star_t += std::min(utf8_length(static_cast<unsigned char>(text[star_t])), text.size() - star_t);
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One built-in pattern against a name already lowered. A pattern without wildcards is an
// equality, and for ASCII text "*" before such a pattern is a suffix test; otherwise the
// character-wise match decides, which never splits a multi-byte sequence.
bool pattern_hit(const Pattern& pattern, std::string_view lower, bool ascii) {
  const std::string_view text = pattern.text;
  if (pattern.form == Pattern::Form::Exact) return lower == text;
  if (pattern.form == Pattern::Form::Suffix && ascii) return lower.ends_with(text.substr(1));
  return glob_match(text, lower);
}

// The built-in names and patterns against a name already lowered.
bool lowered_ignored(std::string_view lower, bool ascii) {
  if (lower.empty()) return false;
  const Builtins& table = builtins();
  const auto any_hit = [&](const std::vector<Pattern>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const Pattern& p) { return pattern_hit(p, lower, ascii); });
  };
  return any_hit(table.by_first[static_cast<unsigned char>(lower.front())]) ||
         any_hit(table.by_last[static_cast<unsigned char>(lower.back())]) || any_hit(table.others);
}

// `name` lowered into `buffer` when it is ASCII and fits: the Unicode lower-case of ASCII text is
// its ASCII lower-case. None for any other name, which needs the full lower-casing.
template <size_t N>
std::optional<std::string_view> ascii_lowered(std::string_view name, std::array<char, N>& buffer) {
  if (name.size() > N) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return std::nullopt;
    buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return std::string_view(buffer.data(), name.size());
}

// True when `name` is "target" or "build" in any letter case, with the markers to look for.
std::span<const std::string_view> markers_of(std::string_view name) {
  if (name.size() != 5 && name.size() != 6) return {};
  std::array<char, 6> buffer;
  const std::optional<std::string_view> ascii = ascii_lowered(name, buffer);
  const std::string lower = ascii ? std::string() : model::lower_case(name);
  const std::string_view lowered = ascii ? *ascii : std::string_view(lower);
  if (lowered == "target") return kTargetMarkers;
  if (lowered == "build") return kBuildMarkers;
  return {};
}

// The build-output layer for the folder at `rel` whose name starts at `name_start`.
template <class Markers>
bool build_output(std::string_view rel, size_t name_start, const Markers& marker_counts) {
  const std::span<const std::string_view> markers = markers_of(rel.substr(name_start));
  if (markers.empty()) return false;
  const std::string_view parent = name_start == 0 ? std::string_view() : rel.substr(0, name_start - 1);
  for (std::string_view marker : markers) {
    std::string marker_rel;
    if (!parent.empty()) {
      marker_rel.append(parent);
      marker_rel.push_back('/');
    }
    marker_rel.append(marker);
    if (marker_counts(marker_rel)) return true;
  }
  return false;
}

// The three layers for the last component of `rel`, which starts at `name_start`.
template <class Markers>
bool leaf_ignored(const IgnoreRules& rules, std::string_view rel, size_t name_start, bool is_dir,
                  const Markers& marker_counts) {
  const std::string_view name = rel.substr(name_start);
  if (name.empty()) return false;
  if (builtin_ignored_name(name)) return true;
  if (is_dir && build_output(rel, name_start, marker_counts)) return true;
  return rules.user_rules != nullptr && rules.user_rules->matched(rel, is_dir) == Match::Ignore;
}

// The disk test of build-output markers below the pair's folder.
auto disk_markers(const IgnoreRules& rules) {
  return [&rules](std::string_view marker_rel) {
    Result<std::filesystem::path> marker = model::local_path(rules.root, marker_rel);
    return marker && marker_on_disk(*marker);
  };
}

}  // namespace

bool builtin_ignored_name(std::string_view name) {
  // A scan asks this of every name, and nearly all are short ASCII: those are lowered on the
  // stack, so that no name costs an allocation.
  std::array<char, 256> buffer;
  if (const std::optional<std::string_view> lower = ascii_lowered(name, buffer)) {
    return lowered_ignored(*lower, true);
  }
  return lowered_ignored(model::lower_case(name), false);
}

std::span<const std::string_view> build_markers(std::string_view folder_name) {
  return markers_of(folder_name);
}

bool is_ignored_with(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                     const MarkerTest& marker_counts) {
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view prefix = last ? rel : rel.substr(0, slash);
    if (leaf_ignored(rules, prefix, start, last ? is_dir : true, marker_counts)) return true;
    if (last) break;
    start = slash + 1;
  }
  return false;
}

bool is_ignored(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  return is_ignored_with(rules, rel, is_dir, MarkerTest(disk_markers(rules)));
}

bool is_ignored_child(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  const size_t slash = rel.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return leaf_ignored(rules, rel, start, is_dir, disk_markers(rules));
}

IgnoreRules load_ignore_file(const std::filesystem::path& folder) {
  IgnoreRules rules;
  rules.root = folder;
  std::optional<std::string> read = read_small_file(folder / std::string(kIgnoreFileName));
  if (!read || !base::is_utf8(*read)) return rules;
  std::string text = std::move(*read);
  // Editors on other systems may start the file with a byte-order mark; it is not part of a rule.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  std::string root = base::path_to_utf8(folder);
  if (root.starts_with("./")) root.erase(0, 2);
  GitignoreBuilder builder{base::path_from_utf8(root)};
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that can't be a rule is left out; the others still count.
    (void)builder.add_line(kIgnoreFileName, line);
  }
  Result<Gitignore> built = builder.build();
  if (built) rules.user_rules = std::make_shared<const Gitignore>(std::move(*built));
  return rules;
}

}  // namespace zunt::ignore
