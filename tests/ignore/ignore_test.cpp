/*
 * Checks which paths get ignored and for what reason: a built-in name in one of the components, a
 * build folder with a marker file beside it, or a gitignore-style line in .zuntignore. The
 * built-in names are tested as plain strings. The other tests lay out a temporary folder, load its
 * rules with load_ignore_file and ask about relative paths, or feed lines straight to the builder.
 * Files go down before the rules are loaded, and the paths asked about need not exist. A rule file
 * that can't be used leaves the user rules null, while a single bad line costs only itself.
 */
#include "ignore/ignore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ignore/ignore_gitignore.hpp"
#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::ignore {
namespace {

namespace fs = std::filesystem;

class IgnoreTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, std::string_view content = "") {
    // Opening a stream doesn't create folders, and a failed open would pass unnoticed here, so the
    // parents are made first.
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps line ends and odd bytes just as given. Opening truncates, so writing the
    // same rel again replaces the earlier content, and the unnamed stream is closed by the end of
    // the statement, before the rules are read.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }
  // Loads afresh at each call, so a test that changes the folder halfway sees the change in its
  // next question.
  IgnoreRules rules() const { return load_ignore_file(root_); }

  zunt::test_support::TempDir temp_{"zunt-ignore"};
  fs::path root_ = temp_.path();
};

TEST(BuiltinTest, EveryNameAndPatternHasAHitAndANearMiss) {
  struct Case {
    const char* hit;
    const char* miss;
  };
  // Some hits vary the letter case, as in .GRADLE, and the misses differ by little, so a pattern
  // that is too wide shows up as well as one that is too narrow. The prefix .zunt- hits with
  // nothing after it, while .zunt_x breaks off at the sixth character. Icon counts only with the
  // carriage return at its end.
  const Case kCases[] = {
      {".git", ".gitx"},
      {".venv", "venv"},
      {".GRADLE", ".gradl"},
      {"__pycache__", "__pycache"},
      {"Node_Modules", "node_module"},
      {".zunt", ".zuntx"},
      {".zunt-", ".zunt_x"},
      {".zunt-anything", "zunt-anything"},
      {".report.pdf.zunt-part", "report.pdf.zunt-rename"},
      {".zunt-sync", ".zunt_sync"},
      {"@eaDir", "@eaDirs"},
      {"#recycle", "recycle"},
      {"#snapshot", "#snapshots"},
      {".SynologyWorkingDirectory", "SynologyWorkingDirectory"},
      {"photo.jpg@SynoResource", "photo.jpg@SynoResources"},
      {"x@SynoEAStream", "x@SynoEAStreamx"},
      {".recycle", ".recycled"},
      {".ds_store", ".DS_Stor"},
      {"._", "_."},
      {"._photo.jpg", "x._photo.jpg"},
      {".AppleDouble", ".AppleDoubles"},
      {".AppleDB", ".AppleD"},
      {".AppleDesktop", "AppleDesktop"},
      {".Trashes", ".Trash"},
      {".TemporaryItems", ".TemporaryItem"},
      {".Spotlight-V100", ".Spotlight-V10"},
      {".fseventsd", "fseventsd"},
      {".localized", ".localize"},
      {"Icon\r", "Icon"},
      {"Trip.photoslibrary", "Trip.photoslibrary2"},
      {"Old.PHOTOLIBRARY", "Old.photolibrar"},
      {"Songs.musiclibrary", "Songs.musiclib"},
      {"TV.tvlibrary", "TV.tvlibraries"},
      {"Photo Booth Library", "Photo Booth Library 2"},
      {"THUMBS.DB", "Thumbs.db.bak"},
      {"Desktop.ini", "desktop.inix"},
      {"$Recycle.Bin", "$RECYCLE.BIN2"},
      {"System Volume Information", "System Volume"},
      {"~$report.docx", "~report.docx"},
      {"~WRL0001.tmp", "~WRL0001.tmpx"},
      {"~wrd12.TMP", "~WRD12.tm"},
      {".~lock.letter.odt#", ".~lock.letter.odt"},
  };
  for (const Case& c : kCases) {
    EXPECT_TRUE(builtin_ignored_name(c.hit)) << c.hit;
    EXPECT_FALSE(builtin_ignored_name(c.miss)) << c.miss;
  }
}

