/*
 * Checks scanning, single look-ups, busy detection, hashing, file identity and path conversion
 * against real files in a temporary folder. The fixture writes files with chosen contents and
 * times, so results can be compared with exact text: a scan result is rendered to lines, and can
 * also be made in a child process without root rights. Rules are read from the ignore file at the
 * moment they are asked for, so a test has to write that file before its scan or look-up. The path
 * and clock tests at the end need no folder.
 */
#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;

// Runs `fn` in a child process with the privileges of an ordinary user, so that permission bits
// count even when the tests run as root; hands back what `fn` returned. None when privileges
// can't be dropped.
std::optional<std::string> as_ordinary_user(const std::function<std::string()>& fn) {
  // Without root, permission bits already count, so `fn` runs right here with no fork.
  if (::geteuid() != 0) return fn();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // The child works on a copy of the process: of what `fn` does in memory, only its returned
  // string gets back, through the pipe.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because once the user id is dropped the process may no longer change
    // its group. `_exit` ends the child without the exit handlers or the stdio buffers inherited
    // from the test process, which would otherwise run or be flushed twice.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string out = fn();
    const ssize_t n = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the end of the pipe, which comes only once no write end is open; that is why the
  // parent closed its own copy first. Waiting for the child before reading could hang, since a
  // child with more output than the pipe holds blocks in its write.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit 3 (privileges kept), exit 4 (output not written whole) and death by a signal all come out
  // as none.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Digest in lowercase hex, worked out in one OpenSSL call on data in memory, as a yardstick for
// the hashing of files.
std::string sha256_of(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep the leading zero: 0x0a becomes "0a", not "a".
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class LocalfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // Others may list and enter the root, or the child that gave up root rights could not scan it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    // Runs while `temp_` still exists, as members are destroyed after TearDown. With an error
    // code, one folder that fails does not throw and keep the rest from being restored.
    for (const fs::path& p : restore_) fs::permissions(p, fs::perms::owner_all, ec);
  }

  // Makes the missing parent folders too, and replaces the content of a file that is already
  // there.
  void write(const std::string& rel, std::string_view content = "") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void set_time(const std::string& rel, int64_t ms) {
    // Splits milliseconds into seconds and nanoseconds: 1700000000123 gives 1700000000 s and
    // 123000000 ns. Access and modification time get the same value. `ms` must not be negative, as
    // the remainder would then be a negative nanosecond count.
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  ignore::IgnoreRules rules() const { return ignore::load_ignore_file(root_); }

  zunt::test_support::TempDir temp_{"zunt-localfs"};
  fs::path root_;
  std::vector<fs::path> restore_;  // folders whose permissions a test took away
};

// One line per entry in scan order ("D rel" or "F rel size mtime"), then "U rel" per unreadable folder.
std::string render(const Result<ScanResult>& r) {
  // An error becomes text as well, so it can pass through the child's pipe and never looks like an
  // empty scan, which renders as "".
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const model::LocalEntry& e : r->entries) {
    out += e.is_dir ? fmt::format("D {}\n", e.rel) : fmt::format("F {} {} {}\n", e.rel, e.size, e.mtime);
    // A scan leaves file id and hash unset; the rendered line would not show them, so they are
    // checked here.
    EXPECT_FALSE(e.file_id || e.hash) << e.rel;
  }
  for (const std::string& u : r->unreadable) out += fmt::format("U {}\n", u);
  return out;
}

