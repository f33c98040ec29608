/*
 * Runs the file operations of a synced folder on real files: moves, folder creation, partial
 * files, reads and opens beneath a root, time stamps and the trash. Each test starts from a fresh
 * base folder that holds the pair's folder, acts, and then compares a one-line listing of what is
 * on disk, often also of a folder outside the pair that must stay untouched. Tests that need a
 * second file system use /dev/shm and skip when it is absent or on the same device. Two global
 * hooks, place_trace and after_trash_copy, let tests watch or disturb an operation midway, and are
 * cleared right after the call.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "localfs/localfs.hpp"
#include "localfs/localfs_internal.hpp"
#include "localfs/localfs_trash.hpp"
#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;

// mkdtemp() replaces the X's in the string it is given, so the template has to be writable and
// afterwards holds the real name. An empty path means failure, which the callers take as a reason
// to skip. The callers remove the folder themselves.
fs::path make_temp_dir(const fs::path& parent) {
  std::string tmpl = (parent / "zunt-ops-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A file that can't be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart also checks existence.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every item below `dir` as "rel" or "rel/" (folders) with "=content" for files, sorted.
std::string listing(const fs::path& dir) {
  // The map sorts by bytes, which puts capitals before small letters: `A.txt=2 a.txt=1`. The
  // directory iterator itself promises no order.
  std::map<std::string, std::string> items;  // by rel
  std::error_code ec;
  // With the error code set, a folder that can't be opened yields the end iterator and so an empty
  // listing, not an exception. Links to folders are not entered.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Links have to be tested first, since is_directory() follows them and would report a link to
    // a folder as a folder.
    if (it->is_symlink()) {
      items[rel] = rel + "@";
    } else if (it->is_directory()) {
      items[rel] = rel + "/";
    } else {
      items[rel] = rel + "=" + read_file(it->path());
    }
  }
  std::string out;
  for (const auto& [rel, item] : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Gives each test the folder `pair` inside a temporary base folder. The level above it lets tests
// place things outside the pair and check that nothing leaked there.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = temp_.path();
    root_ = base_ / "pair";
    fs::create_directories(root_);
  }
  // Creates missing parent folders and replaces the content of an existing file.
  void write(const std::string& rel, std::string_view content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  zunt::test_support::TempDir temp_{"zunt-ops"};
  fs::path base_;  // holds the pair's folder and anything outside it
  fs::path root_;
};

TEST_F(OpsTest, MoveLocal) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // written first
    const char* from;
    const char* to;
    const char* error;  // "" for success
    const char* after;  // listing of the pair folder afterwards
  };
  // A rename that changes only letter case goes by way of a hidden name,
  // `.report.txt.zunt-rename`, so a leftover of that name blocks it. Two separate files whose
  // names differ only in case are never merged: moving a.txt to A.txt fails when both exist. The
  // row with `Y.TXT` expects a file system that tells case apart.
  const Case kCases[] = {
      {"plain", {{"a.txt", "A"}}, "a.txt", "b.txt", "", "b.txt=A"},
      {"into new folders", {{"a.txt", "A"}}, "a.txt", "x/y/a.txt", "", "x/ x/y/ x/y/a.txt=A"},
      {"folder", {{"d/f", "F"}}, "d", "e/d", "", "e/ e/d/ e/d/f=F"},
      {"target exists",
       {{"x.txt", "X"}, {"y.txt", "Y"}},
       "x.txt",
       "y.txt",
       "y.txt already exists",
       "x.txt=X y.txt=Y"},
      {"target exists in other case",
       {{"x.txt", "X"}, {"Y.TXT", "Y"}},
       "x.txt",
       "y.txt",
       "",
       "Y.TXT=Y y.txt=X"},
      {"onto itself", {{"a.txt", "A"}}, "a.txt", "a.txt", "a.txt already exists", "a.txt=A"},
      {"case only", {{"a/Report.txt", "R"}}, "a/Report.txt", "a/report.txt", "", "a/ a/report.txt=R"},
      {"case only, both names present",
       {{"a.txt", "1"}, {"A.txt", "2"}},
       "a.txt",
       "A.txt",
       "A.txt already exists",
       "A.txt=2 a.txt=1"},
      {"case only, leftover intermediate",
       {{"Report.txt", "R"}, {".report.txt.zunt-rename", "old"}},
       "Report.txt",
       "report.txt",
       ".report.txt.zunt-rename already exists",
       ".report.txt.zunt-rename=old Report.txt=R"},
      {"missing source", {}, "nothing", "b", "No such file or directory", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row starts from an empty pair folder, or the listing would show files of the row
    // before.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [rel, content] : c.files) write(rel, content);
    const Status moved = move_local(root_, c.from, c.to);
    if (*c.error == '\0') {
      EXPECT_TRUE(moved) << moved.error().to_string();
    } else {
      ASSERT_FALSE(moved);
      EXPECT_NE(moved.error().to_string().find(c.error), std::string::npos) << moved.error().to_string();
    }
    // Checked after failures too: a refused move must leave both files, and create nothing.
    EXPECT_EQ(c.after, listing(root_));
  }
}

TEST_F(OpsTest, MoveLocalReportsAnExistingTargetAsEexist) {
  write("x.txt", "X");
  write("y.txt", "Y");
  const Status moved = move_local(root_, "x.txt", "y.txt");
  ASSERT_FALSE(moved);
  ASSERT_NE(moved.error().find<IoError>(), nullptr);
  // Callers can tell this case by the code, without comparing the text.
  EXPECT_EQ(moved.error().find<IoError>()->code, EEXIST);
  EXPECT_EQ(moved.error().to_string(), "y.txt already exists");
}

TEST_F(OpsTest, OnAFolderThatIgnoresCaseNoOtherSpellingIsReplaced) {
  write("probe", "");
  // Whether the folder folds case is found by trying: write `probe` and look for `PROBE`.
  const bool folds = fs::exists(root_ / "PROBE");
  fs::remove(root_ / "probe");
  if (!folds) GTEST_SKIP() << "this file system tells letter case apart";
  write("a/Report.txt", "R");
  ASSERT_TRUE(move_local(root_, "a/Report.txt", "a/report.txt"));
  EXPECT_EQ("a/ a/report.txt=R", listing(root_));
  write("x.txt", "X");
  write("Y.TXT", "Y");
  // Here y.txt and Y.TXT are one name, so the move that succeeds in MoveLocal on a folder that
  // tells case apart would overwrite a file, and must be refused.
  const Status moved = move_local(root_, "x.txt", "y.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "y.txt already exists");
}

TEST_F(OpsTest, CaseOnlyRenameOfOneFileUnderTwoNamesKeepsTheTarget) {
  // Two names of one file in a folder that tells case apart: the source name goes.
  write("a.txt", "same");
  fs::create_hard_link(root_ / "a.txt", root_ / "A.txt");
  // POSIX rename() does nothing, and reports success, when both names are links to the same file.
  // A plain rename would therefore leave a.txt in place; the source name has to be removed
  // separately. No content is lost, as A.txt still holds it.
  ASSERT_TRUE(move_local(root_, "a.txt", "A.txt"));
  EXPECT_EQ("A.txt=same", listing(root_));
}

TEST_F(OpsTest, MoveLocalRefusesUncleanRelsAndLinksBelowTheRoot) {
  write("a.txt", "A");
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside/o.txt") << "O";
  fs::create_directory_symlink(base_ / "outside", root_ / "link");
  // The rows cover `..`, empty names and components, an absolute path, a newline, and a folder
  // link at either end of the move. With `link/new/a.txt` the parent is missing as well, so
  // creating it would already write outside the pair.
  const char* kBad[][2] = {
      {"a.txt", "../escaped.txt"},
      {"a.txt", "x/../../escaped.txt"},
      {"a.txt", ""},
      {"", "b"},
      {"a.txt", "/abs.txt"},
      {"a.txt", "x//b"},
      {"a.txt", "link/a.txt"},
      {"link/o.txt", "o.txt"},
      {"a.txt", "link/new/a.txt"},
      {"a.txt", "a\nb"},
  };
  for (const auto& [from, to] : kBad) {
    EXPECT_FALSE(move_local(root_, from, to)) << from << " -> " << to;
  }
  EXPECT_EQ("a.txt=A link@", listing(root_));
  // Listing the base folder also catches a file that escaped upwards or landed behind the link.
  EXPECT_EQ("outside/ outside/o.txt=O pair/ pair/a.txt=A pair/link@", listing(base_));
}

TEST_F(OpsTest, MakeFoldersCreatesTheMissingOnesAndNeverPassesThroughALink) {
  write("a/file", "F");
  fs::create_directories(base_ / "outside");
  fs::create_directory_symlink(base_ / "outside", root_ / "link");
  EXPECT_TRUE(make_folders(root_, ""));
  EXPECT_TRUE(make_folders(root_, "a/b/c"));
  EXPECT_TRUE(make_folders(root_, "a/b"));  // already there
  // A link and a plain file on the way both stop the call, as neither may be used as a folder.
  for (const char* bad : {"link/x", "a/file/x", "../x", "a//b"})
    EXPECT_FALSE(make_folders(root_, bad)) << bad;
  EXPECT_EQ("a/ a/b/ a/b/c/ a/file=F link@", listing(root_));
  EXPECT_EQ("", listing(base_ / "outside"));
}

TEST_F(OpsTest, PartPath) {
  // The partial file stays in the folder of its target, so that placing it is a rename within one
  // folder. Only the last component gets the leading dot and the suffix.
  EXPECT_EQ(part_rel("docs/report.pdf"), "docs/.report.pdf.zunt-part");
  EXPECT_EQ(part_path(root_, "docs/report.pdf"), root_ / "docs/.report.pdf.zunt-part");
  EXPECT_EQ(part_path(root_, "report.pdf"), root_ / ".report.pdf.zunt-part");
  EXPECT_EQ(part_path(root_, "a/b.txt.compare"), root_ / "a/.b.txt.compare.zunt-part");
  EXPECT_FALSE(part_path(root_, "../report.pdf"));

  struct Case {
    const char* part;
    std::optional<std::string> owner;
  };
  // part_owner() undoes part_rel() and gives nothing when the name lacks the dot or the suffix, or
  // when no usable name is left. `..zunt-part` would leave an empty name and `...zunt-part` the
  // name `.`, and neither can be a file.
  const Case kCases[] = {
      {"docs/.report.pdf.zunt-part", "docs/report.pdf"},
      {".a.zunt-part", "a"},
      {"a/.b.txt.compare.zunt-part", "a/b.txt.compare"},
      {".zunt-part", std::nullopt},
      {"..zunt-part", std::nullopt},
      {"...zunt-part", std::nullopt},
      {"a/report.zunt-part", std::nullopt},
      {".report.pdf", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(part_owner(c.part), c.owner) << c.part;
}

// Putting a partial file in place flushes it first: a crash after the rename must never find the
// new name over data that was still only in memory.
TEST_F(OpsTest, PlacePartFlushesThePartialFileBeforeTheRename) {
  write("d/f.txt", "old");
  write("d/.f.txt.zunt-part", "new content");
  std::vector<std::string> steps;
  // The hook is global and captures the local `steps`, so it is cleared before the first assertion
  // that could end the test early.
  internal::place_trace = [&](std::string_view step, std::string_view name) {
    steps.push_back(fmt::format("{} {}", step, name));
  };
  const Status placed = place_part(root_, "d/f.txt");
  internal::place_trace = nullptr;
  ASSERT_TRUE(placed) << placed.error().to_string();
  // The whole list is compared, so a missing flush fails just like a wrong order.
  EXPECT_EQ(steps, (std::vector<std::string>{"fsync .f.txt.zunt-part", "rename .f.txt.zunt-part"}));
  EXPECT_EQ("d/ d/f.txt=new content", listing(root_));
}

// Reads of a pair's items go beneath its folder: a folder on the way, or the item itself, that is a
// link makes them fail, so nothing outside the pair is hashed, looked at or stamped in its name.
TEST_F(OpsTest, ReadsOfAPairsItemsNeverPassThroughALink) {
  fs::create_directories(base_ / "outside/sub");
  std::ofstream(base_ / "outside/sub/f.txt") << "secret";
  // Office programs put such a `~$` file beside a document while it is open. This one lies behind
  // the link, so busy_reason() below must not find it.
  std::ofstream(base_ / "outside/sub/~$report.docx") << "owner";
  // Times are given in milliseconds: 1'000'000 is second 1000, the value checked after the refused
  // attempts.
  ASSERT_TRUE(set_mtime(base_ / "outside/sub/f.txt", 1'000'000));
  fs::create_directory_symlink(base_ / "outside/sub", root_ / "sub");
  fs::create_symlink(base_ / "outside/sub/f.txt", root_ / "flink");
  for (const char* rel : {"sub/f.txt", "flink"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(hash_file(root_, rel));
    EXPECT_FALSE(file_identity(root_, rel));
    const Result<ItemStat> st = stat_item(root_, rel);
    // Looking at a link may succeed, but it must not pass for a regular file.
    EXPECT_FALSE(st && st->is_file);
    EXPECT_FALSE(set_mtime(root_, rel, 5'000'000));
  }
  EXPECT_FALSE(busy_reason(root_, "sub/report.docx", 0));
  struct stat st {};
  ASSERT_EQ(::stat((base_ / "outside/sub/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000) << "the time of a file outside the pair stays";

  // The pair's own file, read beneath its folder.
  fs::remove(root_ / "sub");
  write("sub/f.txt", "mine");
  EXPECT_EQ(hash_file(root_, "sub/f.txt").value_or(""),
            "3fd30542fe3f61b14bd4a4b2dc0b6fb30fa6f63ebce52dd1778aaa8c4dc02cff");
  // The result describes the file after the stamp, so a caller gets the size, time and identity
  // without a second look. The checks below compare it with a separate stat_item().
  const Result<ItemStat> stamped = set_mtime(root_, "sub/f.txt", 5'000'000);
  ASSERT_TRUE(stamped) << stamped.error().to_string();
  EXPECT_EQ(stamped->mtime, 5'000'000);
  EXPECT_EQ(stamped->size, 4u);
  EXPECT_TRUE(stamped->is_file);
  const Result<ItemStat> looked = stat_item(root_, "sub/f.txt");
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->mtime, 5'000'000);
  EXPECT_EQ(looked->identity, stamped->identity);
  // The form that takes a pair folder and a relative path has to agree with the one that takes a
  // full path, for files and for folders.
  EXPECT_EQ(file_identity(root_, "sub/f.txt"), file_identity(root_ / "sub/f.txt"));
  EXPECT_EQ(file_identity(root_, "sub"), file_identity(root_ / "sub"));
  // The path would end inside the pair, but `..` is refused as such, without working out where it
  // leads.
  EXPECT_FALSE(hash_file(root_, "sub/../sub/f.txt"));
  EXPECT_FALSE(stat_item(root_, "sub/../sub/f.txt"));
}

TEST_F(OpsTest, OpenFileNeverPassesThroughALink) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside/o.txt") << "O";
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  fs::create_symlink(base_ / "outside/o.txt", root_ / "filelink");
  write("sub/a.txt", "A");
  // Opening a FIFO can block until the other end is opened, so it shows whether open_file() may
  // hang on an item that isn't a regular file.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens
  };
  // O_TRUNC makes a followed link visible: the file outside would be emptied, and the listing at
  // the end would show it.
  const int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
  // The code tells where the path failed. A link as the last component gives ELOOP, a folder link
  // on the way ENOTDIR, and an unclean path EINVAL. The last rows are items of the wrong kind: a
  // FIFO without a reader gives ENXIO to a non-blocking open for writing, where a blocking one
  // would wait forever, while a folder or a FIFO opened for reading is refused with EINVAL.
  const Case kCases[] = {
      {"sub/a.txt", O_RDONLY, 0},
      {"sub/new.txt", kCreate, 0},
      {"filelink", kCreate, ELOOP},
      {"filelink", O_RDONLY, ELOOP},
      {"dirlink/o.txt", kCreate, ENOTDIR},
      {"dirlink/new.txt", kCreate, ENOTDIR},
      {"sub/../dirlink/o.txt", kCreate, EINVAL},
      {"../outside/o.txt", kCreate, EINVAL},
      {"", O_RDONLY, EINVAL},
      {"missing/new.txt", kCreate, ENOENT},
      {"sub", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY, ENXIO},
      {"fifo", O_RDONLY, EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    Result<Fd> fd = open_file(root_, c.rel, c.flags);
    if (c.err == 0) {
      EXPECT_TRUE(fd) << fd.error().to_string();
    } else {
      ASSERT_FALSE(fd);
      ASSERT_NE(fd.error().find<IoError>(), nullptr) << fd.error().to_string();
      EXPECT_EQ(fd.error().find<IoError>()->code, c.err) << fd.error().to_string();
    }
  }
  EXPECT_EQ("o.txt=O", listing(base_ / "outside"));
}

TEST_F(OpsTest, SetMtime) {
  write("f", "x");
  struct Case {
    int64_t ms;
    int64_t sec;
    long nsec;
  };
  // Milliseconds are split into seconds and nanoseconds: 1'234'567 becomes 1234 s and 567'000'000
  // ns. A time before 1970 is raised to 0, so -5 gives 0 and 0.
  const Case kCases[] = {
      {1'234'567, 1234, 567'000'000}, {-5, 0, 0}, {0, 0, 0}, {1'700'000'000'001, 1'700'000'000, 1'000'000}};
  for (const Case& c : kCases) {
    struct stat before {};
    ASSERT_EQ(::stat((root_ / "f").c_str(), &before), 0);
    ASSERT_TRUE(set_mtime(root_ / "f", c.ms)) << c.ms;
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec) << c.ms;
    EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec) << "the access time stays";
  }
  // A failed call must not create the file as a side effect.
  EXPECT_FALSE(set_mtime(root_ / "missing", 1000));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // The link points to a file that could be stamped, so the refusal is due to the link alone.
  fs::create_symlink(root_ / "f", root_ / "link");
  EXPECT_FALSE(set_mtime(root_ / "link", 5000));
}

// An owner may normally restamp a file without write permission on it. The expected EACCES shows
// that set_mtime() needs to open the file for writing first, and that this error is the one passed
// on.
TEST_F(OpsTest, SetMtimeOfAReadOnlyFileFailsWithTheOpenError) {
  write("ro", "x");
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Others need the execute bit on the base folder to reach the file once the child process runs
  // as another user.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec);
  // Root isn't held back by permission bits, so a child process gives up root and makes the call
  // there.
  if (::geteuid() == 0) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to go first, because after setuid() the process no longer has the right to
      // change it. Exit code 3 is kept for a failure here and leads to a skip. _exit() leaves
      // without running the exit handlers inherited from the test program.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // A failed expectation in the child would not reach the parent, so the result travels as the
      // exit code: 0 for the expected error, 1 for anything else.
      const Status s = set_mtime(root_ / "ro", 1000);
      ::_exit(!s && s.error().find<IoError>() != nullptr && s.error().find<IoError>()->code == EACCES ? 0
                                                                                                      : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "can't drop privileges";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    const Status s = set_mtime(root_ / "ro", 1000);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().find<IoError>()->code, EACCES);
  }
}

TEST_F(OpsTest, TrashFolderTakesTheFirstFreeName) {
  const fs::path trash = base_ / "trash/nested";
  write("report.pdf", "first");
  ASSERT_TRUE(move_to_trash(trash, root_ / "report.pdf"));  // creates the folder
  write("report.pdf", "second");
  ASSERT_TRUE(move_to_trash(trash, root_ / "report.pdf"));
  write("report.pdf", "third");
  // This form takes the pair's folder and a relative path, and shares the numbering with the other
  // one: the third report becomes report.pdf.2.
  ASSERT_TRUE(move_to_trash(trash, root_, "report.pdf"));
  write("dir/inner.txt", "in");
  ASSERT_TRUE(move_to_trash(trash, root_ / "dir"));
  // A byte that isn't UTF-8 is legal in a Linux file name. The name in the trash has U+FFFD in its
  // place.
  write("bad\xFFname", "bad");
  ASSERT_TRUE(move_to_trash(trash, root_ / "bad\xFFname"));
  EXPECT_EQ("", listing(root_));
  EXPECT_EQ(
      "bad\xEF\xBF\xBDname=bad dir/ dir/inner.txt=in report.pdf=first report.pdf.1=second report.pdf.2=third",
      listing(trash));
}

TEST_F(OpsTest, TrashFolderOnAnotherFileSystemCopiesFilesAndRefusesFolders) {
  const fs::path shm_base = make_temp_dir("/dev/shm");
  if (shm_base.empty()) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  ::stat(shm_base.c_str(), &a);
  ::stat(root_.c_str(), &b);
  // On the same device a plain rename would work and the copy would never be tried.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm_base);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const fs::path trash = shm_base / "trash";
  fs::create_directories(trash);
  // Takes the first name, so the copy has to find the next one just as a rename does.
  std::ofstream(trash / "report.pdf") << "taken";
  write("report.pdf", "content");
  // The first entry is the access time, the second the modification time. The old date makes it
  // visible whether the copy keeps the time or gets the current one.
  const timespec times[2] = {{1000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, (root_ / "report.pdf").c_str(), times, 0);
  write("dir/inner.txt", "in");

  EXPECT_TRUE(move_to_trash(trash, root_ / "report.pdf"));
  const Status folder = move_to_trash(trash, root_ / "dir");
  // A folder is refused before anything is touched: it stays complete, and the trash has no part
  // of it.
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "can't move a folder to the trash folder across volumes");

  EXPECT_EQ("dir/ dir/inner.txt=in", listing(root_));
  EXPECT_EQ("report.pdf=taken report.pdf.1=content", listing(trash));
  struct stat st {};
  ::stat((trash / "report.pdf.1").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  fs::remove_all(shm_base);
}

TEST_F(OpsTest, PairFormOfTrashRefusesLinksAndUncleanRels) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside/o.txt") << "O";
  fs::create_directory_symlink(base_ / "outside", root_ / "link");
  const fs::path trash = base_ / "trash";
  // The last path contains `..` and is refused for that, although it names an item of the pair.
  for (const char* rel : {"link/o.txt", "../outside/o.txt", "", "a/../link"}) {
    EXPECT_FALSE(move_to_trash(trash, root_, rel)) << rel;
  }
  EXPECT_EQ("O", read_file(base_ / "outside/o.txt"));
  EXPECT_FALSE(fs::exists(trash / "o.txt"));
}

TEST_F(OpsTest, TrashCopyLeavesAnItemThatChangedDuringTheCopy) {
  const fs::path shm_base = make_temp_dir("/dev/shm");
  if (shm_base.empty()) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  ::stat(shm_base.c_str(), &a);
  ::stat(root_.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm_base);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const fs::path trash = shm_base / "trash";
  const fs::path item = root_ / "doc.txt";
  struct Case {
    const char* name;
    std::function<void()> during_copy;
    const char* left;  // the item's content afterwards, "" when it went to the trash
  };
  const Case kCases[] = {
      {"unchanged", [] {}, ""},
      {"replaced by a save",
       [&] {
         // The way many editors save: a new file is renamed over the old one, so the name now
         // belongs to another file than the one copied.
         std::ofstream(root_ / "doc.tmp") << "saved";
         fs::rename(root_ / "doc.tmp", item);
       },
       "saved"},
      {"written in place, same size",
       [&] {
         // Opening for both reading and writing keeps the old content instead of truncating it, so
         // two bytes replace two and the size stays the same. Only the modification time can give
         // the change away, and it is set to a fixed value because two quick writes may get the
         // same one.
         std::ofstream(item, std::ios::in | std::ios::out) << "V2";
         const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
         ::utimensat(AT_FDCWD, item.c_str(), times, 0);
       },
       "V2"},
      {"grown", [&] { std::ofstream(item, std::ios::app) << "+more"; }, "v1+more"},
      {"removed", [&] { fs::remove(item); }, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trash);
    write("doc.txt", "v1");
    // The hook runs after the copy is made and before the item is removed, the moment when a
    // change would otherwise be lost with the item.
    after_trash_copy = [&](const fs::path&) { c.during_copy(); };
    const Status moved = move_to_trash(trash, root_, "doc.txt");
    after_trash_copy = nullptr;
    if (c.left != nullptr && *c.left == '\0') {
      EXPECT_TRUE(moved) << moved.error().to_string();
      EXPECT_EQ("doc.txt=v1", listing(trash));
      EXPECT_FALSE(fs::exists(item));
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().to_string().find("changed while it was copied"), std::string::npos)
        << moved.error().to_string();
    // The stale copy does not stay in the trash either.
    EXPECT_EQ("", listing(trash));
    // Null marks the row where the item was deleted during the copy: the move still fails, but
    // there is no content to compare.
    if (c.left != nullptr) {
      EXPECT_EQ(c.left, read_file(item));
    }
  }
  fs::remove_all(shm_base);
}

// Points XDG_DATA_HOME into the temporary base folder, so the home trash of these tests is not the
// one of the user who runs them.
class UserTrashTest : public OpsTest {
 protected:
  void SetUp() override {
    // Must come first, as it sets base_, from which the data folder is derived.
    OpsTest::SetUp();
    const char* old = std::getenv("XDG_DATA_HOME");
    // Kept as a string of its own, since the pointer from getenv() may become invalid with the
    // setenv() below.
    if (old != nullptr) old_xdg_ = old;
    data_home_ = base_ / "data";
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, so each is restored as it was.
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    OpsTest::TearDown();
  }

  // Checks the record of a trashed item and hands back its recorded path.
  std::string recorded_path(const fs::path& info_file) {
    const std::string text = read_file(info_file);
    std::smatch m;
    // The whole record must match, with nothing before, between or after its three lines. The path
    // is the only captured group; a mismatch is reported and gives an empty path.
    static const std::regex kRecord(
        "\\[Trash Info\\]\nPath=([^\n]+)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(text, m, kRecord)) << text;
    return m.size() > 1 ? m[1].str() : "";
  }

  fs::path data_home_;
  std::optional<std::string> old_xdg_;
};

TEST_F(UserTrashTest, ItemsOnTheHomeFileSystemGoToTheHomeTrash) {
  write("my report.pdf", "one");
  write("sub/my report.pdf", "two");
  write("folder/inner.txt", "in");
  ASSERT_TRUE(move_to_trash(std::nullopt, root_ / "my report.pdf"));
  ASSERT_TRUE(move_to_trash(std::nullopt, root_, "sub/my report.pdf"));
  ASSERT_TRUE(move_to_trash(std::nullopt, root_ / "folder"));

  const fs::path trash = data_home_ / "Trash";
  // Two items of the same name from different folders share the trash, so the second gets `.1`,
  // and its record carries the same number.
  EXPECT_EQ("folder/ folder/inner.txt=in my report.pdf=one my report.pdf.1=two", listing(trash / "files"));
  // Records hold the real path, and the temporary folder may itself be reached through a link. In
  // the record a space is written as %20 while slashes stay.
  const std::string real_root = fs::canonical(root_).string();
  EXPECT_EQ(recorded_path(trash / "info/my report.pdf.trashinfo"), real_root + "/my%20report.pdf");
  EXPECT_EQ(recorded_path(trash / "info/my report.pdf.1.trashinfo"), real_root + "/sub/my%20report.pdf");
  EXPECT_EQ(recorded_path(trash / "info/folder.trashinfo"), real_root + "/folder");
  EXPECT_EQ("sub/", listing(root_));
  struct stat st {};
  ASSERT_EQ(::stat((trash / "files").c_str(), &st), 0);
  // Trashed files may be private, so only the owner can enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserTrashTest, AFileWithoutItsRecordIsNeverReplaced) {
  fs::create_directories(data_home_ / "Trash/files");
  fs::create_directories(data_home_ / "Trash/info");
  // No record exists for this file, so its name looks free in `info` but is taken in `files`. Both
  // places have to be checked, or the rename would overwrite it.
  std::ofstream(data_home_ / "Trash/files/a.txt") << "orphan";
  write("a.txt", "new");
  ASSERT_TRUE(move_to_trash(std::nullopt, root_ / "a.txt"));
  EXPECT_EQ("a.txt=orphan a.txt.1=new", listing(data_home_ / "Trash/files"));
  // The first 17 characters are the record's name; the cut drops its content, which holds a date
  // that changes from run to run.
  EXPECT_EQ("a.txt.1.trashinfo", listing(data_home_ / "Trash/info").substr(0, 17));
}

TEST_F(UserTrashTest, ItemsOnAnotherFileSystemGoToThatFileSystemsTrash) {
  const fs::path shm_base = make_temp_dir("/dev/shm");
  if (shm_base.empty()) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  ::stat(shm_base.c_str(), &a);
  ::stat(base_.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm_base);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const fs::path top = "/dev/shm";
  const fs::path trash = topdir_trash(top, ::getuid());
  // Remembers whether the trash was there before, because it lies in the real /dev/shm and may
  // hold items that aren't from this test.
  const bool existed = fs::exists(trash);
  // Built from the random folder name, so it can't clash with an item already in that shared trash
  // and both paths can be worked out in advance.
  const std::string name = shm_base.filename().string() + "-item";
  std::ofstream(shm_base / name) << "shm";

  ASSERT_TRUE(move_to_trash(std::nullopt, shm_base / name));
  EXPECT_EQ("shm", read_file(trash / "files" / name));
  // On another file system the recorded path is relative to its top folder, unlike the full path
  // in the home trash.
  EXPECT_EQ(recorded_path(trash / "info" / (name + ".trashinfo")), shm_base.filename().string() + "/" + name);
  EXPECT_FALSE(fs::exists(shm_base / name));
  EXPECT_FALSE(fs::exists(data_home_ / "Trash/files" / name));

  fs::remove(trash / "files" / name);
  fs::remove(trash / "info" / (name + ".trashinfo"));
  if (!existed) fs::remove_all(trash);
  fs::remove_all(shm_base);
}

TEST_F(OpsTest, TopdirTrashUsesTheSharedFolderOnlyWhenItIsStickyAndReal) {
  const fs::path top = base_;
  EXPECT_EQ(topdir_trash(top, 1000), top / ".Trash-1000");
  fs::create_directory(top / ".Trash");
  EXPECT_EQ(topdir_trash(top, 1000), top / ".Trash-1000");  // not sticky
  // The shared `.Trash` counts only with the sticky bit, which stops users from removing each
  // other's items. Each user then gets a subfolder named by the user id.
  fs::permissions(top / ".Trash", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(topdir_trash(top, 1000), top / ".Trash/1000");
  // The renamed folder keeps its sticky bit, so only the link makes the difference here.
  fs::rename(top / ".Trash", top / "real");
  fs::create_directory_symlink(top / "real", top / ".Trash");
  EXPECT_EQ(topdir_trash(top, 1000), top / ".Trash-1000");  // a link is not trusted
}

TEST_F(OpsTest, PlaceVerifiedFile) {
  write("src.bin", "abc");
  const fs::path src = root_ / "src.bin";
  // The hash expected for the content `abc`, passed to each call below.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  fs::create_directories(base_ / "outside");
  // Has the right content, so the row with the source behind a link can fail only because of the
  // link.
  std::ofstream(base_ / "outside/src.bin") << "abc";
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  struct Case {
    const char* name;
    const char* existing;  // the target's content before, or null
    const char* source;
    const char* target;
    bool placed;
    const char* after;  // listing of the pair folder afterwards, the source and the link left out
  };
  const Case kCases[] = {
      {"new folders", nullptr, "src.bin", "new/dir/.t.zunt-part", true,
       "new/ new/dir/ new/dir/.t.zunt-part=abc"},
      {"replaces a file", "old content", "src.bin", "old.bin", true, "old.bin=abc"},
      {"a mismatch leaves the target as it was", "user's content", "other.bin", "kept.txt", false,
       "kept.txt=user's content"},
      {"a missing source", "user's content", "missing", "kept.txt", false, "kept.txt=user's content"},
      {"a folder link on the way", nullptr, "src.bin", "dirlink/t.bin", false, ""},
      {"a source behind a link", nullptr, "dirlink/src.bin", "t.bin", false, ""},
      {"an unclean target", nullptr, "src.bin", "a/../t.bin", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, but keeps the source and the link that all rows share.
    for (const fs::directory_entry& e : fs::directory_iterator(root_)) {
      if (e.path() != src && e.path() != root_ / "dirlink") fs::remove_all(e.path());
    }
    // As long as the right content but with one letter changed, so only the hash can tell them
    // apart.
    write("other.bin", "abd");
    if (c.existing != nullptr) write(c.target, c.existing);
    // Takes the target's folder and path, then the source's, then the expected hash. The hash
    // comes back only when the file was placed.
    const std::optional<std::string> hash = place_verified_file(root_, c.target, root_, c.source, abc);
    EXPECT_EQ(hash, c.placed ? std::optional(abc) : std::nullopt);
    fs::remove(root_ / "other.bin");
    fs::remove(root_ / "dirlink");
    // The source and the link are moved out of the way for the listing and put back for the next
    // row.
    fs::rename(src, base_ / "src.bin");
    EXPECT_EQ(c.after, listing(root_));  // no temporary file stays behind
    fs::rename(base_ / "src.bin", src);
    fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  }
  // The source is copied, not moved, and survives every row.
  EXPECT_EQ("abc", read_file(src));
  EXPECT_EQ("src.bin=abc", listing(base_ / "outside"));
}

// Partial files left by earlier versions carry their mark in this attribute, and still resume.
TEST_F(OpsTest, APartialFileMarkIsTheExtendedAttributeEarlierVersionsSet) {
  write(".a.zunt-part", "bytes");
  const std::string path = (root_ / ".a.zunt-part").string();
  // The value is stored as two bytes without a terminating zero.
  ASSERT_EQ(::setxattr(path.c_str(), "user.zunt-sync.etag", "v1", 2, 0), 0);
  Result<PartialFile> file = PartialFile::open(root_, ".a.zunt-part", PartialFile::Mode::Read);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->mark(), "v1");
  // The file was opened for reading, and the mark can still be changed.
  ASSERT_TRUE(file->set_mark("v2"));
  char buf[8] = {};
  // A length of 2 shows that the old mark was replaced, not extended. The zeroed buffer supplies
  // the end of the string.
  EXPECT_EQ(::getxattr(path.c_str(), "user.zunt-sync.etag", buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf), "v2");
}

}  // namespace
}  // namespace zunt::localfs