TEST(BuiltinTest, NamesAreFoldedWithFullUnicodeLowerCasing) {
  // The Kelvin sign lower-cases to a plain "k" only under Unicode rules.
  EXPECT_TRUE(builtin_ignored_name("DES\xE2\x84\xAATOP.INI"));
  // Case folding would map the long s to a plain s and make this node_modules; lower-casing leaves
  // it alone.
  EXPECT_FALSE(builtin_ignored_name("NODE_MODULE\xC5\xBF"));  // a long s stays a long s
  // Names of every length and script take the same rules.
  EXPECT_TRUE(builtin_ignored_name(std::string(300, 'a') + ".PHOTOSLIBRARY"));
  EXPECT_FALSE(builtin_ignored_name(std::string(300, 'a') + ".photoslibrar"));
  EXPECT_TRUE(builtin_ignored_name("\xC3\x9C" + std::string(300, 'a') + ".MusicLibrary"));
  EXPECT_TRUE(
      builtin_ignored_name("\xC3\x9C"
                           "bersicht.tvlibrary"));
  EXPECT_FALSE(
      builtin_ignored_name("\xC3\x9C"
                           "bersicht.tvlibrar"));
}

TEST(BuiltinTest, TrickyNamesGetTheAnswersOfTheirLowerCase) {
  struct Case {
    // A std::string and not a const char*, so that a row can hold a zero byte: "\0.git" is built
    // with its length of 5, where a plain C string would be empty.
    std::string name;
    bool ignored;
  };
  const Case kCases[] = {
      {"~$\xC3\x9C"
       "bersicht.docx",
       true},  // non-ASCII after a pattern's first characters
      {"._\xC3\x84rger.txt", true},
      {".~lock.\xC3\x84.odt#", true},
      {"~\xC3\xA9WRL1.tmp", false},  // a multi-byte character where a letter must be
      {"\xC3\x84.zunt-part", true},  // a suffix pattern after a multi-byte character
      {".x.ZUNT-PART", true},
      {"x.zunt-part\xC3\x84", false},
      {"\xC4\xB0"
       "con\r",
       false},  // capital I with dot lowers to i and a combining dot
      {"ICON\r", true},
      {"\xE2\x84\xAA", false},  // the Kelvin sign lowers to "k", which is no name
      {"_", false},
      {"*", false},
      {"~", false},
      {"~$", true},
      {std::string("\0.git", 5), false},
      {std::string(256, 'A') + ".tvlibrary", true},  // longer than the lowering buffer on the stack
      {std::string(257, 'A') + ".tvlibrary", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(builtin_ignored_name(c.name), c.ignored) << c.name;
}

TEST_F(IgnoreTest, BuiltinLayerCoversEveryComponent) {
  // No .zuntignore is written here, so each hit below comes from a built-in name, in whichever
  // component it stands: a/.GIT/config is ignored through its middle one.
  const IgnoreRules r = rules();
  struct Case {
    const char* rel;
    bool is_dir;
    bool ignored;
  };
  const Case kCases[] = {
      {"", true, false},
      {".Git", true, true},
      {"a/.GIT/config", false, true},
      {"NODE_MODULES", true, true},
      {"web/node_modules/x/index.js", false, true},
      {"docs/Thumbs.DB", false, true},
      {"docs/.report.pdf.zunt-part", false, true},
      {"docs/report.pdf.zunt-rename", false, false},
      {".report.pdf.zunt-rename", false, false},
      {".zuntignore", false, false},
      {"a/b/c.txt", false, false},
      {".gitignore", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.ignored, is_ignored(r, c.rel, c.is_dir)) << c.rel;
  }
}

TEST_F(IgnoreTest, BuildOutputFolderNeedsAMarkerFileBesideIt) {
  struct Case {
    const char* folder;  // the folder tested, rel
    const char* marker;  // a file written first ("" for none)
    bool ignored;
  };
  // Each folder name has its own markers: Cargo.toml speaks for target but not for build,
  // package.json the other way round. The marker must share the folder's parent, so app/build is
  // ignored for app/package.json and kept for a package.json one level up.
  const Case kCases[] = {
      {"target", "Cargo.toml", true},          {"target", "pom.xml", true},
      {"Target", "Cargo.toml", true},          {"target", "package.json", false},
      {"build", "build.gradle", true},         {"build", "build.gradle.kts", true},
      {"build", "settings.gradle", true},      {"build", "settings.gradle.kts", true},
      {"build", "CMakeLists.txt", true},       {"Build", "package.json", true},
      {"build", "pyproject.toml", true},       {"build", "setup.py", true},
      {"build", "Cargo.toml", false},          {"build", "", false},
      {"app/build", "app/package.json", true}, {"app/build", "package.json", false},
      {"app/target", "app/Cargo.toml", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " beside " + c.marker);
    // A marker left from the row before would spoil the next one: with Cargo.toml still there,
    // target beside package.json would be ignored. The root goes too and has to be made again.
    fs::remove_all(root_);
    fs::create_directories(root_);
    mkdir(c.folder);
    if (*c.marker != '\0') write(c.marker);
    const IgnoreRules r = rules();
    EXPECT_EQ(c.ignored, is_ignored(r, c.folder, true));
    EXPECT_EQ(c.ignored, is_ignored(r, std::string(c.folder) + "/debug/app.exe", false));
    // A file named like the folder is never build output.
    EXPECT_FALSE(is_ignored(r, c.folder, false));
  }
}

TEST_F(IgnoreTest, MarkerMustBeAFile) {
  mkdir("target");
  mkdir("Cargo.toml");
  EXPECT_FALSE(is_ignored(rules(), "target", true));
  // A link to a file counts: markers are looked at with links followed.
  ZUNT_REAL_WINDOWS_ONLY("Wine does not make Windows links");
  fs::remove(root_ / "Cargo.toml");
  write("real.toml");
  fs::create_symlink(root_ / "real.toml", root_ / "Cargo.toml");
  EXPECT_TRUE(is_ignored(rules(), "target", true));
}

TEST_F(IgnoreTest, MarkerTestCanBeReplaced) {
  mkdir("build");
  std::vector<std::string> asked;
  const MarkerTest on_server = [&](std::string_view marker) {
    asked.emplace_back(marker);
    return marker == "setup.py";
  };
  EXPECT_TRUE(is_ignored_with(rules(), "build/x.o", false, on_server));
  // The folder on disk has no marker beside it, so the usual test says no; the yes above came from
  // the function alone.
  EXPECT_FALSE(is_ignored(rules(), "build/x.o", false));
  // The asking starts at build.gradle and stops at the first yes, so setup.py is the last name
  // noted.
  EXPECT_EQ(asked.back(), "setup.py");
  EXPECT_EQ(asked.front(), "build.gradle");
}

// Each row: the .zuntignore text, a rel, whether it is a folder, whether it is ignored.
TEST_F(IgnoreTest, UserRulesFollowGitignoreSyntax) {
  struct Case {
    const char* rules;
    const char* rel;
    bool is_dir;
    bool ignored;
  };
  const Case kCases[] = {
      {"*.log", "a.log", false, true},
      {"*.log", "a/b/c.log", false, true},
      {"*.log", "a.log.txt", false, false},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "a/b.log", false, true},
      {"!keep.log\n*.log", "keep.log", false, true},  // the last matching rule decides
      {"*.LOG", "a.log", false, false},               // case counts
      {"logs/", "logs", true, true},
      {"logs/", "logs", false, false},  // folder-only rule, file named logs
      {"logs/", "logs/x.txt", false, true},
      {"logs/", "a/logs/x.txt", false, true},
      {"/logs", "logs", true, true},
      {"/logs", "a/logs", true, false},  // anchored to the pair's folder
      {"a/b", "a/b", false, true},
      {"a/b", "x/a/b", false, false},  // a middle "/" anchors too
      {"doc/*.txt", "doc/x.txt", false, true},
      {"doc/*.txt", "doc/sub/x.txt", false, false},  // "*" stops at "/"
      {"**/foo", "foo", false, true},
      {"**/foo", "a/b/foo", false, true},
      {"**/foo/bar", "x/foo/bar", false, true},
      {"abc/**", "abc/x/y", false, true},
      {"abc/**", "abc", true, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/x/c", false, false},
      {"a**b", "axxb", false, true},
      {"a**b", "ax/xb", false, false},  // not at a "/": an ordinary star
      {"?.txt", "a.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"?.txt", "\xC3\xA4.txt", false, true},  // "?" takes one character, not one byte
      {"[abc].md", "b.md", false, true},
      {"[abc].md", "d.md", false, false},
      {"[a-c]x", "bx", false, true},
      {"[!a-c]x", "bx", false, false},
      {"[^a-c]x", "dx", false, true},
      {"file[[:digit:]]", "file7", false, true},
      {"file[[:digit:]]", "filex", false, false},
      {"[]]x", "]x", false, true},
      {"\\#notes", "#notes", false, true},
      {"#notes", "#notes", false, false},  // a comment
      {"\\!bang", "!bang", false, true},
      {"trail\\ ", "trail ", false, true},
      {"trail  ", "trail", false, true},  // unquoted trailing spaces are dropped
      {"\\*star", "*star", false, true},
      {"\\*star", "xstar", false, false},
      {"build/\n!build/keep.txt", "build/keep.txt", false,
       true},  // nothing comes back out of an ignored folder
      {"*\n!*/\n!*.txt", "a/b.txt", false, false},
      {"*\n!*/\n!*.txt", "a/b.bin", false, true},
      {"*", "", true, false},  // the pair's folder itself
      {"", "a", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("rules \"") + c.rules + "\" vs " + c.rel);
    write(".zuntignore", c.rules);
    EXPECT_EQ(c.ignored, is_ignored(rules(), c.rel, c.is_dir));
  }
}

// Rules from a synced file must not stall a scan: matching does work bounded by the rule's length
// times the path's, where trying every way the stars could split the path takes exponential time.
TEST_F(IgnoreTest, MatchingWorkIsBoundedByRuleTimesPath) {
  std::string deep;  // 40 folder levels
  for (int i = 0; i < 40; ++i) deep += "d/";
  struct Case {
    std::string rule;
    std::string rel;
    bool ignored;
  };
  const Case kCases[] = {
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(40, 'a'), false},
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(40, 'a') + "b", true},
      {"**/**/**/**/**/**/**/x", deep + "y", false},
      {"**/**/**/**/**/**/**/x", deep + "x", true},
      {"/**/d/**/d/**/d/**/d/**/e", deep + "f", false},
      {"d/**/**/**/**/**/**/**", deep + "f", true},
      {"?*?*?*?*?*?*?*?*?*?*?*/x", std::string(60, 'q') + "/y", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule + " vs " + c.rel);
    GitignoreBuilder builder(root_);
    ASSERT_TRUE(builder.add_line(".zuntignore", c.rule));
    const Result<Gitignore> set = builder.build();
    ASSERT_TRUE(set);
    // The counter runs on across calls, so the work of one match is the difference between two
    // readings.
    const uint64_t before = match_steps();
    EXPECT_EQ(set->matched(c.rel, false) == Match::Ignore, c.ignored);
    // The rule ending in /e, for example, has 25 bytes and its path 81, which allows 26 * 82 =
    // 2132 steps.
    EXPECT_LE(match_steps() - before, (c.rule.size() + 1) * (c.rel.size() + 1));
  }
}

TEST_F(IgnoreTest, RefusedLinesAreSkippedAndTheRestApply) {
  // Six lines, of which four give no rule: the unclosed class, the backwards range, the lone
  // backslash and the lone exclamation mark. What is left is *.tmp, whose carriage return must be
  // stripped for x.tmp to match, and last.bin.
  write(".zuntignore", "[unclosed\r\n*.tmp\r\n[z-a]\n\\\n!\nlast.bin");  // no final line break
  const IgnoreRules r = rules();
  ASSERT_NE(r.user_rules, nullptr);
  EXPECT_EQ(r.user_rules->size(), 2u);
  EXPECT_TRUE(is_ignored(r, "x.tmp", false));
  EXPECT_TRUE(is_ignored(r, "last.bin", false));
  EXPECT_FALSE(is_ignored(r, "[unclosed", false));
}

TEST_F(IgnoreTest, BuilderNamesTheFileAndLineItRefuses) {
  GitignoreBuilder builder(root_);
  const Status refused = builder.add_line(".zuntignore", "[abc");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(".zuntignore: can't use the rule \"[abc\""), std::string::npos);
  EXPECT_TRUE(builder.add_line(".zuntignore", "# comment"));
  EXPECT_TRUE(builder.add_line(".zuntignore", ""));
}