// The newline at the end of the text adds no empty line, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(LocalfsTest, ScanReportsExactlyTheItemsInRelOrder) {
  write("top.txt", "12345");
  set_time("top.txt", 1700000000123);
  write("a/file.txt", "x");
  set_time("a/file.txt", 1600000000999);
  write("a/b/deep.txt", "deep");
  set_time("a/b/deep.txt", 1500000000000);
  fs::create_directories(root_ / "a/b/empty");
  // None of the links may show up, whether they lead to a file, a folder, nothing or out of the
  // pair, and neither may the fifo.
  fs::create_symlink(root_ / "top.txt", root_ / "link_file");
  fs::create_directory_symlink(root_ / "a", root_ / "link_dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directory_symlink("/etc", root_ / "a/link_out");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  // The byte 0xFF occurs in no valid UTF-8, so this name can't be a rel.
  write("bad\xFFname.txt", "bad");
  // No ignore file is written in this test, so what follows is left out without any user rule.
  write("node_modules/x/index.js", "js");
  write(".DS_Store", "meta");
  write(".a.zunt-part", "part");
  write("locked/inner.txt", "secret");
  set_time("locked/inner.txt", 1400000000000);
  // Taken away last, since the file inside has to be written and dated first; TearDown gives the
  // permissions back.
  fs::permissions(root_ / "locked", fs::perms::none);
  restore_.push_back(root_ / "locked");

  const fs::path root = root_;
  const std::optional<std::string> scanned =
      as_ordinary_user([&] { return render(scan(root, "", ignore::load_ignore_file(root))); });
  if (!scanned) GTEST_SKIP() << "can't drop privileges";

  // "locked" appears twice: as an item, because its parent can be listed, and as unreadable,
  // because its own content can't. The file inside is not reported.
  const std::vector<std::string> expected = {
      "D a",
      "D a/b",
      "F a/b/deep.txt 4 1500000000000",
      "D a/b/empty",
      "F a/file.txt 1 1600000000999",
      "D locked",
      "F top.txt 5 1700000000123",
      "U locked",
  };
  EXPECT_EQ(expected, lines_of(*scanned));
}

// Rel order puts a folder's content after the names that extend the folder's name with a byte
// below "/" ("a b", "a-b", "a.txt"), and before those above it ("a0", "ab"), at every depth.
TEST_F(LocalfsTest, ScanOrderIsTheOrderOfWholeRels) {
  // By byte value, space, "-" and "." come before "/", and "0" after it. Under "a" this gives
  // "a/b", "a/b-c", "a/b.txt", "a/b/c", "a/b/empty", "a/b0", so a walk that finishes each folder
  // before its next sibling would get it wrong.
  const std::vector<std::string> files = {
      "a.txt",         "a-b",   "a b/x",      "a0",         "ab/x",         "A",
      "a/b.txt",       "a/b/c", "a/b-c",      "a/b0/x/y/z", "a/b0/x/y.txt", "a/b0/x.txt",
      "a/b0/x/z/last", "a/c",   "b/\xC3\x84", "b/Z",        "b/z",          "b/_"};
  for (const std::string& f : files) write(f);
  fs::create_directories(root_ / "a/b/empty");
  const Result<ScanResult> r = scan(root_, "", rules());
  ASSERT_TRUE(r);
  std::vector<std::string> rels;
  for (const model::LocalEntry& e : r->entries) rels.push_back(e.rel);
  // std::string compares bytes as unsigned, so the set's own order is the wanted one, with
  // "b/\xC3\x84" after "b/z".
  std::set<std::string> expected;
  for (const std::string& f : files) {
    // Adds each parent folder of the file: "a/b0/x.txt" gives "a" and "a/b0", then the file itself
    // below. The set swallows repeats.
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      expected.insert(f.substr(0, slash));
    expected.insert(f);
  }
  expected.insert("a/b/empty");
  EXPECT_EQ(rels, std::vector<std::string>(expected.begin(), expected.end()));

  // A scan from "a" holds "a" itself and what lies below it, but not neighbours such as "a b" or
  // "a.txt" that merely share the prefix.
  CompactScan from_a;
  ASSERT_TRUE(scan_into(root_, "a", rules(), from_a));
  std::vector<std::string> below;
  for (const ScanItem& item : from_a.items) below.emplace_back(from_a.rel(item));
  std::vector<std::string> wanted;
  for (const std::string& rel : expected) {
    if (rel == "a" || rel.starts_with("a/")) wanted.push_back(rel);
  }
  EXPECT_EQ(below, wanted);
}

