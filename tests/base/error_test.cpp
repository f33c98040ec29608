/*
 * Checks how an error and the contexts wrapped around it turn into text and how a typed payload is
 * found again. Each context() call adds a new outermost link, so chains built left to right print
 * in reverse order. The layout tests run tables of chains against exact strings.
 */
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
  // A single cause is printed without a number; from two on they count from 0, outermost first.
  // Further lines of a cause align under its text, so the indent is 4 spaces unnumbered and 7
  // after "1: ".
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
  // payload() looks at the outermost link alone, here the context, while is_interrupted() searches
  // the whole chain.
  EXPECT_EQ(nullptr, e.payload<Interrupted>());
  EXPECT_EQ("syncing 'Docs': stopped for a waiting command", e.to_string());

  Error io = io_error(ENOENT, "opening '/x'");
  // Stops the test on null, since the next check dereferences the result.
  ASSERT_NE(nullptr, io.find<IoError>());
  EXPECT_EQ(ENOENT, io.find<IoError>()->code);
  EXPECT_FALSE(is_interrupted(io));
  EXPECT_EQ("opening '/x': No such file or directory (os error 2)", io.to_string());
}

TEST(ErrorTest, FullChainShowsEachTextOnce) {
  struct Case {
    Error error;
    const char* full;
  };
  // A cause is left out when the link above equals it or ends in ": " plus its text; "x: y: x"
  // keeps both ends because only neighbours are compared.
  const Case kCases[] = {
      // A link that shows its cause's text within its own.
      {Error("refused").context("can't reach the server: refused"), "can't reach the server: refused"},
      {Error("refused").context("can't reach the server: refused").context("listing /p1"),
       "listing /p1: can't reach the server: refused"},
      {Error("missing field `x`").context("bad body").context("can't reach the server: bad body"),
       "can't reach the server: bad body: missing field `x`"},
      {Error("no root").context("no root"), "no root"},
      // Distinct texts stay, even when one holds the other's words.
      {Error("refused").context("not refused"), "not refused: refused"},
      {Error("a").context("a: b"), "a: b: a"},
      {Error("b").context("a: b").context("c"), "c: a: b"},
      {Error("x").context("y").context("x"), "x: y: x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(c.full, c.error.to_string());
  }
}

}  // namespace
}  // namespace zunt
