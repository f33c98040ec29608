// The Windows side of localfs on real folders: the scan and its times, identities, the operations
// beneath a pair's folder, the trash and the watcher. What Wine can't show (links and junctions as
// reparse points, changes in subfolders) runs on real Windows only.
#include "localfs/localfs_windows.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "localfs/localfs.hpp"
#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FILETIME counts steps of 100 ns from the start of 1601. This is its value at the start of
// 1970, and 10000 steps make one millisecond.
constexpr int64_t kTicksTo1970 = 116444736000000000LL;

// FILETIME holds its value as two 32-bit halves, so the union splits the 64-bit count.
FILETIME ticks(int64_t t) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<uint64_t>(t);
  return FILETIME{u.LowPart, u.HighPart};
}

class WindowsFsTest : public ::testing::Test {
 protected:
  // `rel` is UTF-8 and goes through to_wide, because a path built from a narrow string would be
  // read in the system's code page. Binary mode keeps line ends as given, so sizes and hashes
  // match `content` exactly.
  void write(const std::string& rel, std::string_view content = "") {
    const fs::path path = root_ / fs::path(base::to_wide(rel));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ / fs::path(base::to_wide(rel)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Follows the file system's own rules on case, so it can't tell "a.txt" from "A.txt" on a usual
  // Windows volume. Use names() where the spelling matters.
  bool exists(const std::string& rel) { return fs::exists(root_ / fs::path(base::to_wide(rel))); }
  // The names in the folder at `rel`, as the folder holds them.
  std::vector<std::string> names(const std::string& rel = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / fs::path(base::to_wide(rel)))) {
      out.push_back(base::from_wide(e.path().filename().native()));
    }
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Loads the rules anew on each call, from the folder as it is at that moment.
  ignore::IgnoreRules rules() const { return ignore::load_ignore_file(root_); }

  // Must stay above root_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  test_support::TempDir temp_;
  fs::path root_ = temp_.path();
};

TEST(WindowsTimeTest, FileTimesBecomeMillisecondsSince1970) {
  struct Case {
    int64_t ticks;
    int64_t ms;
  } cases[] = {
      {kTicksTo1970, 0},
      {kTicksTo1970 - 1, 0},
      {0, 0},
      {kTicksTo1970 + 9999, 0},
      {kTicksTo1970 + 10000, 1},
      {kTicksTo1970 + 19999, 1},
      {kTicksTo1970 + 17'000'000'000'000'000LL, 1'700'000'000'000LL},
  };
  // Parts of a millisecond are cut off, not rounded: 9999 ticks past 1970 give 0 and 19999 give 1.
  // Times before 1970 give 0 and never a negative number.
  for (const Case& c : cases) EXPECT_EQ(internal::to_ms(ticks(c.ticks)), c.ms) << c.ticks;
  const FILETIME before = internal::file_time(-5);
  EXPECT_EQ(internal::to_ms(before), 0);
  ULARGE_INTEGER u{{before.dwLowDateTime, before.dwHighDateTime}};
  // Compares the raw ticks, because to_ms turns earlier times into 0 as well and would hide a
  // file_time that failed to clamp -5.
  EXPECT_EQ(static_cast<int64_t>(u.QuadPart), kTicksTo1970);
  EXPECT_EQ(internal::to_ms(internal::file_time(1'700'000'000'123LL)), 1'700'000'000'123LL);
  // Far beyond what a file time holds: clamped, not wrapped round to the past.
  EXPECT_GT(internal::to_ms(internal::file_time(std::numeric_limits<int64_t>::max())), 1'700'000'000'000LL);
  const int64_t now = now_ms();
  // Also pins the unit: a clock in seconds would give a value about a thousand times too small.
  EXPECT_GT(now, 1'700'000'000'000LL);
}

TEST(WindowsPathTest, RelUnderRootComparesComponentsAndDriveLettersInEitherCase) {
  struct Case {
    const wchar_t* root;
    const wchar_t* path;
    // An empty string means the root itself. No value means that the path is not under the root or
    // that its name can't be turned into UTF-8.
    std::optional<std::string> rel;
  } cases[] = {
      {L"C:\\Sync", L"C:\\Sync\\a\\b.txt", "a/b.txt"},
      {L"C:\\Sync", L"C:\\Sync", ""},
      {L"C:\\Sync", L"c:\\Sync\\a", "a"},
      {L"C:\\Sync", L"C:\\sync\\a", std::nullopt},
      {L"C:\\Sync", L"C:\\Syncer\\a", std::nullopt},
      {L"\\\\?\\C:\\Sync", L"C:\\Sync\\x", "x"},
      {L"C:\\Sync", L"\\\\?\\C:\\Sync\\x\\y", "x/y"},
      {L"C:\\Sync", L"C:\\Sync\\bad\xD800name", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rel_under_root(c.root, c.path), c.rel) << base::from_wide(c.path);
  }
}

TEST_F(WindowsFsTest, ScanReportsFilesFoldersSizesTimesAndPartialFiles) {
  write("a.txt", "hello");
  write("sub/b.bin", std::string(3000, 'x'));
  write("sub/.b.bin.zunt-part", "partial");
  write("node_modules/x.js", "x");
  write("\xC3\x84rger.txt", "umlaut");
  write("sub.txt");  // between "sub" and what "sub" holds in rel order
  // A fixed time, so that the scan's mtime can be compared to the millisecond.
  ASSERT_TRUE(set_mtime(root_, "a.txt", 1'600'000'000'123LL));

  Result<ScanResult> scanned = scan(root_, "", rules());
  ASSERT_TRUE(scanned) << scanned.error().message();
  std::vector<std::string> rels;
  std::map<std::string, model::LocalEntry> by_rel;
  for (const model::LocalEntry& e : scanned->entries) {
    rels.push_back(e.rel);
    by_rel[e.rel] = e;
  }
  // Entries are ordered by the bytes of the whole rel. '.' sorts before '/', so "sub.txt" comes
  // between "sub" and "sub/b.bin", and the umlaut's first byte 0xC3 puts that name last.
  // node_modules is left out, and the partial file appears in `parts` instead.
  EXPECT_EQ(rels, (std::vector<std::string>{"a.txt", "sub", "sub.txt", "sub/b.bin", "\xC3\x84rger.txt"}));
  EXPECT_EQ(by_rel["a.txt"].size, 5u);
  EXPECT_EQ(by_rel["a.txt"].mtime, 1'600'000'000'123LL);
  EXPECT_TRUE(by_rel["sub"].is_dir);
  // Folders carry no time: their mtime is 0 whatever the disk says.
  EXPECT_EQ(by_rel["sub"].mtime, 0);
  EXPECT_EQ(by_rel["sub/b.bin"].size, 3000u);
  EXPECT_TRUE(by_rel.contains("\xC3\x84rger.txt"));
  EXPECT_EQ(scanned->parts, std::vector<std::string>{"sub/.b.bin.zunt-part"});

  // From a rel: a file alone, a folder with its content, a missing rel nothing.
  Result<ScanResult> file = scan(root_, "sub/b.bin", rules());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 1u);
  Result<ScanResult> folder = scan(root_, "sub", rules());
  ASSERT_TRUE(folder);
  // These two are "sub" itself and "sub/b.bin"; the partial file is no entry here either.
  EXPECT_EQ(folder->entries.size(), 2u);
  Result<ScanResult> missing = scan(root_, "nothing", rules());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
  // A missing root is an error while a missing rel is an empty success. A root that can't be
  // reached is thus not mistaken for a folder whose content was deleted.
  EXPECT_FALSE(scan(root_ / "gone", "", rules()));
}

TEST_F(WindowsFsTest, ScanLeavesOutNamesThatAreNotValidUtf16) {
  write("good.txt");
  // 0xD800 is the first half of a surrogate pair without its second half. Such a name has no UTF-8
  // form, so write() can't make it and the file is created through the wide API.
  const std::wstring bad = internal::long_path(root_) + L"\\bad\xD800name.txt";
  const HANDLE h = CreateFileW(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system does not take the name";
  CloseHandle(h);
  Result<ScanResult> scanned = scan(root_, "", rules());
  ASSERT_TRUE(scanned);
  // The bad name is passed over without failing the scan, and the other file is still reported.
  ASSERT_EQ(scanned->entries.size(), 1u);
  EXPECT_EQ(scanned->entries[0].rel, "good.txt");
}

TEST_F(WindowsFsTest, LinksAndJunctionsAreNeitherReportedNorPassedThrough) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  test_support::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "secret";
  write("real/a.txt", "a");
  const fs::path link = root_ / "link";
  // Without administrator rights Windows makes symbolic links only in developer mode and only with
  // the unprivileged flag, so a refusal skips the test.
  if (!CreateSymbolicLinkW(link.c_str(), outside.path().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links need developer mode or the privilege here";
  }
  Result<ScanResult> scanned = scan(root_, "", rules());
  ASSERT_TRUE(scanned);
  for (const model::LocalEntry& e : scanned->entries) EXPECT_FALSE(e.rel.starts_with("link")) << e.rel;
  // The link itself is refused here, and below every path that would pass through it, whether to
  // read, move, create or trash.
  EXPECT_FALSE(stat_entry(root_, "link", rules()));
  EXPECT_FALSE(hash_file(root_, "link/secret.txt"));
  EXPECT_FALSE(move_local(root_, "real/a.txt", "link/a.txt"));
  EXPECT_FALSE(open_file(root_, "link/new.txt", O_WRONLY | O_CREAT));
  EXPECT_FALSE(move_to_trash(root_ / "trash", root_, "link/secret.txt"));
  // A failed result alone would not prove that nothing happened, so the folder behind the link is
  // checked too: its file is still there and no new one was made.
  EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));
  EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
}

