// Placing a download's partial file over its target, and dropping it, below a pair's folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs {

using internal::Fd;

namespace {

std::string part_name(std::string_view rel) { return fmt::format(".{}.zunt-part", model::file_name(rel)); }

// The folder that holds `rel`, opened below the pair's folder without passing through a link.
Result<Fd> parent_dir(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty() || !model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  return internal::open_dir_beneath(root_fd->get(), model::parent_rel(rel), O_PATH);
}

}  // namespace

Status place_part(const std::filesystem::path& root, std::string_view rel) {
  Result<Fd> dir = parent_dir(root, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = model::file_name(rel);
  const std::string part = part_name(rel);
  struct stat st {};
  if (::fstatat(dir->get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_error(errno, part));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL, part));
  // Only a regular file is ever replaced: a folder, a link or a device at the target stays.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(io_error(EEXIST, std::string(rel)));
  }
  if (::renameat(dir->get(), part.c_str(), dir->get(), name.c_str()) != 0) {
    return std::unexpected(io_error(errno, std::string(rel)));
  }
  return {};
}

Status drop_part(const std::filesystem::path& root, std::string_view rel) {
  Result<Fd> dir = parent_dir(root, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string part = part_name(rel);
  if (::unlinkat(dir->get(), part.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(errno, part));
  }
  return {};
}

Status make_folders(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty()) return {};
  if (!model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<Fd> root_fd = internal::open_root(root, O_PATH);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  Result<Fd> dir = internal::make_dirs_beneath(root_fd->get(), rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return {};
}

}  // namespace zunt::localfs
