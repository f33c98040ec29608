// Whole-file reads and writes: the settings and token files, the status snapshot, the token key.
//
// Errors are the operating system's, carrying IoError, without a context of their own: callers say
// what they were doing. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::base {

// The whole content of `path`; `extra_flags` are added to the open flags (for example O_NOFOLLOW).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, int extra_flags = 0);

// Creates `path`, which must not exist yet, with `data`, flushed to disk.
[[nodiscard]] Status write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Replaces `path` in one step: `data` goes to a temporary file of this call's own beside it (`path`
// with "." + 16 random hexadecimal digits + ".tmp" appended, created exclusively), is flushed to
// disk and is then renamed over `path`; the folder is flushed as well. So `path` is always whole,
// and of saves made at the same time the last to complete wins. When `mode` is not 0 the file gets
// exactly that mode, else the default one. On failure `path` is untouched and the temporary file
// removed. After a save, temporary files that earlier saves of `path` left behind are removed
// (`remove_stale_temporaries`).
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0);

// Creates `folder` for this user's eyes alone: missing parents with the default mode, the folder
// itself with mode 0700. A folder that exists already keeps its mode (the user made it so); a file
// in its place fails with ENOTDIR.
[[nodiscard]] Status create_private_folder(const std::filesystem::path& folder);

// How old a temporary file must be before `remove_stale_temporaries` takes it for a leftover: far
// longer than any save takes, so a save still running in another process keeps its file.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// Removes what saves of `path` left behind when they never reached their rename (the process ended
// in between): the files beside `path` named `path`'s name + "." + exactly `random_digits`
// lower-case hexadecimal digits + ".tmp", and only those that are plain files with one link, owned
// by this process's user and last written more than `kStaleTemporaryAge` ago. Nothing else in the
// folder is looked at; every error is ignored (the leftovers are only clutter).
void remove_stale_temporaries(const std::filesystem::path& path, size_t random_digits);

// The system calls that writing a file makes. Tests replace entries to watch their order or to make
// one fail; nothing else changes them.
struct FileCalls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FileCalls& file_calls();

// Flushes a folder's entries to disk; errors are ignored (not every file system supports it).
void sync_folder(const std::filesystem::path& folder);

}  // namespace zunt::base