TEST_F(WindowsFsTest, IdentityIsTheVolumeSerialAndFileIdAndSurvivesARename) {
  write("a.txt", "a");
  write("b.txt", "b");
  // The identity belongs to the file and not to its name: it differs between a.txt and b.txt, is
  // the same through either overload, and follows the file into another folder.
  const std::optional<std::string> a = file_identity(root_, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("w")) << *a;
  EXPECT_NE(a, file_identity(root_, "b.txt"));
  EXPECT_EQ(file_identity(root_ / "a.txt"), a);
  ASSERT_TRUE(move_local(root_, "a.txt", "moved/c.txt"));
  EXPECT_EQ(file_identity(root_, "moved/c.txt"), a);
  // After the move the old name has no identity, which is an empty result and not a stale value.
  EXPECT_FALSE(file_identity(root_, "a.txt"));
  EXPECT_FALSE(file_identity(root_ / "nothing"));
}

TEST_F(WindowsFsTest, ExactCaseAndStatEntryCountOnlyTheNameAsTheFolderHoldsIt) {
  write("Docs/README.md", "r");
  // The empty rel stands for the root and counts as existing.
  EXPECT_TRUE(exists_exact_case(root_, ""));
  EXPECT_TRUE(exists_exact_case(root_, "Docs/README.md"));
  // Windows would open the file under this spelling as well, so a successful open proves nothing
  // about the case. Each component must match, the folder as well as the file.
  EXPECT_FALSE(exists_exact_case(root_, "Docs/Readme.md"));
  EXPECT_FALSE(exists_exact_case(root_, "docs/README.md"));
  // A wildcard is taken literally: Docs holds README.md but nothing named "*.md".
  EXPECT_FALSE(exists_exact_case(root_, "Docs/*.md"));
  EXPECT_FALSE(stat_entry(root_, "Docs/Readme.md", rules()));
  const std::optional<model::LocalEntry> entry = stat_entry(root_, "Docs/README.md", rules());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, 1u);
}