TEST_F(IgnoreTest, UnusableRuleFileGivesNoUserRules) {
  EXPECT_EQ(rules().user_rules, nullptr);  // missing
  // UTF-16 with its byte-order mark is not UTF-8.
  write(".zuntignore", std::string("\xFF\xFE*\0.\0l\0o\0g\0", 12));
  // The text is built with its length of 12 because it holds zero bytes; without it only the first
  // three bytes would be written.
  EXPECT_EQ(rules().user_rules, nullptr);
  // The file has to go before a folder can take its name. A folder there gives null user rules
  // too, not an error.
  fs::remove(root_ / ".zuntignore");
  mkdir(".zuntignore");
  EXPECT_EQ(rules().user_rules, nullptr);
  fs::remove(root_ / ".zuntignore");
  // A UTF-8 byte-order mark is not part of the first rule.
  write(".zuntignore", "\xEF\xBB\xBF*.log\n");
  ASSERT_NE(rules().user_rules, nullptr);
  // If the mark stayed, the rule would ask for names beginning with it, and a.log would be missed.
  EXPECT_TRUE(is_ignored(rules(), "a.log", false));
}

TEST_F(IgnoreTest, RulesAreCheapToShare) {
  write(".zuntignore", "*.log\n");
  const IgnoreRules a = rules();
  const IgnoreRules b = a;
  // The same address in both shows that a copy shares the compiled set instead of duplicating it.
  EXPECT_EQ(a.user_rules.get(), b.user_rules.get());
}

