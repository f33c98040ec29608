#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zunt {
namespace {

TEST(ErrorTest, EndingErrorLayoutByNumberOfCauses) {
  struct Case {
    Error error;
    const char* printed;
  };
  const Case kCases[] = {
      {Error("set --state"), "Error: set --state\n"},
      {Error("gone").context("not signed in"), "Error: not signed in\n\nCaused by:\n    gone\n"},
      {Error("c").context("b").context("a").context("top"),
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {Error("two\nlines").context("top"), "Error: top\n\nCaused by:\n    two\n    lines\n"},
      {Error("two\nlines").context("mid").context("top"),
       "Error: top\n\nCaused by:\n    0: mid\n    1: two\n       lines\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(c.printed, format_ending_error(c.error));
  }
}

TEST(ErrorTest, PayloadIsFoundThroughContexts) {
  Error e = interrupted().context("syncing 'Docs'");
  EXPECT_TRUE(is_interrupted(e));
  EXPECT_EQ(nullptr, e.payload<Interrupted>());
  EXPECT_EQ("syncing 'Docs': stopped for a waiting command", e.to_string());

  Error io = io_error(ENOENT, "opening '/x'");
  ASSERT_NE(nullptr, io.find<IoError>());
  EXPECT_EQ(ENOENT, io.find<IoError>()->code);
  EXPECT_FALSE(is_interrupted(io));
  EXPECT_EQ("opening '/x': No such file or directory (os error 2)", io.to_string());
}

}  // namespace
}  // namespace zunt
