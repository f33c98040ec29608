/*
 * Turns folder listings into one flat list of items in rel order without sorting the whole. The
 * caller alternates: `next_folder` names a folder, then `ignored`, `add_file`, `add_folder` and
 * `add_part` deal with its content before the next call. Files and folders wait on the stack
 * `pending_`, their names in `names_`; `next_folder` sorts the newest listing, records items off
 * the top and stops at the first folder to descend into.
 */
#include "localfs/localfs_scan.hpp"

#include <algorithm>

#include "base/pages.hpp"

namespace zunt::localfs::internal {

ScanItem append_rel(CompactScan& out, std::string_view dir, std::string_view name) {
  ScanItem item;
  // An offset, which stays right when `rels` grows and moves.
  item.rel_at = out.rels.size();
  if (!dir.empty()) {
    out.rels.append(dir);
    out.rels.push_back('/');
  }
  out.rels.append(name);
  item.rel_size = static_cast<uint32_t>(out.rels.size() - item.rel_at);
  return item;
}

// A start that is a file is recorded but answers false, as it has nothing to list.
bool add_start_item(const std::filesystem::path& root, std::string_view start,
                    const ignore::IgnoreRules& rules, CompactScan& out) {
  if (start.empty()) return true;
  std::optional<model::LocalEntry> first = stat_entry(root, start, rules);
  if (!first) return false;
  ScanItem item = append_rel(out, "", first->rel);
  item.is_dir = first->is_dir;
  item.size = first->size;
  item.mtime = first->mtime;
  out.items.push_back(item);
  return item.is_dir;
}

ScanWalk::ScanWalk(CompactScan& out, const ignore::IgnoreRules& rules, std::string_view start)
    : out_(out), rules_(rules), path_(start) {}

const std::string* ScanWalk::next_folder() {
  if (!started_) {
    started_ = true;
    return &path_;
  }
  sort_listing();
  while (!pending_.empty()) {
    const Pending next = pending_.back();
    pending_.pop_back();
    // Coming back from a deeper folder cuts the path to this entry's folder: "x/y" becomes "" for
    // a top entry, whose `path_size` is 0.
    path_.resize(next.path_size);
    std::string_view name(names_.data() + next.name_at, next.name_size);
    if (next.kind == Kind::Descend) {
      name.remove_suffix(1);
      if (!path_.empty()) path_.push_back('/');
      path_.append(name);
    } else {
      base::room_for(out_.rels, path_.size() + 1 + name.size());
      base::room_for(out_.items, 1);
      ScanItem item = append_rel(out_, path_, name);
      item.is_dir = next.kind == Kind::Folder;
      item.size = next.size;
      item.mtime = next.mtime;
      out_.items.push_back(item);
    }
    // The last of its listing: the names of that listing are no longer needed.
    if (pending_.empty() || pending_.back().group_at != next.group_at) names_.resize(next.group_at);
    if (next.kind == Kind::Descend) {
      // What the caller reports next starts here, above the siblings still waiting.
      listing_ = pending_.size();
      return &path_;
    }
  }
  return nullptr;
}

// The view points into `scratch_`, so the next call overwrites it.
std::string_view ScanWalk::child_rel(std::string_view name) {
  scratch_.assign(path_);
  if (!scratch_.empty()) scratch_.push_back('/');
  scratch_.append(name);
  return scratch_;
}

bool ScanWalk::ignored(std::string_view name, bool is_dir) {
  return ignore::is_ignored_child(rules_, child_rel(name), is_dir);
}

void ScanWalk::add_file(std::string_view name, uint64_t size, int64_t mtime) {
  push(Kind::File, name, size, mtime);
}

// Two entries, because siblings may sort between a folder and its content. Beside a file "a0",
// folder "a" gives "a", "a/", "a0": its content is recorded before "a0".
void ScanWalk::add_folder(std::string_view name) {
  push(Kind::Folder, name, 0, 0);
  push(Kind::Descend, name, 0, 0);
}

void ScanWalk::add_part(std::string_view name) { out_.parts.emplace_back(child_rel(name)); }

void ScanWalk::push(Kind kind, std::string_view name, uint64_t size, int64_t mtime) {
  Pending p;
  p.name_at = names_.size();
  p.kind = kind;
  // The first entry of a listing notes where its names begin and later ones copy that, so the last
  // one popped can cut `names_` back.
  p.group_at = listing_ == pending_.size() ? names_.size() : pending_[listing_].group_at;
  p.path_size = path_.size();
  p.size = size;
  p.mtime = mtime;
  names_.append(name);
  if (kind == Kind::Descend) names_.push_back('/');
  p.name_size = static_cast<uint32_t>(names_.size() - p.name_at);
  pending_.push_back(p);
}

void ScanWalk::sort_listing() {
  const auto name_of = [this](const Pending& p) {
    return std::string_view(names_.data() + p.name_at, p.name_size);
  };
  // Descending, so that the first in rel order is taken first from the back.
  if (listing_ < pending_.size()) {
    // Entries before `listing_` belong to parent listings, already sorted.
    std::sort(pending_.begin() + static_cast<std::ptrdiff_t>(listing_), pending_.end(),
              [&](const Pending& a, const Pending& b) { return name_of(b) < name_of(a); });
  }
  listing_ = pending_.size();
}

}  // namespace zunt::localfs::internal
