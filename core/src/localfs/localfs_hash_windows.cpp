// Content hashes of files on Windows: opened without following a reparse point, letting others
// read, write and delete them meanwhile, and read through one 1 MiB buffer.
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <io.h>

#include <cerrno>
#include <memory>

#include "base/sha256.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

using internal::Handle;

namespace {

constexpr DWORD kHashBuffer = DWORD{1} << 20;

Error not_regular(std::string_view name) {
  return Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", name));
}

}  // namespace

namespace internal {

// Reads from the handle's current position and leaves the handle open. A file of 2.5 MiB normally
// takes four reads: 1 MiB, 1 MiB, 0.5 MiB, then 0 bytes, which ends the loop.
Result<std::string> hash_handle(HANDLE file, std::string_view name) {
  base::Sha256 sha;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBuffer]);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf.get(), kHashBuffer, &n, nullptr)) {
      return std::unexpected(base::windows_error(GetLastError(), std::string(name)));
    }
    // A successful read of zero bytes is the end of the file; a read shorter than the buffer is
    // hashed and the loop goes on.
    if (n == 0) break;
    sha.update(buf.get(), n);
  }
  return sha.finish();
}

}  // namespace internal

Result<std::string> hash_file(const std::filesystem::path& path) {
  const std::string name = base::from_wide(path.native());
  Handle h = internal::open_no_follow(internal::long_path(path), GENERIC_READ, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return std::unexpected(base::windows_error(GetLastError(), name));
  // The type comes from the open handle, so it describes the very file that is read below, even if
  // the path is renamed meanwhile.
  Result<internal::HandleInfo> info = internal::handle_info(h.get(), name);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->file()) return std::unexpected(not_regular(name));
  return internal::hash_handle(h.get(), name);
}

Result<std::string> hash_file(const RootDir& root, std::string_view rel) {
  if (!internal::usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  // The C runtime descriptor still owns the handle taken from it, so it must not be closed here.
  // The root's path is asked for again on each call, not kept from when the root was opened.
  const std::optional<std::wstring> root_final =
      internal::final_path(reinterpret_cast<HANDLE>(::_get_osfhandle(root.fd())));
  if (!root_final) return std::unexpected(base::windows_error(GetLastError(), "the pair's folder"));
  Result<Handle> h = internal::open_verified(*root_final, rel, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return std::unexpected(std::move(h.error()));
  Result<internal::HandleInfo> info = internal::handle_info(h->get(), rel);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->file()) return std::unexpected(not_regular(rel));
  return internal::hash_handle(h->get(), rel);
}

// Opens the root for this one call and drops it on return. To hash many files below one root, open
// a RootDir once and pass it to the overload above.
Result<std::string> hash_file(const std::filesystem::path& root, std::string_view rel) {
  Result<RootDir> dir = RootDir::open(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return hash_file(*dir, rel);
}

}  // namespace zunt::localfs