TEST_F(LocalfsTest, ScanFromAStartRel) {
  write("a/b/c.txt", "c");
  set_time("a/b/c.txt", 1000);
  write("a/d.txt");
  set_time("a/d.txt", 2000);
  fs::create_directory_symlink(root_ / "a", root_ / "link");

  // The start item is part of its own scan, be it a folder or a file.
  EXPECT_EQ("D a/b\nF a/b/c.txt 1 1000\n", render(scan(root_, "a/b", rules())));
  EXPECT_EQ("F a/d.txt 0 2000\n", render(scan(root_, "a/d.txt", rules())));
  // A start that does not exist is an empty success, unlike a missing pair folder, which is an
  // error.
  EXPECT_EQ("", render(scan(root_, "missing", rules())));
  EXPECT_EQ("", render(scan(root_, "link/b", rules())));  // behind a link
  EXPECT_EQ("", render(scan(root_, "link", rules())));
  EXPECT_EQ("", render(scan(root_, "a/b/../b", rules())));  // not a rel of any item
  const std::vector<std::string> whole = lines_of(render(scan(root_, "", rules())));
  // The four are "a", "a/b", "a/b/c.txt" and "a/d.txt"; the link is not counted.
  EXPECT_EQ(whole.size(), 4u);

  // Scans appended to one compact form keep each other's items, a failed one too.
  CompactScan both;
  ASSERT_TRUE(scan_into(root_, "a/b", rules(), both));
  ASSERT_TRUE(scan_into(root_, "a/d.txt", rules(), both));
  EXPECT_FALSE(scan_into(root_ / "missing", "", rules(), both));
  std::vector<std::string> rels;
  for (const ScanItem& item : both.items) rels.emplace_back(both.rel(item));
  EXPECT_EQ(rels, (std::vector<std::string>{"a/b", "a/b/c.txt", "a/d.txt"}));
  ASSERT_EQ(both.items.size(), 3u);
  // Fields not named here keep their defaults, so this also checks that a folder carries no time
  // of its own.
  EXPECT_EQ(both.entry(both.items[0]), (model::LocalEntry{.rel = "a/b", .is_dir = true}));
  EXPECT_EQ(both.entry(both.items[1]), (model::LocalEntry{.rel = "a/b/c.txt", .size = 1, .mtime = 1000}));
}

// Partial files are never entries, but the scan names those it meets, so that leftovers can go.
TEST_F(LocalfsTest, ScanNamesThePartialFilesOfTheFoldersItLists) {
  write(".zuntignore", "skipped/\n");
  write(".top.txt.zunt-part", "x");
  write("d/.f.bin.zunt-part", "x");
  write("d/.f.bin.compare.zunt-part", "x");
  write("d/f.zunt-part", "not one of ours: no leading dot");
  write("d/..zunt-part", "no name inside");
  // Its folder is ignored and therefore not listed, so this partial file goes unnamed.
  write("skipped/.g.zunt-part", "x");
  fs::create_directories(root_ / "d/.h.zunt-part");  // a folder of that name is no partial file
  fs::create_symlink(root_ / "d/f.zunt-part", root_ / "d/.l.zunt-part");
  const Result<ScanResult> r = scan(root_, "", rules());
  ASSERT_TRUE(r);
  // Compared as a set, so the order of `parts` is left open.
  std::set<std::string> parts(r->parts.begin(), r->parts.end());
  EXPECT_EQ(parts, (std::set<std::string>{".top.txt.zunt-part", "d/.f.bin.compare.zunt-part",
                                          "d/.f.bin.zunt-part"}));
  for (const model::LocalEntry& e : r->entries) EXPECT_FALSE(e.rel.ends_with(".zunt-part")) << e.rel;
  CompactScan one;
  ASSERT_TRUE(scan_into(root_, "d", rules(), one));
  EXPECT_EQ(one.parts.size(), 2u);
}

TEST_F(LocalfsTest, ScanOfAMissingPairFolderFails) {
  const Result<ScanResult> r = scan(root_ / "missing", "", rules());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<IoError>(), nullptr);
  // The system's error number is kept inside the error, so callers can tell a missing folder from
  // other failures.
  EXPECT_EQ(r.error().find<IoError>()->code, ENOENT);
}

TEST_F(LocalfsTest, ScanLeavesOutWhatTheUserRulesIgnore) {
  // The last rule can't bring the file back, because its folder is ignored as a whole. The ignore
  // file itself stays an ordinary item.
  write(".zuntignore", "*.log\nlogs/\n!logs/keep.txt\n");
  write("a.log");
  write("logs/keep.txt");
  write("keep.txt");
  const Result<ScanResult> r = scan(root_, "", rules());
  ASSERT_TRUE(r);
  std::set<std::string> rels;
  for (const model::LocalEntry& e : r->entries) rels.insert(e.rel);
  EXPECT_EQ(rels, (std::set<std::string>{".zuntignore", "keep.txt"}));
  // The single look-up agrees with the walk about what lies in an ignored folder.
  EXPECT_FALSE(stat_entry(root_, "logs/keep.txt", rules()));
}

