#include "model/model.hpp"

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
      {"İ", "i\xcc\x87"},  // dotted capital I lowers to i plus a combining dot
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // not UTF-8: ASCII lowered, other bytes kept
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.lower, lower_case(c.text));
  }
}

TEST(ModelTest, ParentAndFileName) {
  struct Case {
    const char* rel;
    const char* parent;
    const char* name;
  };
  const Case kCases[] = {
      {"a/b/c", "a/b", "c"},
      {"a", "", "a"},
      {"", "", ""},
      {"a/", "a", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(c.parent, parent_rel(c.rel));
    EXPECT_EQ(c.name, file_name(c.rel));
  }
}

TEST(ModelTest, ServerPathsAndBack) {
  struct Case {
    const char* folder;
    const char* rel;
    const char* path;
  };
  const Case kCases[] = {
      {"/", "", "/"},
      {"/", "a/b", "/a/b"},
      {"/Computer/Docs/", "x", "/Computer/Docs/x"},
      {"/Computer/Docs", "", "/Computer/Docs"},
      {"/Computer/Docs//", "a/b", "/Computer/Docs/a/b"},
      {"", "a", "/a"},
      {"", "", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.rel);
    EXPECT_EQ(c.path, server_path(c.folder, c.rel));
    EXPECT_EQ(std::optional<std::string>(c.rel), rel_of_server_path(c.folder, c.path));
  }
}

TEST(ModelTest, RelOfServerPathComparesWholeComponentsExactly) {
  struct Case {
    const char* folder;
    const char* path;
    std::optional<std::string> rel;
  };
  const Case kCases[] = {
      {"/Computer/Docs", "/Computer/Docs", ""},
      {"/Computer/Docs/", "/Computer/Docs/a/b", "a/b"},
      {"/Computer/Docs", "/Computer/Docs/", ""},
      {"/Computer/Docs", "/Computer", std::nullopt},
      {"/Computer/Docs", "/computer/docs/a", std::nullopt},
      {"/Computer/Docs", "/Computer/Docsx/a", std::nullopt},
      {"/Computer/Docs", "/Computer/Docs_/a", std::nullopt},
      {"/", "//a", "a"},
      {"/", "/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " vs " + c.path);
    EXPECT_EQ(c.rel, rel_of_server_path(c.folder, c.path));
  }
}

TEST(ModelTest, IsUnderMeansStrictlyBelowWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case kCases[] = {
      {"a/b", "a", true},
      {"a/b/c", "a", true},
      {"a", "a", false},
      {"ab", "a", false},
      {"ab/c", "a", false},
      {"A/b", "a", false},
      {"/a", "", true},
      {"a", "", false},
      {"/a", "/", true},
      {"/", "/", false},
      {"/home/x", "/home/", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.under, is_under(c.path, c.folder)) << c.path << " in " << c.folder;
}

TEST(ModelTest, WindowsNameProblem) {
  const char* kInvalid = "not a valid name";
  const char* kChars = "contains characters Windows doesn't allow";
  const char* kEnd = "ends with a space or a dot, which Windows doesn't allow";
  const char* kReserved = "is a name Windows reserves";
  struct Case {
    std::string name;
    const char* problem;  // null: none
  };
  const Case kCases[] = {
      {"", kInvalid},
      {".", kInvalid},
      {"..", kInvalid},
      {"a.b.", kEnd},
      {"...", kEnd},
      {"CON ", kEnd},
      {"a ", kEnd},
      {"a\tb", kChars},
      {"a|b", kChars},
      {"a\\b", kChars},
      {"a:b", kChars},
      {"a\"b", kChars},
      {"a*b", kChars},
      {"a<b", kChars},
      {"a>b", kChars},
      {"a?b", kChars},
      {std::string("a\0b", 3), kChars},
      {"a\x1f"
       ".",
       kChars},  // characters are tested before the ending
      {"con.txt", kReserved},
      {"Nul", kReserved},
      {"lpt3.tar.gz", kReserved},
      {"COM9", kReserved},
      {"PRN", kReserved},
      {"aux.", kEnd},
      {"COM0", nullptr},
      {"LPT10", nullptr},
      {"con .txt", nullptr},
      {"CONSOLE", nullptr},
      {"\xc3\x84rger.txt", nullptr},
      {"report.docx", nullptr},
      {".hidden", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> problem = windows_name_problem(c.name);
    if (c.problem == nullptr) {
      EXPECT_EQ(std::nullopt, problem);
    } else {
      EXPECT_EQ(std::optional<std::string_view>(c.problem), problem);
    }
  }
}

TEST(ModelTest, CleanRelsAndNames) {
  struct Case {
    std::string rel;
    bool clean;
  };
  const Case kCases[] = {
      {"", true},           {"a", true},
      {"a/b/c.txt", true},  {"a b/c%_*", true},
      {"..a/b..", true},    {"\xc3\x84rger", true},
      {"..", false},        {".", false},
      {"a/../b", false},    {"a/./b", false},
      {"a/..", false},      {"/etc/passwd", false},
      {"a//b", false},      {"a/", false},
      {"/", false},         {std::string("a\0b", 3), false},
      {"a\nb", false},      {"a/b\tc", false},
      {"a\x1b[31m", false}, {"a\x7f", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(c.clean, is_clean_rel(c.rel));
    // A single clean name is a clean rel without "/"; the empty text is no name.
    const bool name_clean = !c.rel.empty() && c.clean && c.rel.find('/') == std::string::npos;
    EXPECT_EQ(name_clean, is_clean_name(c.rel));
  }
}

}  // namespace
}  // namespace zunt::model
