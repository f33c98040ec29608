#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/utf8.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"
#include "localfs/localfs_scan.hpp"

namespace zunt::localfs {

using internal::Fd;

namespace {

constexpr size_t kListBuffer = 64 * 1024;

// Calls `each(name, d_type)` for every item of the open folder `dir` but "." and "..", in the
// order the file system gives them. `each` returns false to stop early. Fails on a read error.
template <class F>
Status list_dir(int dir, std::vector<char>& buffer, F&& each) {
  buffer.resize(kListBuffer);
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + off);
      off += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (!each(name, d->d_type)) return {};
    }
  }
}

model::LocalEntry file_entry(std::string rel, const struct stat& st) {
  model::LocalEntry e;
  e.rel = std::move(rel);
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime = internal::to_ms(st.st_mtim);
  return e;
}

model::LocalEntry dir_entry(std::string rel) {
  model::LocalEntry e;
  e.rel = std::move(rel);
  e.is_dir = true;
  return e;
}

// Lists the open folder `dir` into `walk`. An error when the listing failed or an item could not
// be looked up: the content is incomplete.
Status list_into(int dir, std::vector<char>& buffer, internal::ScanWalk& walk) {
  int lookup_error = 0;
  // `name` points into the listing buffer and is NUL-terminated there.
  const auto look_up = [&](std::string_view name, struct stat& st) {
    if (::fstatat(dir, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT && lookup_error == 0) lookup_error = errno;  // ENOENT: removed since listed
    return false;
  };
  Status listed = list_dir(dir, buffer, [&](std::string_view name, unsigned char type) {
    // Names that are not UTF-8 can't be synced: they have no rel.
    if (!base::is_utf8(name)) return true;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (!look_up(name, st)) return true;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) return true;  // links and special files are not items
    // Partial files are ignored as items, but their caller may have to clear them away.
    if (type == DT_REG && is_part_name(name)) walk.add_part(name);
    if (walk.ignored(name, type == DT_DIR)) return true;
    if (type == DT_DIR) {
      walk.add_folder(name);
      return true;
    }
    if (!have_stat && !look_up(name, st)) return true;
    if (!S_ISREG(st.st_mode)) return true;  // replaced by something else since it was listed
    walk.add_file(name, static_cast<uint64_t>(st.st_size), internal::to_ms(st.st_mtim));
    return true;
  });
  if (!listed) return listed;
  if (lookup_error != 0) return std::unexpected(io_error(lookup_error));
  return {};
}

}  // namespace

Status scan_into(const std::filesystem::path& root, std::string_view start, const ignore::IgnoreRules& rules,
                 CompactScan& out) {
  if (!internal::add_start_item(root, start, rules, out)) return {};
  Result<Fd> root_fd = internal::open_root(root, O_RDONLY);
  if (!root_fd) {
    if (start.empty()) return std::unexpected(std::move(root_fd.error()));
    out.unreadable.emplace_back(start);
    return {};
  }

  std::vector<char> buffer;
  internal::ScanWalk walk(out, rules, start);
  while (const std::string* dir_rel = walk.next_folder()) {
    Fd opened;
    if (!dir_rel->empty()) {
      Result<Fd> dir = internal::open_dir_beneath(root_fd->get(), *dir_rel, O_RDONLY);
      if (!dir) {
        // Only the pair's folder itself is essential; any other folder is left for the caller
        // to treat as unknown, never as empty.
        out.unreadable.push_back(*dir_rel);
        continue;
      }
      opened = std::move(*dir);
    }
    const Status listed = list_into(dir_rel->empty() ? root_fd->get() : opened.get(), buffer, walk);
    if (!listed) {
      if (dir_rel->empty()) return fail(listed.error(), root.string());
      out.unreadable.push_back(*dir_rel);
    }
  }
  return {};
}

std::optional<model::LocalEntry> stat_entry(const std::filesystem::path& root, std::string_view rel,
                                            const ignore::IgnoreRules& rules) {
  struct stat st {};
  if (rel.empty()) {
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return dir_entry(std::string());
  }
  // A rel with "." or ".." or empty components names no item of its own.
  if (!model::is_clean_rel(rel)) return std::nullopt;
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::nullopt;
  Result<Fd> parent = internal::open_dir_beneath(root_fd->get(), model::parent_rel(rel), O_PATH);
  if (!parent) return std::nullopt;
  const std::string name = model::file_name(rel);
  if (name.empty() || ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) return std::nullopt;
  if (ignore::is_ignored(rules, rel, is_dir)) return std::nullopt;
  if (!exists_exact_case(root, rel)) return std::nullopt;
  return is_dir ? dir_entry(std::string(rel)) : file_entry(std::string(rel), st);
}

bool exists_exact_case(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty()) return true;
  Result<Fd> dir = internal::open_root(root, O_RDONLY);
  if (!dir) return false;
  std::vector<char> buffer;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty()) continue;
    // A look-up by name is cheap and settles a missing item; only a hit needs the listing, since
    // a folder that ignores letter case answers to other spellings too.
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bool found = false;
    const Status listed = list_dir(dir->get(), buffer, [&](std::string_view item, unsigned char) {
      found = item == name;
      return !found;
    });
    if (!listed || !found) return false;
    if (rel.empty()) break;
    int fd;
    do {
      fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    *dir = Fd(fd);
  }
  return true;
}

namespace internal {

bool any_exists_in(const std::filesystem::path& root, std::string_view folder_rel,
                   const std::vector<std::string>& names) {
  Result<Fd> root_fd = open_root(root, O_PATH);
  if (!root_fd) return false;
  Result<Fd> folder = open_dir_beneath(root_fd->get(), folder_rel, O_PATH);
  if (!folder) return false;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

bool locked_by_another(const std::filesystem::path&, std::string_view) { return false; }

}  // namespace internal

std::optional<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity_of(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Result<ItemStat> stat_item(const std::filesystem::path& root, std::string_view rel) {
  if (!rel.empty() && !model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  struct stat st {};
  if (rel.empty()) {
    if (::fstat(root_fd->get(), &st) != 0) return std::unexpected(io_error(errno, root.string()));
  } else {
    Result<Fd> parent = internal::open_dir_beneath(root_fd->get(), model::parent_rel(rel), O_PATH);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (::fstatat(parent->get(), model::file_name(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(io_error(errno, std::string(rel)));
  }
  return internal::item_stat(st);
}

std::optional<std::string> file_identity(const std::filesystem::path& root, std::string_view rel) {
  Result<ItemStat> st = stat_item(root, rel);
  if (!st || (!st->is_file && !st->is_dir)) return std::nullopt;
  return std::move(st->identity);
}

std::string file_identity_of(uint64_t device, uint64_t inode) {
  return fmt::format("i{:x}:{:x}", device, inode);
}

namespace internal {

ItemStat item_stat(const struct stat& st) {
  ItemStat out;
  out.is_file = S_ISREG(st.st_mode);
  out.is_dir = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = to_ms(st.st_mtim);
  out.identity = file_identity_of(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return out;
}

}  // namespace internal

int64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return internal::to_ms(t);
}

}  // namespace zunt::localfs
