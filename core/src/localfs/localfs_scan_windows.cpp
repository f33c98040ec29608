// The scan and the look-ups of a pair's items on Windows: folder listings through FindFirstFileExW,
// each folder listed while it and every folder above it are held open, name surrogates (links,
// junctions, mount points) never reported or followed.

#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_scan.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

using internal::Handle;
using internal::HeldFolder;

namespace {

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Calls `each(data, utf8 name)` for every item of the folder at the extended-length `folder` but
// "." and "..", in the order the file system gives them; names that are not valid UTF-16 are
// passed over. `each` returns false to stop early. Fails when the folder can't be listed.
template <class F>
Status list_dir(const std::wstring& folder, F&& each) {
  const std::wstring pattern = folder + (folder.ends_with(L'\\') ? L"*" : L"\\*");
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};  // nothing at all, not even "."
    return std::unexpected(base::windows_error(err));
  }
  for (;;) {
    const std::wstring_view wide(data.cFileName);
    if (wide != L"." && wide != L"..") {
      std::optional<std::string> name = internal::name_utf8(wide.data(), wide.size());
      if (name && !each(data, *name)) return {};
    }
    if (!FindNextFileW(find.get(), &data)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return {};
      return std::unexpected(base::windows_error(err));
    }
  }
}

bool listed_link(const WIN32_FIND_DATAW& data) {
  // For a reparse point, the listing's dwReserved0 holds its tag.
  return internal::is_link(data.dwFileAttributes, data.dwReserved0);
}

model::LocalEntry entry_of(std::string rel, const internal::HandleInfo& info) {
  model::LocalEntry e;
  e.rel = std::move(rel);
  e.is_dir = info.folder();
  if (!e.is_dir) {
    e.size = info.size;
    e.mtime = info.mtime;
  }
  return e;
}

