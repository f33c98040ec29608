#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zunt::base {
namespace {

// Each case is checked both ways: the text is valid exactly when the repair leaves it unchanged.
TEST(Utf8Test, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // U+0800, the first three-byte value
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last value
      {"\xC0\xAF", r + r},                       // overlong form: each byte bad
      {"\xE0\x9F\xBF", r + r + r},               // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"\xE2\x82"
       "A",
       r + "A"},                   // a cut three-byte sequence is one replacement
      {"a\xF0\x9F\x98", "a" + r},  // cut at the end of the text
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80", r},
      {"a\xFF"
       "b",
       "a" + r + "b"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.in == c.want) << c.in;
  }
}

}  // namespace
}  // namespace zunt::base