// A folder named in several scripts, which no Windows ANSI code page holds whole.
TEST_F(IgnoreTest, RulesOfAFolderWithAnyNameApply) {
  const fs::path folder = root_ / fs::path(u8"\u6587\u6863 \u03a9 \u0416");
  fs::create_directories(folder);
  std::ofstream(folder / ".zuntignore", std::ios::binary) << "*.log\n";
  const IgnoreRules r = load_ignore_file(folder);
  ASSERT_NE(r.user_rules, nullptr);
  EXPECT_EQ(folder, r.root);
  EXPECT_TRUE(is_ignored(r, "a.log", false));
}

TEST_F(IgnoreTest, ChildTestAgreesWithFullTestUnderKeptFolders) {
  write(".zuntignore", "*.log\n!keep.log\ntmp/\n");
  write("package.json");
  mkdir("build");
  const IgnoreRules r = rules();
  // The parent of each rel is the root or x, and both are kept, which is what makes the short test
  // comparable: it is not asked about anything below an ignored folder.
  const char* kRels[] = {"a.log", "keep.log", "tmp", "x/tmp", "build", "x/build", "Thumbs.db", "x/y.txt"};
  for (const char* rel : kRels) {
    // Both kinds matter: tmp/ and the build rule apply to folders only.
    for (bool is_dir : {false, true}) {
      EXPECT_EQ(is_ignored(r, rel, is_dir), is_ignored_child(r, rel, is_dir)) << rel << " dir " << is_dir;
    }
  }
}

}  // namespace
}  // namespace zunt::ignore
