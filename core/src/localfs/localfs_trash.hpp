// The choice of trash folder on a file system other than the home folder's (POSIX systems), apart
// so that tests can check it on a folder of their own, and the test seam of a copying trash move.
#pragma once

#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace zunt::localfs {

#ifndef _WIN32
// The trash folder of user `uid` on the file system whose top folder is `topdir`: "$topdir/.Trash/$uid"
// when "$topdir/.Trash" is a real folder (not a link) with the sticky bit, else "$topdir/.Trash-$uid".
// Looks at the disk, changes nothing.
std::filesystem::path topdir_trash(const std::filesystem::path& topdir, uid_t uid);
#endif

// For tests: called with the item's path after a move to a trash folder on another file system
// has copied the item, before the original is checked and removed. Empty outside tests.
extern std::function<void(const std::filesystem::path&)> after_trash_copy;

}  // namespace zunt::localfs
