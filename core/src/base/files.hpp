// Whole-file reads and writes: the settings and token files, the status snapshot, the token key.
//
// Errors are the operating system's, carrying IoError, without a context of their own: callers say
// what they were doing. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::base {

// The whole content of `path`. With `follow_links` false, a symbolic link (on Windows any name
// surrogate: links and junctions) in the last component is not followed and the read fails.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, bool follow_links = true);

// Creates `path`, which must not exist yet, with `data`, flushed to disk. `mode` is the file's mode
// on Linux; on Windows the file takes the access rules of its folder (for the state folder and the
// per-user folders, this user's profile), as every file made there does.
[[nodiscard]] Status write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Replaces `path` in one step: `data` goes to a temporary file of this call's own beside it (`path`
// with "." + 16 random hexadecimal digits + ".tmp" appended, created exclusively), is flushed to
// disk and is then moved over `path`; on Linux the folder is flushed as well. So `path` is always
// whole, and of saves made at the same time the last to complete wins. When `mode` is not 0 the file
// gets exactly that mode on Linux (see `write_new_file` for Windows), else the default one. On
// failure `path` is untouched and the temporary file removed. After a save, temporary files that
// earlier saves of `path` left behind are removed (`remove_stale_temporaries`).
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0);

// How `replace_file` saves, for a file that may be lost in a crash.
struct ReplaceOptions {
  mode_t mode = 0;  // as `replace_file`'s
  // False: neither the content nor the folder is flushed to disk. `path` is still whole to every
  // reader, but a crash soon after may leave the old content, or none. For a file written often
  // and made anew at will.
  bool flush = true;
  // False: the stale temporary files of earlier saves are left for the caller to remove.
  bool remove_stale = true;
};
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view data,
                                  const ReplaceOptions& options);

// Creates `folder` for this user's eyes alone: missing parents with the default mode, the folder
// itself with mode 0700 (on Windows, access rules of its own, not inherited from above, that let in
// this user and the system, and that what is made inside inherits). A folder that exists already
// keeps its mode or rules (the user made it so); a file in its place fails with ENOTDIR.
[[nodiscard]] Status create_private_folder(const std::filesystem::path& folder);

// Removes the file `path` (a link itself, never its target); a folder is not removed.
[[nodiscard]] Status remove_file(const std::filesystem::path& path);

// How old a temporary file must be before `remove_stale_temporaries` takes it for a leftover: far
// longer than any save takes, so a save still running in another process keeps its file.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// Removes what saves of `path` left behind when they never reached their rename (the process ended
// in between): the files beside `path` named `path`'s name + "." + exactly `random_digits`
// lower-case hexadecimal digits + ".tmp", and only those that are plain files with one link, owned
// by this process's user and last written more than `kStaleTemporaryAge` ago. Nothing else in the
// folder is looked at; every error is ignored (the leftovers are only clutter).
void remove_stale_temporaries(const std::filesystem::path& path, size_t random_digits);

// An open file as the calls below take it: the descriptor on Linux, the HANDLE on Windows.
using NativeFile = std::intptr_t;

// The system calls that writing a file makes. Tests replace entries to watch their order or to make
// one fail; nothing else changes them.
struct FileCalls {
  // Writes some of `data` (write, WriteFile): the number of bytes written.
  Result<size_t> (*write)(NativeFile file, std::string_view data);
  // Flushes the file's content to disk (fsync, FlushFileBuffers); `path` names the file.
  Status (*flush)(NativeFile file, const std::filesystem::path& path);
  // Moves `from` over `to` in one step, replacing it (rename, MoveFileExW).
  Status (*rename)(const std::filesystem::path& from, const std::filesystem::path& to);
};
FileCalls& file_calls();

// Flushes a folder's entries to disk; errors are ignored (not every file system supports it).
// Windows has no such flush for a folder: the moves above are made with write-through instead,
// and this does nothing there.
void sync_folder(const std::filesystem::path& folder);

namespace detail {

// Random lower-case hexadecimal digits in a temporary file's name.
inline constexpr size_t kRandomDigits = 16;
// `digits` random lower-case hexadecimal digits.
std::string random_hex(size_t digits);
// True for `target` + "." + `digits` lower-case hexadecimal digits + ".tmp".
bool is_temporary_name(std::string_view name, std::string_view target, size_t digits);

}  // namespace detail

}  // namespace zunt::base
