#include "base/files.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::base {
namespace {

namespace fs = std::filesystem;

// Sets the modification time of `path` itself (a link is not followed) to `seconds_ago`.
void age(const fs::path& path, time_t seconds_ago) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << path;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) -
                         static_cast<uint64_t>(seconds_ago) * 10'000'000;
  const FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when)) << path;
  CloseHandle(h);
#else
  const timespec when{.tv_sec = time(nullptr) - seconds_ago, .tv_nsec = 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
#endif
}

// Gives `path` itself to another user; false where that can't be done (only root can, on Linux).
bool give_away(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return geteuid() == 0 && lchown(path.c_str(), 65534, 65534) == 0;
#endif
}

// True when `folder` is for this user alone: mode 0700 on Linux; on Windows access rules of its own
// (none inherited from above) that let in only this user and the system.
bool private_to_me(const fs::path& folder) {
#ifdef _WIN32
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  bool ok = (control & SE_DACL_PROTECTED) != 0 && acl != nullptr;
  std::set<std::wstring> allowed;
  for (DWORD i = 0; ok && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ok = GetAce(acl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    wchar_t* sid = nullptr;
    if (ok && ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid)) {
      allowed.insert(sid);
      LocalFree(sid);
    }
  }
  LocalFree(descriptor);
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = 0;
  wchar_t* me = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &me);
  }
  CloseHandle(token);
  const std::set<std::wstring> expected{L"S-1-5-18", me != nullptr ? me : L"?"};
  LocalFree(me);
  return ok && allowed == expected;
#else
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
#endif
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
      {"config.json.00112233445566aa.tmp", Kind::File, 60, false},   // a save still under way
      {"config.json.ABCDEF0123456789.tmp", Kind::File, old, false},  // no other case's name in any case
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
  std::set<std::string> left_out;  // cases this system or user can't set up
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "not ours";
  for (const Case& c : cases) {
    const fs::path at = dir / c.name;
    switch (c.kind) {
      case Kind::Folder:
        fs::create_directories(at);
        break;
      case Kind::Link: {
        std::error_code refused;  // Wine, and Windows without the right to make links
        fs::create_symlink(outside / "kept", at, refused);
        if (refused) {
          left_out.insert(c.name);
          continue;
        }
        break;
      }
      case Kind::SecondLink:
        std::ofstream(at) << "{}";
        fs::create_hard_link(at, outside / "second-name");
        break;
      case Kind::File:
      case Kind::OtherUser:
        std::ofstream(at) << "{}";
        break;
    }
    if (c.kind == Kind::OtherUser && !give_away(at)) {
      fs::remove(at);
      left_out.insert(c.name);
      continue;
    }
    age(at, c.seconds_ago);
  }

  ASSERT_TRUE(replace_file(dir / "config.json", "{\"a\": 1}"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (left_out.contains(c.name)) continue;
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
  file_calls().rename = [](const fs::path&, const fs::path&) -> Status {
    return std::unexpected(io_error(EXDEV));
  };
  EXPECT_FALSE(replace_file(dir / "config.json", "{}"));
  file_calls() = calls;
  EXPECT_TRUE(fs::exists(dir / left));
}

// A save that need not survive a crash replaces the file as any save does, but never flushes it and,
// when asked, leaves earlier saves' leftovers to its caller.
TEST(FilesTest, ASaveWithoutFlushReplacesTheFileAndLeavesLeftoversWhenAsked) {
  zunt::test_support::TempDir temp{"zunt-files"};
  const fs::path dir = temp.path();
  const std::string left = "status.json.5555555555555555.tmp";
  std::ofstream(dir / left) << "{}";
  age(dir / left, 2 * kStaleTemporaryAge.count());
  std::ofstream(dir / "status.json") << "old";
  const FileCalls calls = file_calls();
  static int flushes = 0;
  flushes = 0;
  file_calls().flush = [](NativeFile, const fs::path&) -> Status {
    ++flushes;
    return {};
  };
  const Status saved =
      replace_file(dir / "status.json", "new", ReplaceOptions{.flush = false, .remove_stale = false});
  const Status flushed = replace_file(dir / "other.json", "{}");
  file_calls() = calls;
  ASSERT_TRUE(saved);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(1, flushes);  // the second save's alone
  EXPECT_EQ("new", read_file(dir / "status.json").value());
  EXPECT_TRUE(fs::exists(dir / left));
}

// The folder is made with any parents; one that exists is used as it is, and a file in its place is
// not taken for it.
TEST(FilesTest, PrivateFolderIsMadeWithItsParentsAndNeverInPlaceOfAFile) {
  zunt::test_support::TempDir temp{"zunt-files"};
  const fs::path made = temp.path() / "a" / "b" / "state";
  ASSERT_TRUE(create_private_folder(made));
  EXPECT_TRUE(fs::is_directory(made));
  ASSERT_TRUE(replace_file(made / "config.json", "{}"));
  EXPECT_TRUE(create_private_folder(made));  // again: nothing changes
  EXPECT_EQ("{}", read_file(made / "config.json").value());

  std::ofstream(temp.path() / "plain") << "x";
  Status s = create_private_folder(temp.path() / "plain");
  ASSERT_FALSE(s);
  EXPECT_EQ(ENOTDIR, s.error().find<IoError>()->code);
}

// Only the folder the call makes is for this user alone: one the user made keeps its rules.
TEST(FilesTest, PrivateFolderIsForThisUserAlone) {
  ZUNT_REAL_WINDOWS_ONLY("Wine keeps no access rules of its files");
  zunt::test_support::TempDir temp{"zunt-files"};
  ASSERT_TRUE(create_private_folder(temp.path() / "a" / "state"));
  EXPECT_TRUE(private_to_me(temp.path() / "a" / "state"));
  fs::create_directory(temp.path() / "mine");
  ASSERT_TRUE(create_private_folder(temp.path() / "mine"));
  EXPECT_FALSE(private_to_me(temp.path() / "mine"));
}

}  // namespace
}  // namespace zunt::base
