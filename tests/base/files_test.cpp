#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zunt::base {
namespace {

namespace fs = std::filesystem;

// Sets the modification time of `path` itself (a link is not followed) to `seconds_ago`.
void age(const fs::path& path, time_t seconds_ago) {
  const timespec when{.tv_sec = time(nullptr) - seconds_ago, .tv_nsec = 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// A save that ends well takes away what saves of the same file left when they were cut off before
// their rename, and nothing else: not another file's, not a name of another shape, not a save that
// may still be running, not a link, folder or shared file, not another user's.
TEST(FilesTest, ASaveRemovesOnlyTheStaleTemporaryFilesOfEarlierSavesOfTheSameFile) {
  zunt::test_support::TempDir temp{"zunt-files"};
  const fs::path dir = temp.path();
  const time_t old = kStaleTemporaryAge.count() + 60;
  enum class Kind { File, Folder, Link, SecondLink, OtherUser };
  struct Case {
    std::string name;
    Kind kind;
    time_t seconds_ago;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"config.json.0123456789abcdef.tmp", Kind::File, old, true},
      {"config.json.fedcba9876543210.tmp", Kind::File, old * 100, true},
      {"config.json.00112233445566aa.tmp", Kind::File, 60, false},  // a save still under way
      {"config.json.0123456789ABCDEF.tmp", Kind::File, old, false},
      {"config.json.0123456789abcde.tmp", Kind::File, old, false},
      {"config.json.0123456789abcdef0.tmp", Kind::File, old, false},
      {"config.json.0123456789abcdeg.tmp", Kind::File, old, false},
      {"config.json.0123456789abcdef.tmp~", Kind::File, old, false},
      {"config.json.tmp", Kind::File, old, false},
      {"xconfig.json.0123456789abcdef.tmp", Kind::File, old, false},
      {"token.0123456789abcdef.tmp", Kind::File, old, false},
      {"config.json.1111111111111111.tmp", Kind::Folder, old, false},
      {"config.json.2222222222222222.tmp", Kind::Link, old, false},
      {"config.json.3333333333333333.tmp", Kind::SecondLink, old, false},
      {"config.json.4444444444444444.tmp", Kind::OtherUser, old, false},
  };
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "not ours";
  for (const Case& c : cases) {
    const fs::path at = dir / c.name;
    switch (c.kind) {
      case Kind::Folder:
        fs::create_directories(at);
        break;
      case Kind::Link:
        fs::create_symlink(outside / "kept", at);
        break;
      case Kind::SecondLink:
        std::ofstream(at) << "{}";
        fs::create_hard_link(at, outside / "second-name");
        break;
      case Kind::File:
      case Kind::OtherUser:
        std::ofstream(at) << "{}";
        break;
    }
    if (c.kind == Kind::OtherUser && (geteuid() != 0 || lchown(at.c_str(), 65534, 65534) != 0)) {
      fs::remove(at);  // only root can give a file away; the case is left out
      continue;
    }
    age(at, c.seconds_ago);
  }

  ASSERT_TRUE(replace_file(dir / "config.json", "{\"a\": 1}"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::OtherUser && geteuid() != 0) continue;
    EXPECT_EQ(!c.removed, fs::exists(fs::symlink_status(dir / c.name)));
  }
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_TRUE(fs::exists(outside / "second-name"));
  Result<std::string> saved = read_file(dir / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ("{\"a\": 1}", *saved);

  // A failed save removes nothing but its own temporary file.
  const std::string left = "config.json.5555555555555555.tmp";
  std::ofstream(dir / left) << "{}";
  age(dir / left, old);
  const FileCalls calls = file_calls();
  file_calls().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  EXPECT_FALSE(replace_file(dir / "config.json", "{}"));
  file_calls() = calls;
  EXPECT_TRUE(fs::exists(dir / left));
}

}  // namespace
}  // namespace zunt::base
