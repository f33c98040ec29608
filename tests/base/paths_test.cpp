#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "support/paths.hpp"
#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::base {
namespace {

namespace fs = std::filesystem;

// Every case is checked both ways where the way back is exact; an unpaired surrogate survives both.
TEST(Utf16Test, ConvertsEveryUnitAndReadsUnpairedSurrogatesBack) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool back = true;  // utf8_from_utf16(utf16) gives utf8 again
  };
  const Case kCases[] = {
      {"", u""},
      {"plain/Zunt Sync", u"plain/Zunt Sync"},
      {"\xC3\xA4\xC3\x9F", u"\u00E4\u00DF"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a pair of surrogates
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a\xED\xA0\x80z", std::u16string(u"a") + char16_t{0xD800} + u"z"},                // unpaired high
      {"\xED\xBF\xBF", std::u16string(1, char16_t{0xDFFF})},                             // unpaired low
      {"\xED\xB0\x80\xED\xA0\x80", std::u16string{char16_t{0xDC00}, char16_t{0xD800}}},  // low before high
      {"\xED\xA0\x80\xF0\x9F\x98\x80", std::u16string{char16_t{0xD800}} + u"\U0001F600"},
      // Not UTF-8, nor a surrogate: one U+FFFD per maximal bad part, as lossy_utf8 gives it.
      {"a\xFF"
       "b",
       u"a\uFFFDb", false},
      {"\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"\xE2\x82", u"\uFFFD", false},
      {"\xED\xA0", u"\uFFFD\uFFFD", false},  // a surrogate cut short
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.utf16, utf16_from_utf8(c.utf8));
    const std::string back = utf8_from_utf16(c.utf16);
    if (c.back) {
      EXPECT_EQ(c.utf8, back);
    }
    EXPECT_EQ(c.utf16, utf16_from_utf8(back));
  }
}

// A name in other scripts goes to the disk under that name and comes back as the same text, and the
// path is the one the library's own UTF-8 form makes.
TEST(PathsTest, NamesInOtherScriptsRoundTripThroughTheDisk) {
  zunt::test_support::TempDir temp{"zunt-paths"};
  const std::string names[] = {"plain.txt", "\xC3\x84rger \xC3\x9F.txt", "\xE6\x97\xA5\xE6\x9C\xAC",
                               "\xCE\xA3\xCE\xA5\xCE\x9D", "smile \xF0\x9F\x98\x80"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = path_from_utf8(name);
    EXPECT_EQ(fs::path(std::u8string(name.begin(), name.end())), path);
    EXPECT_EQ(name, path_to_utf8(path));
    EXPECT_EQ(name, path_to_lossy_utf8(path));
    ASSERT_TRUE(replace_file(temp.path() / path, name));
    EXPECT_EQ(name, read_file(temp.path() / path).value());
  }
  std::set<std::string> listed;
  for (const fs::directory_entry& e : fs::directory_iterator(temp.path())) {
    listed.insert(path_to_utf8(e.path().filename()));
  }
  EXPECT_EQ(std::set<std::string>(std::begin(names), std::end(names)), listed);
  // Joined with a folder, the folder's text is kept before the name's.
  EXPECT_EQ(path_to_utf8(temp.path()) + static_cast<char>(fs::path::preferred_separator) + names[2],
            path_to_utf8(temp.path() / path_from_utf8(names[2])));
}

TEST(PathsTest, ANameThatIsNotUnicodeSurvivesAndShowsAsReplacement) {
  const fs::path bad = zunt::test_support::not_unicode_name();
  const std::string text = path_to_utf8(bad);
  EXPECT_FALSE(is_utf8(text));
  EXPECT_EQ(bad, path_from_utf8(text));
  EXPECT_EQ("bad\xEF\xBF\xBD.db", path_to_lossy_utf8(bad));
}

TEST(PathsTest, ANameThatIsNotUnicodeIsStoredAndListedUnderTheSameText) {
  ZUNT_REAL_WINDOWS_ONLY("Wine can't store a name holding an unpaired surrogate");
  const fs::path bad = zunt::test_support::not_unicode_name();
  zunt::test_support::TempDir temp{"zunt-paths"};
  ASSERT_TRUE(replace_file(temp.path() / bad, "x"));
  const fs::directory_iterator listed(temp.path());
  ASSERT_NE(fs::directory_iterator(), listed);
  EXPECT_EQ(path_to_utf8(bad), path_to_utf8(listed->path().filename()));
}

}  // namespace
}  // namespace zunt::base
