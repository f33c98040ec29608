// Local paths of a pair's items: the rel (components joined with "/") below the pair's folder.
//
// Pure functions of their arguments; they never touch the disk and may run on any thread. Kept
// apart from localfs.hpp, and `local_path` inline, so that the ignore rules can build marker paths
// without linking the rest of the module.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/model.hpp"

namespace zunt::localfs {

// The path of `rel` below `root`: each "/"-separated component appended as one name; the empty rel
// gives `root` itself. A rel that is not clean (an empty component, ".", "..", a control character,
// see `model::is_clean_rel`) is refused with IoError{EINVAL}, never rewritten into another path.
// On this platform "/" is the only separator, so "\" and ":" are ordinary name characters.
inline Result<std::filesystem::path> local_path(const std::filesystem::path& root, std::string_view rel) {
  if (!model::is_clean_rel(rel)) {
    return std::unexpected(
        Error::with(IoError{EINVAL}, "\"" + std::string(rel) + "\" is not a usable path inside the folder"));
  }
  std::filesystem::path out = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    out /= rel.substr(0, slash);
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
