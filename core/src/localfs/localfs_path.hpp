// Local paths of a pair's items: the rel (components joined with "/") below the pair's folder.
//
// Pure functions of their arguments; they never touch the disk and may run on any thread. Kept
// apart from localfs.hpp, and `local_path` inline, so that the ignore rules can build marker paths
// without linking the rest of the module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zunt::localfs {

// The path of `rel` below `root`: each "/"-separated segment appended as one name. Empty segments
// and the segments "." and ".." are skipped, so the result always lies inside `root`; the empty rel
// gives `root` itself. On this platform "/" is the only separator, so "\" and ":" are ordinary
// name characters.
inline std::filesystem::path local_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view segment = rel.substr(0, slash);
    if (!segment.empty() && segment != "." && segment != "..") out /= segment;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// The rel of `path` below `root`, compared component by component and letter case included
// ("/Sync" does not hold "/Syncer/a"); `path` equal to `root` gives the empty rel. None when `path`
// does not lie under `root`, or when a remaining component is not valid UTF-8 or is "." or "..".
std::optional<std::string> rel_under_root(const std::filesystem::path& root,
                                          const std::filesystem::path& path);

}  // namespace zunt::localfs