TEST_F(WindowsFsTest, BusyWhileRecentlyWrittenOrBesideAnOfficeOwnerFile) {
  write("report.docx");
  // The time of the last write is passed in, so the limit can be tested to the millisecond without
  // waiting or touching the file.
  const int64_t now = now_ms();
  // The window is 1500 ms: an age of 1499 is still busy and 1500 no longer is. A time in the
  // future, here by 10 ms, counts as busy too.
  EXPECT_EQ(busy_reason(root_, "report.docx", now - 1499, now), BusyKind::StillBeingWritten);
  EXPECT_EQ(busy_reason(root_, "report.docx", now + 10, now), BusyKind::StillBeingWritten);
  EXPECT_EQ(busy_reason(root_, "report.docx", now - 1500, now), std::nullopt);
  // Office puts "~$" in place of the first two letters of a longer name, so the owner file of
  // report.docx is ~$port.docx. The write time passed below is 5 s old, which leaves this file as
  // the only reason.
  write("~$port.docx");
  EXPECT_EQ(busy_reason(root_, "report.docx", now - 5000, now), BusyKind::OpenInOffice);

  // A program that keeps others from reading the file while it writes it.
  write("locked.bin", "x");
  // A share mode of 0 keeps everyone else from opening the file until the handle is closed. With
  // the time 5 s in the past, only this lock can make the file busy.
  const HANDLE writer =
      CreateFileW((root_ / "locked.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(busy_reason(root_, "locked.bin", now - 5000, now), BusyKind::StillBeingWritten);
  CloseHandle(writer);
  EXPECT_EQ(busy_reason(root_, "locked.bin", now - 5000, now), std::nullopt);
}

TEST_F(WindowsFsTest, HashesReadWholeFilesAndRefuseFolders) {
  write("empty");
  write("big", std::string(2 << 20, 'z'));
  write("dir/x");
  // An empty file has a hash like any other; it is not an error.
  Result<std::string> empty = hash_file(root_, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Result<std::string> big = hash_file(root_ / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, "baeec59aa4154a153327843a2014672c4f22851de73dd3ddc39fe64a9d26cdba");
  EXPECT_FALSE(hash_file(root_, "dir"));
  EXPECT_FALSE(hash_file(root_, "missing"));
  // A rel with ".." is refused, as it could lead out of the root.
  EXPECT_FALSE(hash_file(root_, "../x"));
}

TEST_F(WindowsFsTest, MoveLocalNeverReplacesAndMakesTheTargetFolder) {
  write("x.txt", "x");
  write("Y.TXT", "y");
  // Y.TXT and y.txt are the same name to the file system, so the target counts as taken. The
  // message uses the spelling that was asked for.
  Status taken = move_local(root_, "x.txt", "y.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "y.txt already exists");
  EXPECT_EQ(read("x.txt"), "x");
  EXPECT_EQ(read("Y.TXT"), "y");
  // A move onto itself fails as well, because the target exists.
  EXPECT_FALSE(move_local(root_, "x.txt", "x.txt"));
  ASSERT_TRUE(move_local(root_, "x.txt", "new/folder/x.txt"));
  EXPECT_EQ(read("new/folder/x.txt"), "x");
  EXPECT_FALSE(move_local(root_, "missing", "z"));
  // a/../b would stay inside the root, yet it is refused: a rel with ".." is not resolved first.
  EXPECT_FALSE(move_local(root_, "new/folder/x.txt", "a/../b"));
}

TEST_F(WindowsFsTest, CaseOnlyRenameGoesThroughAnIntermediateName) {
  write("a/Report.txt", "r");
  // The target "exists" here only because it is the same file in another case, so the rule that
  // refused y.txt above must not apply.
  ASSERT_TRUE(move_local(root_, "a/Report.txt", "a/report.txt"));
  // Reads the spelling from the folder, since opening the file would work under either case. The
  // single name also shows that the intermediate one is gone.
  EXPECT_EQ(names("a"), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(read("a/report.txt"), "r");
}

TEST_F(WindowsFsTest, OpenFileOpensRegularFilesBeneathTheFolderOnly) {
  write("sub/a.txt", "abc");
  write("dir/x");
  Result<Fd> fd = open_file(root_, "sub/a.txt", O_RDONLY);
  ASSERT_TRUE(fd);
  char buf[8] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  {
    // The block ends the life of the descriptor, so the file is closed before its content is read
    // back.
    Result<Fd> out = open_file(root_, "sub/new.txt", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(out);
    EXPECT_EQ(::write(out->get(), "12\n34", 5), 5);
  }
  EXPECT_EQ(read("sub/new.txt"), "12\n34");  // binary: no CR added
  {
    Result<Fd> app = open_file(root_, "sub/new.txt", O_WRONLY | O_APPEND);
    ASSERT_TRUE(app);
    // The write lands after the five bytes already there, although the file was just opened.
    EXPECT_EQ(::write(app->get(), "5", 1), 1);
  }
  EXPECT_EQ(read("sub/new.txt"), "12\n345");
  {
    Result<Fd> trunc = open_file(root_, "sub/new.txt", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(trunc);
  }
  EXPECT_EQ(read("sub/new.txt"), "");

  struct Case {
    const char* rel;
    int flags;
    // The errno value the failure must carry. A folder and a path that is not a plain rel give
    // EINVAL, while a missing parent gives ENOENT.
    int err;
  } fails[] = {
      {"sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"missing/a.txt", O_WRONLY | O_CREAT, ENOENT},
      {"dir", O_RDONLY, EINVAL},
      {"", O_RDONLY, EINVAL},
      {"../a.txt", O_RDONLY, EINVAL},
  };
  for (const Case& c : fails) {
    Result<Fd> r = open_file(root_, c.rel, c.flags);
    ASSERT_FALSE(r) << c.rel;
    // Looks up the IoError within the error, so the test depends on the code and not on the
    // wording of the message.
    const IoError* io = r.error().find<IoError>();
    ASSERT_NE(io, nullptr) << c.rel;
    EXPECT_EQ(io->code, c.err) << c.rel << ": " << r.error().message();
  }
  // O_CREAT makes the file but not its folder, and the failed open above left no folder behind.
  EXPECT_FALSE(exists("missing"));
}

TEST_F(WindowsFsTest, PartialFilesArePlacedOverFilesOnlyAndDropped) {
  write("d/f.txt", "old");
  // The partial file lies beside its target: "d/f.txt" has "d/.f.txt.zunt-part", with a dot in
  // front and the suffix at the end. Both calls below take the target's rel and derive this name.
  write("d/.f.txt.zunt-part", "new");
  ASSERT_TRUE(place_part(root_, "d/f.txt"));
  EXPECT_EQ(read("d/f.txt"), "new");
  EXPECT_FALSE(exists("d/.f.txt.zunt-part"));

  write("d/folder/x");
  write("d/.folder.zunt-part", "p");
  // A finished download may replace a file but never a folder, which could hold other content.
  EXPECT_FALSE(place_part(root_, "d/folder"));
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "folder"));
  ASSERT_TRUE(drop_part(root_, "d/folder"));
  EXPECT_FALSE(exists("d/.folder.zunt-part"));
  EXPECT_TRUE(drop_part(root_, "d/folder"));  // already gone
  // Placing needs a partial file and fails without one, unlike dropping, which is content when
  // there is nothing to drop.
  EXPECT_FALSE(place_part(root_, "d/none"));
}

TEST_F(WindowsFsTest, SetMtimeSetsOnlyTheLastWriteTime) {
  write("a.txt");
  Result<ItemStat> st = set_mtime(root_, "a.txt", 1'500'000'000'500LL);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime, 1'500'000'000'500LL);
  EXPECT_TRUE(st->is_file);
  // A time before 1970 is clamped on the way in, so -5 reads back as 0.
  ASSERT_TRUE(set_mtime(root_ / "a.txt", -5));
  Result<ItemStat> back = stat_item(root_, "a.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mtime, 0);
}

TEST_F(WindowsFsTest, SetMtimeFailsOnAReadOnlyFile) {
  ZUNT_REAL_WINDOWS_ONLY("Wine lets root open a read-only file for writing");
  write("ro.txt");
  const std::wstring ro = (root_ / "ro.txt").native();
  ASSERT_TRUE(SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(set_mtime(root_ / "ro.txt", 1000));
  EXPECT_FALSE(set_mtime(root_, "ro.txt", 1000));
  // Windows normally refuses to delete a read-only file, so the attribute is cleared before the
  // temporary folder is removed.
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFsTest, MakeFoldersMakesEveryMissingFolder) {
  ASSERT_TRUE(make_folders(root_, "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  // Folders that already exist are a success, so the call can be repeated.
  ASSERT_TRUE(make_folders(root_, "a/b"));
  write("file");
  // A file in the place of a needed folder is an error and is not replaced.
  EXPECT_FALSE(make_folders(root_, "file/x"));
}

TEST_F(WindowsFsTest, TrashFolderTakesItemsUnderTheirNameOrTheNextCounter) {
  test_support::TempDir trash_temp;
  const fs::path trash = trash_temp.path() / "trash";
  fs::create_directories(trash);
  std::ofstream(trash / "report.pdf") << "0";
  std::ofstream(trash / "report.pdf.1") << "1";
  write("report.pdf", "2");
  write("folder/inner.txt", "i");
  // report.pdf and report.pdf.1 are both taken, so the item becomes report.pdf.2. The contents 0,
  // 1 and 2 tell the three apart.
  ASSERT_TRUE(move_to_trash(trash, root_, "report.pdf"));
  EXPECT_FALSE(exists("report.pdf"));
  std::ifstream in(trash / "report.pdf.2");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");
  ASSERT_TRUE(move_to_trash(trash, root_, "folder"));
  EXPECT_TRUE(fs::exists(trash / "folder" / "inner.txt"));
  EXPECT_FALSE(move_to_trash(trash, root_, "missing"));
  // The empty rel means the root itself, which must never go to the trash.
  EXPECT_FALSE(move_to_trash(trash, root_, ""));
}

TEST_F(WindowsFsTest, RecycleBinNeverDeletesOutright) {
  // Where the shell can't recycle an item it deletes it outright unless told to ask first; asking
  // with no one to answer cancels, so the item stays. Wine's shell can't recycle these files (and
  // without the question deleted them for good): there the move must fail and keep the file, or
  // put it in the XDG trash that stands for the Recycle Bin.
  write("gone.txt", "g");
  // Without a trash folder the move goes to the shell. Either outcome is accepted, but a failure
  // must leave the file in place and name the Recycle Bin in its message.
  const Status moved = move_to_trash(std::nullopt, root_, "gone.txt");
  if (!moved) {
    EXPECT_TRUE(exists("gone.txt")) << moved.error().message();
    EXPECT_NE(moved.error().message().find("Recycle Bin"), std::string::npos) << moved.error().message();
  } else {
    EXPECT_FALSE(exists("gone.txt"));
    if (test_support::under_wine()) {
      const char* home = std::getenv("HOME");
      ASSERT_NE(home, nullptr);
      // Wine usually maps the drive Z: to the root of the Unix file system, and HOME is an
      // absolute Unix path, so the two together give a path Windows calls can open.
      EXPECT_TRUE(fs::exists(fs::path("Z:") / home / ".local/share/Trash/files/gone.txt"));
    }
  }
}

TEST_F(WindowsFsTest, RecycleBinTakesFilesAndFolders) {
  ZUNT_REAL_WINDOWS_ONLY("Wine's shell does not recycle files of its temporary folder");
  write("gone.txt", "g");
  write("folder/inner.txt", "i");
  const Status file = move_to_trash(std::nullopt, root_, "gone.txt");
  ASSERT_TRUE(file) << file.error().message();
  // The overload with one absolute path must recycle as well, here a folder with its content.
  const Status folder = move_to_trash(std::nullopt, root_ / "folder");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_FALSE(move_to_trash(std::nullopt, root_, "missing.txt"));
}

TEST_F(WindowsFsTest, VerifiedCopyReplacesTheTargetOnlyWithTheExpectedContent) {
  write("src.txt", "content");
  write("dst/t.txt", "old");
  Result<std::string> hash = hash_file(root_, "src.txt");
  ASSERT_TRUE(hash);
  // On success the call returns the hash of what was placed, and the old content is replaced.
  EXPECT_EQ(place_verified_file(root_, "dst/t.txt", root_, "src.txt", *hash), hash.value());
  EXPECT_EQ(read("dst/t.txt"), "content");
  // When the content doesn't have the expected hash, nothing is returned and no target is made.
  EXPECT_EQ(place_verified_file(root_, "dst/u.txt", root_, "src.txt", std::string(64, '0')), std::nullopt);
  EXPECT_FALSE(exists("dst/u.txt"));
  EXPECT_EQ(names("dst"), std::vector<std::string>{"t.txt"});  // no temporary file left
}

// Collects every delivered batch.
class Collector {
 public:
  // mu_ guards batches_ between the handler and the waiting test, and each stored batch wakes the
  // test to look again.
  void handle(WatchBatch batch) {
    std::lock_guard lk(mu_);
    batches_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // Waits until some event concerns `path` with `kind`.
  bool wait_for(WatchEventKind kind, const fs::path& path) {
    std::unique_lock lk(mu_);
    // Searches all batches on every wake, so an event that came before the call is found at once.
    // A rename carries two paths, and a match on either is enough.
    return cv_.wait_for(lk, 20s, [&] {
      for (const WatchBatch& b : batches_) {
        if (const auto* events = std::get_if<WatchEvents>(&b)) {
          for (const WatchEvent& e : events->events) {
            if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end())
              return true;
          }
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchBatch> batches_;
};

TEST_F(WindowsFsTest, WatcherReportsChangesWithAbsolutePaths) {
  // Declared before the watcher because the handler holds a reference to it: locals are destroyed
  // in reverse order, so the watcher goes first.
  Collector c;
  auto watcher = Watcher::create([&](WatchBatch b) { c.handle(std::move(b)); }, {.debounce = 50ms});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root_));
  write("new.txt", "n");
  EXPECT_TRUE(c.wait_for(WatchEventKind::Create, root_ / "new.txt"));
  ASSERT_TRUE(move_local(root_, "new.txt", "renamed.txt"));
  // The new name is enough here, since wait_for accepts it as one of the event's paths.
  EXPECT_TRUE(c.wait_for(WatchEventKind::ModifyName, root_ / "renamed.txt"));
  // A folder that is missing fails at the call itself, not through a later event.
  EXPECT_FALSE((*watcher)->watch(root_ / "missing"));
}

TEST_F(WindowsFsTest, WatcherReportsChangesInSubfolders) {
  ZUNT_REAL_WINDOWS_ONLY("Wine does not report changes in subfolders");
  // The subfolders exist before the watch begins, so only the new file in them can produce the
  // awaited event.
  write("sub/deeper/a.txt", "a");
  Collector c;
  auto watcher = Watcher::create([&](WatchBatch b) { c.handle(std::move(b)); }, {.debounce = 50ms});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root_));
  write("sub/deeper/b.txt", "b");
  // The file lies two levels down, so this holds only if one watch on the root covers the whole
  // tree and reports the full path.
  EXPECT_TRUE(c.wait_for(WatchEventKind::Create, root_ / "sub" / "deeper" / "b.txt"));
}

}  // namespace
}  // namespace zunt::localfs
