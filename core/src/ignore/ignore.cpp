#include "ignore/ignore.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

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

// A built-in pattern, lowered, with the plain test that answers as the match would for ASCII text.
struct Pattern {
  enum class Form { Glob, Exact, Suffix };
  std::string text;
  Form form = Form::Glob;  // Exact: no wildcard; Suffix: "*" and then no wildcard
};

const std::vector<Pattern>& lowered_patterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> out;
    for (std::string_view p : kBuiltinPatterns) out.push_back(Pattern{model::lower_case(p)});
    for (Pattern& p : out) {
      const std::string_view text = p.text;
      if (text.find_first_of("*?") == std::string_view::npos) {
        p.form = Pattern::Form::Exact;
      } else if (text.starts_with('*') && text.find_first_of("*?", 1) == std::string_view::npos) {
        p.form = Pattern::Form::Suffix;
      }
    }
    return out;
  }();
  return patterns;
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

// The built-in names and patterns against a name already lowered. A pattern without wildcards is
// an equality, and for ASCII text "*" before such a pattern is a suffix test; otherwise the
// character-wise match decides, which never splits a multi-byte sequence.
bool lowered_ignored(std::string_view lower, bool ascii) {
  for (std::string_view n : kBuiltinNames) {
    if (lower == n) return true;
  }
  for (const Pattern& pattern : lowered_patterns()) {
    const std::string_view text = pattern.text;
    bool hit = false;
    if (pattern.form == Pattern::Form::Exact) {
      hit = lower == text;
    } else if (pattern.form == Pattern::Form::Suffix && ascii) {
      hit = lower.ends_with(text.substr(1));
    } else {
      hit = glob_match(text, lower);
    }
    if (hit) return true;
  }
  return false;
}

// True when `name` is "target" or "build" in any letter case, with the markers to look for.
std::span<const std::string_view> markers_of(std::string_view name) {
  if (name.size() != 5 && name.size() != 6) return {};
  const std::string lower = model::lower_case(name);
  if (lower == "target") return kTargetMarkers;
  if (lower == "build") return kBuildMarkers;
  return {};
}

// The build-output layer for the folder at `rel` whose name starts at `name_start`.
bool build_output(std::string_view rel, size_t name_start, const MarkerTest& marker_counts) {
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
bool leaf_ignored(const IgnoreRules& rules, std::string_view rel, size_t name_start, bool is_dir,
                  const MarkerTest& marker_counts) {
  const std::string_view name = rel.substr(name_start);
  if (name.empty()) return false;
  if (builtin_ignored_name(name)) return true;
  if (is_dir && build_output(rel, name_start, marker_counts)) return true;
  return rules.user_rules != nullptr && rules.user_rules->matched(rel, is_dir) == Match::Ignore;
}

MarkerTest disk_markers(const IgnoreRules& rules) {
  return [&rules](std::string_view marker_rel) {
    Result<std::filesystem::path> marker = model::local_path(rules.root, marker_rel);
    return marker && marker_on_disk(*marker);
  };
}

}  // namespace

bool builtin_ignored_name(std::string_view name) {
  // A scan asks this of every name, and nearly all are short ASCII: those are lowered into a buffer
  // here (the Unicode lower-case of ASCII text is its ASCII lower-case), so that no name costs an
  // allocation; any other name goes through the full lower-casing.
  char buffer[256];
  if (name.size() <= sizeof buffer) {
    bool ascii = true;
    for (size_t i = 0; i < name.size() && ascii; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      ascii = c < 0x80;
      buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (ascii) return lowered_ignored(std::string_view(buffer, name.size()), true);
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
  return is_ignored_with(rules, rel, is_dir, disk_markers(rules));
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

  std::string root = folder.string();
  if (root.starts_with("./")) root.erase(0, 2);
  GitignoreBuilder builder{std::filesystem::path(root)};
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
