#include "model.hpp"

#include <gtest/gtest.h>

namespace zunt::model {
namespace {

TEST(ModelTest, LowerCaseUsesFullUnicodeMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case kCases[] = {
      {"Docs/Report.TXT", "docs/report.txt"},
      {"ÄÖÜ/Straße", "äöü/straße"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"İ", "i\xcc\x87"},            // dotted capital I lowers to i plus a combining dot
      {"A\xff" "B", "a\xff" "b"},     // not UTF-8: ASCII lowered, other bytes kept
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.lower, lower_case(c.text));
  }
}

}  // namespace
}  // namespace zunt::model
