/*
 * Hashes the content of one regular file with SHA-256, named either by a full path or by a path
 * relative to an opened root folder. Both routes open without following links, check the type on
 * the open descriptor and pass it to one shared read loop. The overload taking a root path opens
 * that root for a single call and then uses the relative route.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/sha256.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_posix.hpp"

namespace zunt::localfs {

namespace {

constexpr size_t kHashBuffer = size_t{1} << 20;

Error not_regular(const std::filesystem::path& path) {
  return Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", path.string()));
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; it changes nothing for a regular file.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // With O_NOFOLLOW, ELOOP is what open gives when the last component is a link, so a link gets
    // the same EINVAL error as a folder or a FIFO.
    if (errno == ELOOP) return std::unexpected(not_regular(path));
    return std::unexpected(io_error(errno, path.string()));
  }
  const internal::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno, path.string()));
  // Tested on the descriptor, not the path, so a rename after the open cannot swap in another file
  // between check and read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return internal::hash_fd(fd.get(), path);
}

Result<RootDir> RootDir::open(const std::filesystem::path& root) {
  // O_PATH is enough for a folder that only serves as the starting point of lookups, and needs no
  // read permission on it.
  Result<internal::Fd> fd = internal::open_root(root, O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return RootDir(std::make_shared<const internal::Fd>(std::move(*fd)));
}

Result<std::string> hash_file(const RootDir& root, std::string_view rel) {
  // An empty rel would name the root itself, which is a folder.
  if (rel.empty() || !model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  // O_NONBLOCK keeps the open from waiting on a FIFO; it changes nothing for a regular file.
  Result<internal::Fd> fd = internal::open_beneath(root.fd(), rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno, std::string(rel)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(std::string(rel)));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return internal::hash_fd(fd->get(), std::string(rel));
}

Result<std::string> hash_file(const std::filesystem::path& root, std::string_view rel) {
  Result<RootDir> dir = RootDir::open(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return hash_file(*dir, rel);
}

namespace internal {

// Reads from the descriptor's current offset to the end without rewinding, and leaves closing it
// to the caller.
Result<std::string> hash_fd(int fd, const std::filesystem::path& path) {
  base::Sha256 digest;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBuffer]);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno, path.string()));
    if (n == 0) break;
    digest.update(buf.get(), static_cast<size_t>(n));
  }
  return digest.finish();
}

}  // namespace internal

}  // namespace zunt::localfs
