// The walk of a scan, shared by the scans of both systems: which folder to list next, the ignore
// test of what a listing gives, and the items recorded in rel order. Not used outside the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"

namespace zunt::localfs::internal {

// Appends `dir`/`name` (or `name` alone at the top) to `out`'s rels and answers the new item, not
// yet in the list.
ScanItem append_rel(CompactScan& out, std::string_view dir, std::string_view name);

// Records the item `start` names (a scan of the whole pair folder, `start` empty, has none) and
// answers whether the scan goes on into it: only a folder that is there and not ignored has content.
bool add_start_item(const std::filesystem::path& root, std::string_view start,
                    const ignore::IgnoreRules& rules, CompactScan& out);

// Walks the folders below a start folder depth first and records their items in `out` in rel order
// (the order of `std::string_view` comparison of whole rels), so that callers need not sort them.
// The system's scan lists each folder that `next_folder` hands out and reports what it holds.
//
// Each listing is sorted on its own; its items are recorded as the walk reaches them, so that a
// folder's subtree comes right after the items that sort before "name/" ("a", "a.txt", "a/b").
// Only the names of the listings along the current path are held, never a list of every folder.
class ScanWalk {
 public:
  // A walk of what lies below the folder `start` ("" for the pair's folder), whose own entry, if
  // any, the caller records.
  ScanWalk(CompactScan& out, const ignore::IgnoreRules& rules, std::string_view start);
  ScanWalk(const ScanWalk&) = delete;
  ScanWalk& operator=(const ScanWalk&) = delete;

  // Records the items of the listings before it that sort before the next folder, and answers
  // that folder's rel, valid until the next call; none once every folder has been handed out. A
  // folder that can't be listed is simply followed by the next call.
  const std::string* next_folder();

  // What the folder being listed holds. `name` need not outlive the call.
  // True when the item `name` (a folder when `is_dir`) is ignored and is to be left out.
  bool ignored(std::string_view name, bool is_dir);
  void add_file(std::string_view name, uint64_t size, int64_t mtime);
  // A folder: recorded, and listed in its turn.
  void add_folder(std::string_view name);
  // A partial file, which is no item but is reported in `out.parts`.
  void add_part(std::string_view name);

 private:
  enum class Kind : uint8_t { File, Folder, Descend };
  struct Pending {
    size_t name_at = 0;  // in names_; a Descend's name ends in "/", which gives its place in the order
    uint32_t name_size = 0;
    Kind kind = Kind::File;
    size_t group_at = 0;   // names_'s size when its listing began
    size_t path_size = 0;  // the size of its folder's rel, a prefix of path_ while it waits
    uint64_t size = 0;
    int64_t mtime = 0;
  };

  std::string_view child_rel(std::string_view name);
  void push(Kind kind, std::string_view name, uint64_t size, int64_t mtime);
  void sort_listing();

  CompactScan& out_;
  const ignore::IgnoreRules& rules_;
  std::string path_;              // the rel of the folder being listed
  std::string scratch_;           // a child's rel
  std::string names_;             // the names of pending_, a listing's after its parent's
  std::vector<Pending> pending_;  // each listing sorted, its first item last
  size_t listing_ = 0;            // where the current listing starts in pending_
  bool started_ = false;
};

}  // namespace zunt::localfs::internal
