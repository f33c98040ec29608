// Helpers of the localfs sources on POSIX systems: owned descriptors, opening folders below a pair's
// folder without passing through links, and copy and hash helpers. Not used outside the module.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs::internal {

using Fd = zunt::localfs::Fd;

// Opens the pair's folder itself (a link there is followed: the user chose that path).
// `flags` is O_RDONLY to list it or O_PATH to use it as an anchor.
[[nodiscard]] Result<Fd> open_root(const std::filesystem::path& root, int flags);

// Opens the folder at `rel` below the folder `root_fd`, failing when any component is a link or
// not a folder, or when the rel would leave the folder ("" opens the folder itself again).
// `flags` is O_RDONLY or O_PATH; errors carry the errno (ELOOP or ENOTDIR for a link in the way).
[[nodiscard]] Result<Fd> open_dir_beneath(int root_fd, std::string_view rel, int flags);

// Like open_dir_beneath with O_PATH, creating every missing folder of `rel` on the way.
[[nodiscard]] Result<Fd> make_dirs_beneath(int root_fd, std::string_view rel);

// Opens the item at `rel` (not empty) below the folder `root_fd` with `flags` (O_RDONLY, possibly
// with O_NONBLOCK; nothing is created), failing when any component, the item itself included, is
// a link, or when the rel would leave the folder. Errors carry the errno (ELOOP for a link).
[[nodiscard]] Result<Fd> open_beneath(int root_fd, std::string_view rel, int flags);

// The error of a look-up beneath a pair's folder that met a link or a file where a folder should be.
Error beneath_error(int err, std::string_view rel);

// Flushes the data and metadata of the open file `fd`, named `name`, to disk (telling
// `place_trace`); 0 or the errno.
int flush_file(int fd, std::string_view name);

// Renames without ever replacing what is at the target, retrying an interrupted call; 0 or the errno.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Milliseconds since 1970 of a file time; 0 before 1970.
inline int64_t to_ms(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What `stat_item` answers for an item's metadata.
ItemStat item_stat(const struct stat& st);

// Copies everything from `in` (at its current offset) to `out`. Retries interrupted calls.
[[nodiscard]] Status copy_data(int in, int out);

// The SHA-256 of what `fd` holds from its current offset on, as 64 lower-case hex digits; `path`
// names the file in errors.
[[nodiscard]] Result<std::string> hash_fd(int fd, const std::filesystem::path& path);

}  // namespace zunt::localfs::internal
