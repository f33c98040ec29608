// Reads of a pair's files by position, and what an item at a path is, on both systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "localfs/localfs.hpp"
#include "support/temp_dir.hpp"

namespace zunt::localfs {
namespace {

namespace fs = std::filesystem;

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "sub/f.bin", std::ios::binary) << "0123456789";
  }
  test_support::TempDir temp_{"zunt-read"};
  fs::path root_ = temp_.path();
};

TEST_F(ReadTest, ReadFileAtFillsTheBufferFromTheOffsetUntilTheFileEnds) {
  struct Case {
    uint64_t offset;
    size_t size;
    std::string want;  // what the buffer holds; fewer bytes only at the end of the file
  };
  const Case kCases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {7, 10, "789"}, {10, 5, ""}, {50, 5, ""}, {0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    std::string buffer(c.size, '\0');
    Result<size_t> got = read_file_at(root_, "sub/f.bin", c.offset, buffer);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(buffer.substr(0, *got), c.want);
  }
  // Only a regular file of the pair, by a clean rel.
  std::string buffer(4, '\0');
  for (const char* rel : {"sub", "sub/none.bin", "../f.bin", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(read_file_at(root_, rel, 0, buffer));
  }
}

TEST_F(ReadTest, PathKindTellsAFolderFromAnythingElse) {
  EXPECT_EQ(path_kind(root_), PathKind::Folder);
  EXPECT_EQ(path_kind(root_ / "sub"), PathKind::Folder);
  EXPECT_EQ(path_kind(root_ / "sub/f.bin"), PathKind::Other);
  EXPECT_EQ(path_kind(root_ / "none"), PathKind::Gone);
  EXPECT_EQ(path_kind(root_ / "sub/f.bin/below"), PathKind::Gone);
}

}  // namespace
}  // namespace zunt::localfs
