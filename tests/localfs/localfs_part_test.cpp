// A download's partial file on both systems: how each mode opens it, and its version mark, which
// must mark that file alone and never be seen as an item of the pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "localfs/localfs.hpp"
#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;
using Mode = PartialFile::Mode;

constexpr const char* kPart = "sub/.a.txt.zunt-part";

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "sub"); }
  void write(const std::string& rel, std::string_view content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::optional<std::string> mark_of(const std::string& rel) {
    Result<PartialFile> file = PartialFile::open(root_, rel, Mode::Read);
    return file ? file->mark() : std::nullopt;
  }
  void set_mark(const std::string& rel, std::string_view version) {
    Result<PartialFile> file = PartialFile::open(root_, rel, Mode::Read);
    ASSERT_TRUE(file) << file.error().to_string();
    Status set = file->set_mark(version);
    ASSERT_TRUE(set) << set.error().to_string();
  }

  test_support::TempDir temp_{"zunt-part"};
  fs::path root_ = temp_.path();
};

TEST_F(PartialFileTest, EachModeOpensAsItSays) {
  // Neither reading nor appending makes a file that is not there.
  for (Mode mode : {Mode::Read, Mode::Append}) {
    EXPECT_FALSE(PartialFile::open(root_, kPart, mode));
    EXPECT_FALSE(fs::exists(root_ / kPart));
  }
  // Nor does any mode make a folder.
  EXPECT_FALSE(PartialFile::open(root_, "none/.a.zunt-part", Mode::Create));
  EXPECT_FALSE(fs::exists(root_ / "none"));

  Result<PartialFile> made = PartialFile::open(root_, kPart, Mode::Create);
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_TRUE(made->append("first "));
  ASSERT_TRUE(made->append("bytes"));
  EXPECT_EQ(made->length().value_or(0), 11u);
  ASSERT_TRUE(made->sync());
  ASSERT_TRUE(made->close());
  EXPECT_EQ(read(kPart), "first bytes");

  // Appending writes at the end, whatever was read before.
  Result<PartialFile> more = PartialFile::open(root_, kPart, Mode::Append);
  ASSERT_TRUE(more) << more.error().to_string();
  EXPECT_EQ(more->length().value_or(0), 11u);
  ASSERT_TRUE(more->append(", more"));
  ASSERT_TRUE(more->close());
  EXPECT_EQ(read(kPart), "first bytes, more");

  // Emptied on its own, or by opening to create.
  Result<PartialFile> again = PartialFile::open(root_, kPart, Mode::Append);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->truncate());
  ASSERT_TRUE(again->append("x"));
  ASSERT_TRUE(again->close());
  EXPECT_EQ(read(kPart), "x");
  ASSERT_TRUE(PartialFile::open(root_, kPart, Mode::Create));
  EXPECT_EQ(read(kPart), "");

  // A folder of that name is not a partial file; a rel that leaves the pair is refused.
  fs::create_directory(root_ / "sub/.dir.zunt-part");
  for (Mode mode : {Mode::Read, Mode::Append, Mode::Create}) {
    EXPECT_FALSE(PartialFile::open(root_, "sub/.dir.zunt-part", mode));
    EXPECT_FALSE(PartialFile::open(root_, "../x.zunt-part", mode));
  }
}

TEST_F(PartialFileTest, TheMarkNamesTheVersionUntilTakenAway) {
  write(kPart, "bytes");
  EXPECT_EQ(mark_of(kPart), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(set_mark(kPart, "v1"));
  EXPECT_EQ(mark_of(kPart), "v1");
  ASSERT_NO_FATAL_FAILURE(set_mark(kPart, "a longer \"version\" 2"));
  EXPECT_EQ(mark_of(kPart), "a longer \"version\" 2") << "a new mark replaces the old one whole";
  EXPECT_EQ(read(kPart), "bytes") << "marking leaves the content alone";

  // What a mark can't hold is refused, and the mark stays as it was.
  Result<PartialFile> file = PartialFile::open(root_, kPart, Mode::Read);
  ASSERT_TRUE(file);
  for (std::string_view bad : {"", "two\nlines", "v\r"}) EXPECT_FALSE(file->set_mark(bad)) << bad;
  EXPECT_EQ(file->mark(), "a longer \"version\" 2");

  file->remove_mark();
  EXPECT_EQ(mark_of(kPart), std::nullopt);
  file->remove_mark();  // none is fine
}

// A mark belongs to the file it was set on: not to one made later under that name, and it is gone
// with the file when the partial file is dropped.
TEST_F(PartialFileTest, TheMarkMarksThatFileAlone) {
  write(kPart, "old bytes");
  ASSERT_NO_FATAL_FAILURE(set_mark(kPart, "v1"));
  const fs::path moved = root_ / "elsewhere";
  fs::rename(root_ / kPart, moved);  // deleted by hand, so to speak, kept so that its id stays taken
  write(kPart, "new bytes");
  EXPECT_EQ(mark_of(kPart), std::nullopt);

  ASSERT_NO_FATAL_FAILURE(set_mark(kPart, "v2"));
  ASSERT_TRUE(drop_part(root_, "sub/a.txt"));
  EXPECT_FALSE(fs::exists(root_ / kPart));
  write(kPart, "bytes again");
  EXPECT_EQ(mark_of(kPart), std::nullopt);
}

// Whatever keeps the mark is never an item of the pair, and goes when the partial file is placed or
// dropped: nothing of it is left in the folder.
TEST_F(PartialFileTest, TheMarkIsNoItemAndLeavesNothingBehind) {
  write(kPart, "whole");
  ASSERT_NO_FATAL_FAILURE(set_mark(kPart, "v1"));
  Result<ScanResult> scanned = scan(root_, "", ignore::load_ignore_file(root_));
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  ASSERT_EQ(scanned->entries.size(), 1u);
  EXPECT_EQ(scanned->entries[0].rel, "sub");
  EXPECT_EQ(scanned->parts, std::vector<std::string>{kPart});

  ASSERT_TRUE(place_part(root_, "sub/a.txt"));
  write("sub/.b.txt.zunt-part", "dropped");
  ASSERT_NO_FATAL_FAILURE(set_mark("sub/.b.txt.zunt-part", "v1"));
  ASSERT_TRUE(drop_part(root_, "sub/b.txt"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "sub")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read("sub/a.txt"), "whole");
}

}  // namespace
}  // namespace zunt::localfs
