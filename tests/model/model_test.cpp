#include "model/model.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace zunt::model {
namespace {

struct LowerCase {
  const char* text;
  const char* lower;
};

void expect_lower(std::initializer_list<LowerCase> cases) {
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.lower, lower_case(c.text));
  }
}

TEST(ModelTest, LowerCaseUsesFullUnicodeMapping) {
  expect_lower({
      {"", ""},
      {"Docs/Report.TXT", "docs/report.txt"},
      {"@[`{~", "@[`{~"},  // the neighbours of the ASCII letters stay
      {"ÀÉÎÕÜÝÞ/Straße", "àéîõüýþ/straße"},
      {"Ÿ Ǆ ǅ", "ÿ ǆ ǆ"},                      // capital and title-case forms
      {"İstanbul", "i\xcc\x87stanbul"},        // dotted capital I gives i and a combining dot, one byte more
      {"ISPARTA ı", "isparta ı"},              // no language's own rules: I stays i, dotless ı stays
      {"\u212a\u2126\u212b", "kωå"},           // Kelvin, Ohm and Angstrom signs take their letters' forms
      {"\u1e9e \u2c62 \u023a", "ß ɫ \u2c65"},  // forms of another length: 3 to 2 bytes, 2 to 3
      {"\U00010400 \u13a0 \U0001e900 \U0001e921",
       "\U00010428 \uab70 \U0001e922 \U0001e943"},                                   // up to the last one
      {"日本語 😀 ﬁ ä \U0001e943 \U0010ffff", "日本語 😀 ﬁ ä \U0001e943 \U0010ffff"},  // nothing to map
  });
}

TEST(ModelTest, LowerCaseTakesFinalSigmaFromItsContext) {
  expect_lower({
      {"ΣΟΦΟΣ", "σοφος"},
      {"ΟΔΟΣ ΣΟΦΙΑΣ/ΑΣ", "οδος σοφιας/ας"},  // at the end of each word
      {"Σ", "σ"},                            // a single letter is no word end
      {"1Σ 'Σ", "1σ 'σ"},                    // nor after a letter without case
      {"Α'Σ", "α'ς"},                        // a case-ignorable character is passed over before it...
      {"ΑΣ'", "ας'"},                        // ...and after it at the end...
      {"ΟΔΟΣ.txt", "οδοσ.txt"},              // ...and on to a cased letter, which makes it no word end
      {"ΑΣ\u0301", "ας\u0301"},              // a combining accent is case-ignorable too
      {"\u02b0Σ", "\u02b0ς"},  // a modifier letter both cased and case-ignorable counts as cased
  });
}

TEST(ModelTest, LowerCaseOfInvalidUtf8LowersOnlyAscii) {
  expect_lower({
      {"A\xff"
       "B",
       "a\xff"
       "b"},
      {"Ä\xff", "Ä\xff"},    // a bad byte anywhere keeps the other letters as they are
      {"Ab\xc3", "ab\xc3"},  // a sequence cut short
      {"\xc0\xaf"
       "A",
       "\xc0\xaf"
       "a"},                                       // an overlong form
      {"\xed\xa0\x80Σ", "\xed\xa0\x80Σ"},          // an encoded surrogate
      {"\xf4\x90\x80\x80Z", "\xf4\x90\x80\x80z"},  // above U+10FFFF
  });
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

// Each name of a rel is one name of the local path; what would lead to another item is refused,
// never rewritten.
TEST(ModelTest, LocalPathKeepsEachNameOneName) {
  const std::filesystem::path root = std::filesystem::path("pair");
  Result<std::filesystem::path> deep = local_path(root, "a/b c/d.txt");
  ASSERT_TRUE(deep) << deep.error().to_string();
  EXPECT_EQ(*deep, root / "a" / "b c" / "d.txt");
  EXPECT_EQ(local_path(root, "").value_or(""), root);

#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  struct Case {
    const char* rel;
    bool refused;
  };
  // Windows reads "\" as a separator and ":" as a drive or a file's stream; Linux reads neither.
  const Case kCases[] = {
      {"a/../b", true},
      {"a//b", true},
      {"a\\b", kWindows},
      {"..\\x", kWindows},
      {"a/file.txt:stream", kWindows},
      {"c:", kWindows},
      {"C:\\Windows", kWindows},
      {"a b/c*?.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    Result<std::filesystem::path> path = local_path(root, c.rel);
    EXPECT_EQ(c.refused, !path);
    if (!path) {
      ASSERT_NE(path.error().find<IoError>(), nullptr);
      EXPECT_EQ(path.error().find<IoError>()->code, EINVAL);
    }
  }
}

}  // namespace
}  // namespace zunt::model
