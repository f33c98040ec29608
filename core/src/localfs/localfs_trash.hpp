// The choice of trash folder on a file system other than the home folder's, apart so that tests
// can check it on a folder of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace zunt::localfs {

// The trash folder of user `uid` on the file system whose top folder is `topdir`: "$topdir/.Trash/$uid"
// when "$topdir/.Trash" is a real folder (not a link) with the sticky bit, else "$topdir/.Trash-$uid".
// Looks at the disk, changes nothing.
std::filesystem::path topdir_trash(const std::filesystem::path& topdir, uid_t uid);

// For tests: called with the item's path after a move to a trash folder on another file system
// has copied the item, before the original is checked and removed. Empty outside tests.
extern std::function<void(const std::filesystem::path&)> after_trash_copy;

}  // namespace zunt::localfs
