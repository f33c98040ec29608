// A download's partial file below a pair's folder: its version mark, writing it, placing it over its
// target, and dropping it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"

namespace zunt::localfs {

int internal::flush_file(int fd, std::string_view name) {
  if (place_trace) place_trace("fsync", name);
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

using internal::Fd;

namespace {

// The extended attribute that names the version a partial file was begun for.
constexpr const char* kMarkAttr = "user.zunt-sync.etag";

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
  int raw;
  do {
    raw = ::openat(dir->get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error(errno, part));
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno, part));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL, part));
  // Only a regular file is ever replaced: a folder, a link or a device at the target stays.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(io_error(EEXIST, std::string(rel)));
  }
  // Flushed before the rename: otherwise a crash could keep the rename and lose the data behind
  // it, leaving an empty or short file where the old one was.
  if (int err = internal::flush_file(fd.get(), part); err != 0) return std::unexpected(io_error(err, part));
  if (internal::place_trace) internal::place_trace("rename", part);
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

Result<uint64_t> PartialFile::length() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(io_error(errno, rel_));
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> PartialFile::mark() const {
  char buf[512];
  const ssize_t n = ::fgetxattr(fd_.get(), kMarkAttr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

Status PartialFile::set_mark(std::string_view version) {
  if (version.empty() || version.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(io_error(EINVAL, fmt::format("{}: the version mark", rel_)));
  }
  if (::fsetxattr(fd_.get(), kMarkAttr, version.data(), version.size(), 0) != 0) {
    return std::unexpected(io_error(errno, fmt::format("{}: the version mark", rel_)));
  }
  return {};
}

void PartialFile::remove_mark() { ::fremovexattr(fd_.get(), kMarkAttr); }

Status PartialFile::truncate() {
  if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(io_error(errno, rel_));
  return {};
}

Status PartialFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno, rel_));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status PartialFile::sync() {
  int r;
  do {
    r = ::fsync(fd_.get());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(io_error(errno, rel_));
  return {};
}

Status PartialFile::close() {
  if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(io_error(errno, rel_));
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
