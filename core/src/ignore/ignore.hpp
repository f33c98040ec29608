// Which items of a folder pair are never synced.
//
// Three layers decide, each enough on its own: built-in names and patterns (the client's own
// temporary files, metadata that systems, file servers and office programs leave in folders, tool
// folders), build-output folders ("target" or "build" beside a project file of a build tool), and
// the pair's own ".zuntignore" in gitignore syntax. Whatever lies inside an ignored folder is
// ignored too, so a scan that does not descend into ignored folders and `is_ignored` always agree.
//
// IgnoreRules is immutable once built and cheap to copy (copies share the compiled rules); it may
// be read from any number of threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zunt::ignore {

// The compiled rules of a rule file in gitignore syntax (the module's own matcher).
class Gitignore;

// A pair's rules.
struct IgnoreRules {
  std::filesystem::path root;  // the pair's local folder; build-output markers are looked up below it
  std::shared_ptr<const Gitignore> user_rules;  // the pair's ".zuntignore"; null when missing or unusable
};

// The name of the pair's own rule file, which syncs like any other file.
inline constexpr std::string_view kIgnoreFileName = ".zuntignore";

// The rules of the pair whose local folder is `folder`. Never fails: a ".zuntignore" that is
// missing, can't be read or is not valid UTF-8 gives no user rules; lines that can't be rules are
// skipped and the others still count.
IgnoreRules load_ignore_file(const std::filesystem::path& folder);

// True when one name (a single component, any letter case) is a built-in name or matches a
// built-in pattern. Touches no disk.
bool builtin_ignored_name(std::string_view name);

// True when the item at `rel` (a folder when `is_dir`) is ignored by any layer, or lies inside a
// folder that is. The empty rel (the pair's folder itself) is never ignored. Reads the metadata of
// build-output markers (with links followed) only for components named "target" or "build".
bool is_ignored(const IgnoreRules& rules, std::string_view rel, bool is_dir);

// The same answer as `is_ignored` for an item whose parent folder is known not to be ignored (as
// during a walk that never enters an ignored folder): only the last component is tested.
bool is_ignored_child(const IgnoreRules& rules, std::string_view rel, bool is_dir);

// Tells whether a build-output marker counts; handed the marker's rel (for example
// "app/package.json"). Lets a caller look markers up elsewhere than on disk, or cache them.
using MarkerTest = std::function<bool(std::string_view marker_rel)>;

// `is_ignored` with the build-output layer's marker look-up replaced by `marker_counts`; the
// built-in and user layers are unchanged and `rules.root` is not used.
bool is_ignored_with(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                     const MarkerTest& marker_counts);

// The marker files that make a folder of this name build output, in the order they are tried:
// for "target" and "build" (any letter case), else empty.
std::span<const std::string_view> build_markers(std::string_view folder_name);

// True when the file system item at `path` exists and is not a folder (links followed): the
// disk test of a build-output marker.
bool marker_on_disk(const std::filesystem::path& path);

}  // namespace zunt::ignore