TEST_F(LocalfsTest, StatEntryAndExactCase) {
  write("README.md", "hello");
  set_time("README.md", 42000);
  write("Docs/a.txt");
  fs::create_directory_symlink(root_ / "Docs", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  write("Thumbs.db");

  const std::optional<model::LocalEntry> readme = stat_entry(root_, "README.md", rules());
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->size, 5u);
  EXPECT_EQ(readme->mtime, 42000);
  EXPECT_FALSE(readme->is_dir);
  const std::optional<model::LocalEntry> docs = stat_entry(root_, "Docs", rules());
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->is_dir);
  EXPECT_EQ(docs->size, 0u);
  // In turn: wrong case in the name, wrong case in a folder, nothing there, a link, a path through
  // a link, a fifo, and a name ignored without a user rule.
  for (const char* rel : {"Readme.md", "docs/a.txt", "missing", "link", "link/a.txt", "fifo", "Thumbs.db"}) {
    EXPECT_FALSE(stat_entry(root_, rel, rules())) << rel;
  }

  // The empty rel stands for the pair folder itself. Below, each part of a rel has to match in
  // case, the folder as well as the last name.
  EXPECT_TRUE(exists_exact_case(root_, ""));
  EXPECT_TRUE(exists_exact_case(root_, "Docs/a.txt"));
  EXPECT_FALSE(exists_exact_case(root_, "Readme.md"));
  EXPECT_FALSE(exists_exact_case(root_, "docs/a.txt"));
  EXPECT_FALSE(exists_exact_case(root_, "Docs/A.txt"));
}

TEST_F(LocalfsTest, BusyReason) {
  const int64_t now = 1'700'000'000'000;
  // The owner file's name is "~$" plus the document's name, either whole ("~$notes.docx") or with
  // its first two characters replaced ("letter.docx" gives "~$tter.docx").
  write("report.docx");
  write("letter.docx");
  write("~$tter.docx");
  write("notes.docx");
  write("~$notes.docx");
  write("ab");
  write("~$");
  write("sub/xy");
  write("sub/~$xy");
  constexpr auto kWriting = BusyKind::StillBeingWritten;
  constexpr auto kOffice = BusyKind::OpenInOffice;
  struct Case {
    const char* rel;
    int64_t mtime;
    std::optional<BusyKind> reason;
  };
  // A file counts as being written while its age is under 1500 ms: 1499 does, 1500 does not. A
  // time in the future counts too, one before 1970 does not. The owner file rows use time 0, so
  // their age can't be the reason found.
  const Case kCases[] = {
      {"report.docx", now - 1499, kWriting},
      {"report.docx", now - 1500, std::nullopt},
      {"report.docx", now + 60000, kWriting},
      {"report.docx", -5, std::nullopt},
      {"letter.docx", 0, kOffice},  // the shortened owner name
      {"notes.docx", 0, kOffice},
      {"ab", 0, std::nullopt},  // two characters: only "~$ab" would count
      {"sub/xy", 0, kOffice},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(busy_reason(root_, c.rel, c.mtime, now), c.reason) << c.rel << " at " << c.mtime;
  }
  // Without an injected clock, a file written long ago and without owner files is not busy.
  EXPECT_FALSE(busy_reason(root_, "report.docx", 1000));
}

