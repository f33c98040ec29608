// Moving items to the Recycle Bin (the shell's file operation) or to a trash folder, on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <shellapi.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_trash.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

std::function<void(const std::filesystem::path&)> after_trash_copy;

using internal::Handle;

namespace {

// The item to move: its absolute path (extended-length), and its path as people read it.
struct Item {
  std::wstring path;
  std::wstring plain;  // without the extended-length prefix: the shell takes no other form
  std::string shown;
  std::string name;  // its name, for the trash folder (not UTF-8 parts replaced)
};

std::wstring without_prefix(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

Item item_at(const std::wstring& path) {
  Item item;
  item.path = path;
  item.plain = without_prefix(path);
  item.shown = base::lossy_utf8(base::from_wide(item.plain));
  const size_t slash = path.find_last_of(L'\\');
  item.name = base::lossy_utf8(base::from_wide(slash == std::wstring::npos ? path : path.substr(slash + 1)));
  return item;
}

// The shell's own codes for the failures of its file operation (older than Windows' error codes,
// and reused by it), with its descriptions; other values are Windows error codes.
std::string shell_failure(int code) {
  switch (code) {
    case 0x71:
      return "the source and destination files are the same file";
    case 0x72:
      return "multiple file paths were given in the source, but only one destination";
    case 0x73:
      return "rename was asked for, but the destination lies in another folder";
    case 0x74:
      return "the source is a root folder, which can't be moved or renamed";
    case 0x75:
      return "the operation was cancelled";
    case 0x76:
      return "the destination is a subtree of the source";
    case 0x78:
      return "access to the source was denied";
    case 0x79:
      return "the path of the source or the destination is too deep";
    case 0x7A:
      return "multiple file paths were given in the destination, but only one source";
    case 0x7C:
      return "the path in the source or the destination is invalid";
    case 0x7D:
      return "the source and destination have the same parent folder";
    case 0x7E:
      return "the destination is an existing file, but a folder was asked for";
    case 0x80:
      return "the destination is an existing folder, but a file was asked for";
    case 0x81:
      return "the name of the file exceeds the limit";
    case 0x82:
      return "the destination is a read-only CD-ROM";
    case 0x83:
      return "the source is a read-only CD-ROM";
    case 0x84:
      return "the destination is a read-only DVD";
    case 0x85:
      return "the source is a read-only DVD";
    case 0x86:
      return "the destination is a writable CD-ROM";
    case 0x87:
      return "the file is too large for the destination medium or file system";
    case 0x88:
      return "the source is a read-only CD-ROM";
    case 0x89:
      return "the source is a read-only DVD";
    case 0xB7:
      return "the path of the destination exceeds the limit";
    case 0x402:
      return "an unknown error occurred";
    case 0x10000:
      return "an unspecified error occurred on the destination";
    default:
      return base::windows_error(static_cast<DWORD>(code)).message();
  }
}

Status move_to_recycle_bin(const Item& item) {
  // The list of sources ends with an empty name: two NULs.
  std::wstring from = item.plain;
  from.push_back(L'\0');
  from.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  // Without a question the shell deletes outright what it can't recycle (a drive without a Recycle
  // Bin, a file larger than it takes): the warning asks first, so nothing is ever lost unasked.
  op.fFlags = FOF_ALLOWUNDO | FOF_NO_UI | FOF_WANTNUKEWARNING;
  const int code = SHFileOperationW(&op);
  if (code != 0) {
    return std::unexpected(
        Error(fmt::format("can't move {} to the Recycle Bin: {}", item.shown, shell_failure(code))));
  }
  if (op.fAnyOperationsAborted) {
    return std::unexpected(
        Error(fmt::format("can't move {} to the Recycle Bin: {}", item.shown, shell_failure(0x75))));
  }
  return {};
}

// What a file is: identity, size and time, read through one handle.
struct Version {
  std::string identity;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const Version&) const = default;
};

std::optional<Version> version_of(const std::wstring& path) {
  const Handle h = internal::open_no_follow(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h) return std::nullopt;
  Result<internal::HandleInfo> info = internal::handle_info(h.get(), "");
  std::optional<std::string> identity = internal::identity_of(h.get());
  if (!info || !info->file() || !identity) return std::nullopt;
  return Version{std::move(*identity), info->size, info->mtime};
}

// Copies the file to `target` in the trash folder and then removes the original; the original goes
// only once its copy is complete and on disk, and only when its name still holds the file that was
// copied, unchanged. `taken` when `target` exists.
Status copy_then_remove(const Item& item, const std::wstring& target, bool& taken) {
  taken = false;
  const std::optional<Version> before = version_of(item.path);
  if (!before) {
    return std::unexpected(Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", item.shown)));
  }
  if (!CopyFileExW(item.path.c_str(), target.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    const DWORD err = GetLastError();
    taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    DeleteFileW(target.c_str());
    return std::unexpected(
        base::windows_error(err, fmt::format("copying {} to the trash folder", item.shown)));
  }
  {
    const Handle copy(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!copy || !FlushFileBuffers(copy.get())) {
      const DWORD err = GetLastError();
      DeleteFileW(target.c_str());
      return std::unexpected(base::windows_error(err, "writing the copy"));
    }
  }
  if (after_trash_copy) after_trash_copy(std::filesystem::path(item.plain));
  // The name may now hold another file (a save that replaced it) or changed content (a write in
  // place): removing it would lose what the copy does not hold. The stale copy goes; the item
  // stays for a later try.
  const std::optional<Version> after = version_of(item.path);
  if (!after || *after != *before) {
    DeleteFileW(target.c_str());
    return fail(fmt::format("{} changed while it was copied to the trash folder", item.shown));
  }
  if (!DeleteFileW(item.path.c_str())) {
    return std::unexpected(base::windows_error(GetLastError(), fmt::format("removing {}", item.shown)));
  }
  return {};
}

Status move_to_trash_dir(const std::filesystem::path& trash_dir, const Item& item) {
  std::error_code ec;
  std::filesystem::create_directories(trash_dir, ec);
  if (ec) {
    return std::unexpected(io_error(
        ec.value(),
        fmt::format("creating the trash folder {}", base::lossy_utf8(base::from_wide(trash_dir.native())))));
  }
  const std::wstring folder = internal::long_path(trash_dir);
  for (uint64_t counter = 0;; ++counter) {
    const std::string name = counter == 0 ? item.name : fmt::format("{}.{}", item.name, counter);
    const std::wstring target = internal::join(folder, name);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (MoveFileExW(item.path.c_str(), target.c_str(), 0)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
    if (err != ERROR_NOT_SAME_DEVICE) {
      return std::unexpected(
          base::windows_error(err, fmt::format("moving {} to the trash folder", item.shown)));
    }
    const DWORD attributes = GetFileAttributesW(item.path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail("can't move a folder to the trash folder across volumes");
    }
    bool taken = false;
    Status copied = copy_then_remove(item, target, taken);
    if (taken) continue;
    return copied;
  }
}

Status move_item(const std::optional<std::filesystem::path>& trash_dir, const Item& item) {
  return trash_dir ? move_to_trash_dir(*trash_dir, item) : move_to_recycle_bin(item);
}

}  // namespace

Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir,
                     const std::filesystem::path& path) {
  const std::wstring absolute = internal::long_path(path);
  const Item item = item_at(absolute);
  if (item.name.empty() || item.name == "." || item.name == ".." || absolute.back() == L':' ||
      absolute.back() == L'\\') {
    return std::unexpected(Error::with(
        IoError{EINVAL},
        fmt::format("{}: not an item that can be moved", base::lossy_utf8(base::from_wide(path.native())))));
  }
  return move_item(trash_dir, item);
}

Status move_to_trash(const std::optional<std::filesystem::path>& trash_dir, const std::filesystem::path& root,
                     std::string_view rel) {
  if (!internal::usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  // Every folder on the way stays held, so the item moved is the one below the pair's folder.
  Result<internal::HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (!dir) return std::unexpected(std::move(dir.error()));
  return move_item(trash_dir, item_at(internal::join(dir->path, model::file_name(rel))));
}

}  // namespace zunt::localfs
