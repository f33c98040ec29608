// Helpers of the localfs sources on Windows: extended-length paths, file times, reparse points, and
// folders held open beneath a pair's folder so that nothing on the way can become a link while a
// path through them is used. Not used outside the module; built for Windows only.
#pragma once

#ifndef _WIN32
#error "localfs/localfs_windows.hpp is part of the Windows build only"
#endif

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/win32.hpp"
#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"

namespace zunt::localfs::internal {

using base::Handle;

// Every share mode: what this program opens never keeps others from reading, writing, renaming or
// deleting it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The reparse tag bit of name surrogates (symbolic links, junctions, mount points): the only
// reparse points that lead elsewhere. Others (cloud placeholders, deduplicated files) are ordinary.
constexpr DWORD kNameSurrogateBit = 0x20000000;
inline bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparse_tag & kNameSurrogateBit) != 0;
}

// `path` absolute and in its extended-length form ("\\?\C:\..." or "\\?\UNC\server\..."), so that
// long paths work and no component is reinterpreted; a path already in that form stays as it is.
std::wstring long_path(const std::filesystem::path& path);

// `folder` + "\" + the UTF-8 `name`.
std::wstring join(const std::wstring& folder, std::string_view name);

// UTF-8 of a name the system listed; none when it is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> name_utf8(const wchar_t* name, size_t size);

// Milliseconds since 1970 of a Windows file time (100 ns ticks since 1601); 0 before 1970.
int64_t to_ms(FILETIME time);
int64_t to_ms(LARGE_INTEGER time);
// The file time of `ms` milliseconds since 1970: 1970 itself at or below 0, the latest file time
// for what lies beyond it.
FILETIME file_time(int64_t ms);

// "w{:x}:{:x}" of the volume serial's low 32 bits and the file id's low 64 bits of the open item.
std::optional<std::string> identity_of(HANDLE item);

// What one open item is.
struct HandleInfo {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool link() const { return is_link(attributes, reparse_tag); }
  bool folder() const { return !link() && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool file() const { return !link() && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0; }
};
[[nodiscard]] Result<HandleInfo> handle_info(HANDLE item, std::string_view name);
// `info` with the identity of `item`, as `stat_item` answers.
ItemStat item_stat(HANDLE item, const HandleInfo& info);

// Opens the item at the full path `path` without following a reparse point there: `access` and
// `disposition` as CreateFileW takes them, every share mode, folders too.
Handle open_no_follow(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = 0);

// The pair's folder and the folders below it down to one of them, each held open without letting
// anyone rename or delete it, so that the path of the last one names that very folder for as long
// as this lives: no component can be swapped for a link meanwhile.
struct HeldFolder {
  std::vector<Handle> held;  // the pair's folder first
  std::wstring path;         // extended-length path of the last folder
};

// Opens the pair folder `root` (a link there is followed: the user chose that path) and the folder
// at `rel` below it, refusing a component that is a link (or any name surrogate) or not a folder;
// with `create`, missing folders are made on the way. "" holds the pair's folder alone. Errors carry
// IoError (ELOOP or ENOTDIR for a link or a file in the way).
[[nodiscard]] Result<HeldFolder> hold_folder(const std::filesystem::path& root, std::string_view rel,
                                             bool create = false);

// Holds the folder at `rel` below the held folder `base` (at `base_rel`), adding to its handles.
[[nodiscard]] Status hold_below(HeldFolder& base, std::string_view base_rel, std::string_view rel,
                                bool create);

// Opens `name` in the held folder `dir` as a regular file, never following a reparse point there:
// `access` and `disposition` as CreateFileW takes them, `flags` its attributes and flags; a link
// (ELOOP) or anything but a regular file (EINVAL) is refused. `rel` names it in errors.
[[nodiscard]] Result<Handle> open_regular(const HeldFolder& dir, const std::string& name, DWORD access,
                                          DWORD disposition, std::string_view rel, DWORD flags = 0);

// The final path of the open item (resolved, extended-length), or none.
std::optional<std::wstring> final_path(HANDLE item);

// Opens the item at `rel` (not empty) of the pair folder whose final path is `root_final` for
// reading, by its path, and then makes sure that what was opened is that very item: not a link
// itself, and reached through no link on the way (its final path is the folder's followed by the
// rel). For reads that must not wait on anything held: nothing on the way is held open.
[[nodiscard]] Result<Handle> open_verified(const std::wstring& root_final, std::string_view rel, DWORD access,
                                           DWORD flags = 0);

// The error of a look-up beneath a pair's folder that met a link or a file where a folder should be.
Error beneath_error(int err, std::string_view rel);

// Reads `in` from its current position to its end into `out`; `name` names the source in errors.
[[nodiscard]] Status copy_handle(HANDLE in, HANDLE out, std::string_view name);

// The SHA-256 of what `file` holds from its current position on, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> hash_handle(HANDLE file, std::string_view name);

}  // namespace zunt::localfs::internal