TEST_F(LocalfsTest, HashesWholeFilesAroundTheBufferSize) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Sizes just below, at and just above 1 MiB, an exact multiple, and one ending in a 7-byte rest,
  // where a loop reading in blocks would slip.
  const size_t kSizes[] = {0, 3, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 3 * kMiB + 7};
  for (size_t size : kSizes) {
    std::string data(size, '\0');
    // The pattern repeats every 1792 bytes, which does not divide 1 MiB, so successive 1 MiB
    // blocks differ, and one that is skipped, repeated or swapped changes the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    if (size == 3) data = "abc";
    write("f", data);
    const Result<std::string> hash = hash_file(root_ / "f");
    ASSERT_TRUE(hash) << size;
    EXPECT_EQ(*hash, sha256_of(data)) << size;
  }
  write("empty");
  // Fixed digests, so that these checks don't lean on the helper above.
  EXPECT_EQ(*hash_file(root_ / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write("abc", "abc");
  // The job is a callable that gives the hash when called; here it is run on the spot.
  EXPECT_EQ(*hash_file_job(root_, "abc")(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(LocalfsTest, HashRefusesWhatIsNotARegularFile) {
  write("real", "x");
  fs::create_symlink(root_ / "real", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(root_ / "dir");
  // The fifo has no writer, so a plain blocking open for reading would hang the test instead of
  // being refused.
  for (const char* name : {"link", "fifo", "dir"}) {
    const Result<std::string> r = hash_file(root_ / name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().to_string().find("not a regular file"), std::string::npos) << r.error().to_string();
  }
  const Result<std::string> missing = hash_file(root_ / "missing");
  ASSERT_FALSE(missing);
  // A missing file is told apart from one of the wrong kind by its error number.
  EXPECT_EQ(missing.error().find<IoError>()->code, ENOENT);
}

TEST_F(LocalfsTest, FileIdentitySurvivesARename) {
  write("a.txt", "a");
  const std::optional<std::string> before = file_identity(root_ / "a.txt");
  ASSERT_TRUE(before);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
  // Device and inode in hex: device 0x801 with inode 0x1f would give "i801:1f".
  EXPECT_EQ(*before,
            fmt::format("i{:x}:{:x}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  EXPECT_EQ(file_identity(root_ / "b.txt"), before);
  EXPECT_FALSE(file_identity(root_ / "a.txt"));
  // Same content but another file. "b.txt" still holds the first inode, so the new file can't be
  // given that number.
  write("c.txt", "a");
  EXPECT_NE(file_identity(root_ / "c.txt"), before);
}

TEST(LocalPathTest, PathsAndRels) {
  EXPECT_EQ(local_path("/sync", ""), fs::path("/sync"));
  EXPECT_EQ(local_path("/sync", "a/b.txt"), fs::path("/sync/a/b.txt"));
  EXPECT_EQ(local_path("/sync", "a\\b:c"), fs::path("/sync/a\\b:c"));  // ordinary name characters here
  // A rel that is not clean is refused, never rewritten into another item's path.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"../../etc/cron.d/x", "sub/../b", "a//b", "a/", "/a", ".",
                                               "a/./b", "..", "a\nb", "a\x7F", std::string_view("a\0b", 3)}) {
    // The last bad rel holds a NUL byte and needs its explicit length, as a plain literal would
    // end at "a".
    const Result<fs::path> path = local_path("/sync", bad);
    ASSERT_FALSE(path) << bad << " gave " << path->string();
    ASSERT_NE(path.error().find<IoError>(), nullptr);
    EXPECT_EQ(path.error().find<IoError>()->code, EINVAL);
  }

  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> rel;
  };
  // The root must match whole path parts, so "/syncer" is not under "/sync", and a slash at its
  // end makes no difference. The root itself gives the empty rel, which is not the same as none.
  // Paths under the root still give none when their rel would not be clean or valid UTF-8.
  const Case kCases[] = {
      {"/sync", "/sync/a/b.txt", "a/b.txt"},
      {"/sync", "/sync", ""},
      {"/sync/", "/sync/a", "a"},
      {"/sync", "/syncer/a", std::nullopt},
      {"/sync", "/Sync/a", std::nullopt},
      {"/sync", "/", std::nullopt},
      {"/sync", "/sync/a\\b", "a\\b"},
      {"/sync", "/sync/bad\xFF/x", std::nullopt},
      {"/sync", "/sync/a/../b", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rel_under_root(c.root, c.path), c.rel) << c.root << " " << c.path;
  }
}

TEST(ClockTest, NowIsTheWallClockInMilliseconds) {
  const int64_t system = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // A minute of slack allows for a slow run or a small clock step, yet still catches a wrong unit
  // or starting point. Doubles hold millisecond times of this size exactly.
  EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(system), 60'000.0);
}

}  // namespace
}  // namespace zunt::localfs