// Lists the held folder `dir` into `walk`.
Status list_into(const std::wstring& dir, internal::ScanWalk& walk) {
  return list_dir(dir, [&](const WIN32_FIND_DATAW& data, const std::string& name) {
    if (listed_link(data)) return true;  // links are not items
    const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Partial files are ignored as items, but their caller may have to clear them away.
    if (!is_dir && is_part_name(name)) walk.add_part(name);
    if (walk.ignored(name, is_dir)) return true;
    if (is_dir) {
      walk.add_folder(name);
    } else {
      walk.add_file(name, (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                    internal::to_ms(data.ftLastWriteTime));
    }
    return true;
  });
}

bool is_ancestor_or_same(std::string_view folder, std::string_view rel) {
  return folder.empty() || rel == folder ||
         (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

// Opens the item at `rel` of the pair folder `root` itself without following it, its folder held.
Result<std::pair<HeldFolder, Handle>> open_item(const std::filesystem::path& root, std::string_view rel,
                                                DWORD access) {
  Result<HeldFolder> parent = internal::hold_folder(root, model::parent_rel(rel));
  if (!parent) return std::unexpected(std::move(parent.error()));
  Handle h =
      internal::open_no_follow(internal::join(parent->path, model::file_name(rel)), access, OPEN_EXISTING);
  if (!h) return std::unexpected(base::windows_error(GetLastError(), std::string(rel)));
  return std::make_pair(std::move(*parent), std::move(h));
}

}  // namespace

Status scan_into(const std::filesystem::path& root, std::string_view start, const ignore::IgnoreRules& rules,
                 CompactScan& out) {
  if (!internal::add_start_item(root, start, rules, out)) return {};
  Result<HeldFolder> held = internal::hold_folder(root, "");
  if (!held) {
    if (start.empty()) return std::unexpected(std::move(held.error()));
    out.unreadable.emplace_back(start);
    return {};
  }
  // The folders held, from the pair's folder down to the one listed last, each with its rel: a
  // folder is listed while everything above it is held, so none can turn into a link meanwhile.
  struct Level {
    std::string rel;
    size_t handles;  // how many of `held`'s handles were held when this level was reached
    std::wstring path;
  };
  std::vector<Level> levels{{"", held->held.size(), held->path}};
  internal::ScanWalk walk(out, rules, start);
  while (const std::string* next = walk.next_folder()) {
    const std::string& dir_rel = *next;
    while (levels.size() > 1 && !is_ancestor_or_same(levels.back().rel, dir_rel)) {
      levels.pop_back();
      held->held.resize(levels.back().handles);
    }
    if (levels.back().rel != dir_rel) {
      held->path = levels.back().path;
      if (Status s = internal::hold_below(*held, levels.back().rel, dir_rel, false); !s) {
        held->held.resize(levels.back().handles);
        // Only the pair's folder itself is essential; any other folder is left for the caller
        // to treat as unknown, never as empty.
        out.unreadable.push_back(dir_rel);
        continue;
      }
      levels.push_back({dir_rel, held->held.size(), held->path});
    }
    if (Status listed = list_into(levels.back().path, walk); !listed) {
      if (dir_rel.empty()) return fail(listed.error(), base::from_wide(root.native()));
      out.unreadable.push_back(dir_rel);
    }
  }
  return {};
}

std::optional<model::LocalEntry> stat_entry(const std::filesystem::path& root, std::string_view rel,
                                            const ignore::IgnoreRules& rules) {
  if (rel.empty()) {
    Result<HeldFolder> held = internal::hold_folder(root, "");
    if (!held) return std::nullopt;
    model::LocalEntry e;
    e.is_dir = true;
    return e;
  }
  if (!model::is_clean_rel(rel)) return std::nullopt;
  Result<std::pair<HeldFolder, Handle>> item = open_item(root, rel, FILE_READ_ATTRIBUTES);
  if (!item) return std::nullopt;
  Result<internal::HandleInfo> info = internal::handle_info(item->second.get(), rel);
  if (!info || info->link()) return std::nullopt;
  if (ignore::is_ignored(rules, rel, info->folder())) return std::nullopt;
  if (!exists_exact_case(root, rel)) return std::nullopt;
  return entry_of(std::string(rel), *info);
}

bool exists_exact_case(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty()) return true;
  Result<HeldFolder> dir = internal::hold_folder(root, "");
  if (!dir) return false;
  std::string done;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty()) continue;
    // A name with a wildcard would be read as a pattern; Windows allows none in a name anyway.
    if (name.find_first_of("*?<>\"\\:") != std::string::npos) return false;
    // Asked for by its exact name, the listing answers with the name as the folder holds it.
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileExW(internal::join(dir->path, name).c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0));
    if (find.get() == INVALID_HANDLE_VALUE) return false;
    const std::wstring_view wide(data.cFileName);
    const std::optional<std::string> found = internal::name_utf8(wide.data(), wide.size());
    if (!found || *found != name) return false;
    if (rel.empty()) break;
    const std::string below = done.empty() ? name : done + "/" + name;
    if (!internal::hold_below(*dir, done, below, false)) return false;
    done = below;
  }
  return true;
}

std::optional<std::string> file_identity(const std::filesystem::path& path) {
  const std::wstring wide = internal::long_path(path);
  const Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  return internal::identity_of(h.get());
}

Result<ItemStat> stat_item(const std::filesystem::path& root, std::string_view rel) {
  if (!rel.empty() && !model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  if (rel.empty()) {
    Result<HeldFolder> held = internal::hold_folder(root, "");
    if (!held) return std::unexpected(std::move(held.error()));
    Result<internal::HandleInfo> info = internal::handle_info(held->held.front().get(), rel);
    if (!info) return std::unexpected(std::move(info.error()));
    return internal::item_stat(held->held.front().get(), *info);
  }
  Result<std::pair<HeldFolder, Handle>> item = open_item(root, rel, FILE_READ_ATTRIBUTES);
  if (!item) return std::unexpected(std::move(item.error()));
  Result<internal::HandleInfo> info = internal::handle_info(item->second.get(), rel);
  if (!info) return std::unexpected(std::move(info.error()));
  return internal::item_stat(item->second.get(), *info);
}

std::optional<std::string> file_identity(const std::filesystem::path& root, std::string_view rel) {
  Result<ItemStat> st = stat_item(root, rel);
  if (!st || (!st->is_file && !st->is_dir) || st->identity.empty()) return std::nullopt;
  return std::move(st->identity);
}

}  // namespace zunt::localfs
