// A download's partial file below a pair's folder on Windows: its version mark, writing it, placing
// it over its target, and dropping it.
//
// The mark is a small hidden file beside the partial file rather than an alternate data stream:
// those exist on NTFS alone, and Wine makes a file of that name in the folder instead, which a scan
// would then take for the user's. The mark file names the partial file's identity as well as the
// version, so that a mark left behind (the partial file deleted by hand, or copied elsewhere with
// its folder) never marks another file.
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

using internal::Handle;
using internal::HeldFolder;
using internal::usable_rel;

namespace {

// The longest mark file read: an identity, a version and two line ends.
constexpr DWORD kMarkCap = 1024;

std::string part_name(std::string_view rel) { return fmt::format(".{}.zunt-part", model::file_name(rel)); }

// The name of the mark file of the partial file `name`.
std::string mark_name(std::string_view name) { return fmt::format(".zunt-mark-{}.etag", name); }

HANDLE handle_of(const Fd& fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())); }

// Removes the mark file of the partial file at `rel`; a missing one is no error.
void remove_mark_of(const std::filesystem::path& root, std::string_view rel) {
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (dir) DeleteFileW(internal::join(dir->path, mark_name(model::file_name(rel))).c_str());
}

}  // namespace

Result<uint64_t> PartialFile::length() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(fd_), &size))
    return std::unexpected(base::windows_error(GetLastError(), rel_));
  return static_cast<uint64_t>(size.QuadPart);
}

std::optional<std::string> PartialFile::mark() const {
  const std::optional<std::string> identity = internal::identity_of(handle_of(fd_));
  if (!identity) return std::nullopt;
  Result<HeldFolder> dir = internal::hold_folder(root_, model::parent_rel(rel_));
  if (!dir) return std::nullopt;
  const std::string name = mark_name(model::file_name(rel_));
  Result<Handle> h = internal::open_regular(*dir, name, GENERIC_READ, OPEN_EXISTING, name);
  if (!h) return std::nullopt;
  std::string text(kMarkCap, '\0');
  DWORD n = 0;
  if (!ReadFile(h->get(), text.data(), kMarkCap, &n, nullptr) || n == kMarkCap) return std::nullopt;
  text.resize(n);
  // "{identity}\n{version}\n": a mark file cut short by a crash lacks the last line end.
  const size_t first = text.find('\n');
  if (first == std::string::npos || text.substr(0, first) != *identity || !text.ends_with('\n')) {
    return std::nullopt;
  }
  std::string version = text.substr(first + 1, text.size() - first - 2);
  if (version.empty() || version.find('\n') != std::string::npos) return std::nullopt;
  return version;
}

Status PartialFile::set_mark(std::string_view version) {
  const std::string what = fmt::format("{}: the version mark", rel_);
  if (version.empty() || version.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(io_error(EINVAL, what));
  }
  const std::optional<std::string> identity = internal::identity_of(handle_of(fd_));
  if (!identity) return std::unexpected(base::windows_error(GetLastError(), what));
  Result<HeldFolder> dir = internal::hold_folder(root_, model::parent_rel(rel_));
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = mark_name(model::file_name(rel_));
  Result<Handle> h = internal::open_regular(*dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                                            name, FILE_ATTRIBUTE_HIDDEN);
  if (!h) return std::unexpected(std::move(h.error()));
  const std::string text = fmt::format("{}\n{}\n", *identity, version);
  FILE_END_OF_FILE_INFO end{};
  DWORD n = 0;
  if (!SetFileInformationByHandle(h->get(), FileEndOfFileInfo, &end, sizeof end) ||
      !WriteFile(h->get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size()) {
    return std::unexpected(base::windows_error(GetLastError(), what));
  }
  return {};
}

void PartialFile::remove_mark() { remove_mark_of(root_, rel_); }

Status PartialFile::truncate() {
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(base::windows_error(GetLastError(), rel_));
  }
  return {};
}

Status PartialFile::append(std::string_view bytes) {
  const HANDLE h = handle_of(fd_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END))
    return std::unexpected(base::windows_error(GetLastError(), rel_));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) {
      return std::unexpected(base::windows_error(GetLastError(), rel_));
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Status PartialFile::sync() {
  if (!FlushFileBuffers(handle_of(fd_))) return std::unexpected(base::windows_error(GetLastError(), rel_));
  return {};
}

Status PartialFile::close() {
  if (::_close(fd_.release()) != 0) return std::unexpected(io_error(errno, rel_));
  return {};
}

Status place_part(const std::filesystem::path& root, std::string_view rel) {
  if (!usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string part = part_name(rel);
  const std::wstring part_path = internal::join(dir->path, part);
  const std::wstring target = internal::join(dir->path, model::file_name(rel));
  {
    Result<Handle> h = open_regular(*dir, part, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, part);
    if (!h) return std::unexpected(std::move(h.error()));
    // Only a regular file is ever replaced: a folder or a link at the target stays (a reparse
    // point that is no link, such as a cloud placeholder, is an ordinary file).
    if (const Handle old = internal::open_no_follow(target, FILE_READ_ATTRIBUTES, OPEN_EXISTING)) {
      const Result<internal::HandleInfo> info = internal::handle_info(old.get(), rel);
      if (!info || !info->file()) return std::unexpected(io_error(EEXIST, std::string(rel)));
    }
    // Flushed before the rename: otherwise a crash could keep the rename and lose the data behind
    // it, leaving an empty or short file where the old one was.
    if (internal::place_trace) internal::place_trace("fsync", part);
    if (!FlushFileBuffers(h->get())) return std::unexpected(base::windows_error(GetLastError(), part));
  }
  if (internal::place_trace) internal::place_trace("rename", part);
  if (!MoveFileExW(part_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(base::windows_error(GetLastError(), std::string(rel)));
  }
  // The partial file is gone: whatever mark it had names nothing now.
  DeleteFileW(internal::join(dir->path, mark_name(part)).c_str());
  return {};
}

Status drop_part(const std::filesystem::path& root, std::string_view rel) {
  if (!usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string part = part_name(rel);
  if (!DeleteFileW(internal::join(dir->path, part).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(base::windows_error(err, part));
    }
  }
  DeleteFileW(internal::join(dir->path, mark_name(part)).c_str());
  return {};
}

}  // namespace zunt::localfs
