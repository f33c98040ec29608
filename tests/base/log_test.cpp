/*
 * Tests the logger by writing records while a Capture is alive and comparing the lines it
 * collected with the expected text. Filters and colours mostly come from settings_from, which
 * takes the two variable values as pointers, so the cases need no change to the process
 * environment. The last test instead installs a logger that writes to standard error, points that
 * descriptor at a temporary file and checks what several threads left there. The logger is shared
 * by the whole process, so each Capture lives in a local scope.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zunt::log {
namespace {

constexpr std::string_view kEngine = "zunt_sync_core::engine";

// Carries no anchors, so the tests can set it in the middle of a longer pattern. The fraction must
// have exactly six digits, as in 2024-01-02T03:04:05.000006Z.
const char* const kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(LogTest, LineLayoutWithoutColours) {
  Settings s = settings_from(nullptr, "1");
  ASSERT_FALSE(s.colours);
  Capture capture(Filter::parse("trace").value(), s.colours);
  info(kEngine, "uploaded {}", "a.txt");
  event(kEngine, Level::warn, "ignored now", {{"pair", "p1"}, {"items", "3"}});
  error(kEngine, "failed");
  debug(kEngine, "d");
  trace(kEngine, "t");
  // Level names are padded on the left to five characters, so INFO and WARN start with a space and
  // line up with ERROR.
  const std::vector<std::string> want = {
      " INFO uploaded a.txt\n",
      " WARN ignored now pair=p1 items=3\n",
      "ERROR failed\n",
      "DEBUG d\n",
      "TRACE t\n",
  };
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The expected text is used as a pattern: its last newline is cut off and put back before the
    // end anchor, and the dot in a.txt matches any character. A new entry with brackets or plus
    // signs would need escaping.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string("^") + kTime + " " +
                                                      want[i].substr(0, want[i].size() - 1) + "\n$")));
  }
}

TEST(LogTest, ControlCharactersAreEscapedSoAnEventStaysOneLine) {
  Capture capture;
  event(kEngine, Level::info, "name a\nb", {{"rel", "x\x1b[31my"}});
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(lines[0].ends_with(" INFO name a\\nb rel=x\\u{1b}[31my\n")) << lines[0];

  struct Case {
    std::string in, out;
  };
  // A backslash passes through undoubled, so escaped text can't be turned back with certainty. Tab
  // and return get short names, other controls their hex value without padding. The bytes c2 9b
  // are the single code point U+009B and give one escape, so the work is done on code points, not
  // bytes. The NUL case needs its explicit length 5, or the string would end at the NUL.
  const Case kCases[] = {
      {"plain \\ text \u00e9", "plain \\ text \u00e9"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b", "csi\\u{9b}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.out, escape(c.in)) << c.in;
}

TEST(LogTest, FilterFromTheEnvironment) {
  struct Case {
    const char* var;  // null: unset
    std::string_view target;
    Level level;
    bool shown;
  };
  // A null, empty or malformed value gives the fallback filter, which shows zunt_sync_core from
  // info up and hides hyper::client at info. In a valid list a target that no entry covers is
  // hidden, unless a bare level such as "error" sets the rest. The longer target wins:
  // engine=trace holds for the engine although zunt_sync_core=warn covers it too.
  const Case kCases[] = {
      {nullptr, kEngine, Level::info, true},
      {nullptr, kEngine, Level::debug, false},
      {nullptr, "hyper::client", Level::info, false},
      {"garbage", kEngine, Level::info, true},
      {"garbage", kEngine, Level::debug, false},
      {"", kEngine, Level::info, true},
      {"zunt_sync_core=verbose", kEngine, Level::info, true},
      {"zunt_sync_core=info,=debug", kEngine, Level::info, true},
      {"\xff", kEngine, Level::info, true},
      {"\xff", kEngine, Level::debug, false},
      {"hyper=debug", "hyper::client", Level::debug, true},
      {"hyper=debug", "hyper::client", Level::trace, false},
      {"hyper=debug", kEngine, Level::info, false},
      {"debug", "anything", Level::debug, true},
      {"debug", kEngine, Level::trace, false},
      {"zunt_sync_core::engine=trace,zunt_sync_core=warn", kEngine, Level::trace, true},
      {"zunt_sync_core::engine=trace,zunt_sync_core=warn", "zunt_sync_core::api", Level::info, false},
      {"zunt_sync_core::engine=trace,zunt_sync_core=warn", "zunt_sync_core::api", Level::warn, true},
      {" zunt_sync_core = DEBUG , error", kEngine, Level::debug, true},
      {" zunt_sync_core = DEBUG , error", "other", Level::error, true},
      {" zunt_sync_core = DEBUG , error", "other", Level::warn, false},
      {"off", kEngine, Level::error, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.var ? c.var : "(unset)") + " / " + std::string(c.target));
    Settings s = settings_from(c.var, nullptr);
    EXPECT_EQ(c.shown, s.filter.enabled(c.target, c.level));
    // The same filter is now asked through the installed logger, so the filter, enabled() and the
    // lines written must all agree.
    Capture capture(s.filter);
    EXPECT_EQ(c.shown, enabled(c.target, c.level));
    write(c.target, c.level, "x");
    EXPECT_EQ(c.shown ? 1u : 0u, capture.lines().size());
  }
}

TEST(LogTest, ColoursUnlessNoColorIsSetNonEmpty) {
  struct Case {
    const char* no_color;
    bool colours;
  };
  // Only emptiness and encoding count, not the word itself: "yes" turns colours off just as "1"
  // does, while a value that is not UTF-8 leaves them on.
  const Case kCases[] = {{nullptr, true}, {"", true}, {"\xff", true}, {"1", false}, {"yes", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EXPECT_EQ(c.colours, settings_from(nullptr, c.no_color).colours);
  }
  Capture capture(Filter::fallback(), true);
  warn(kEngine, "careful");
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  // The padding space belongs to the coloured part: the yellow code comes before " WARN", not
  // after the space.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^\x1b\\[2m") + kTime +
                                                    "\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m careful\n$")))
      << lines[0];
}

// Counts how often it is formatted.
struct Costly {
  // A pointer, because the formatter receives a const object and still has to count. The counter
  // must outlive the log call.
  int* formatted;
};

}  // namespace
}  // namespace zunt::log

// A specialisation of a template from fmt can't be declared inside zunt::log, so the namespaces
// are closed here and opened again below.
template <>
struct fmt::formatter<zunt::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const zunt::log::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace zunt::log {
namespace {

TEST(LogTest, DisabledLevelFormatsNothing) {
  Capture capture;
  int formatted = 0;
  debug(kEngine, "{}", Costly{&formatted});
  EXPECT_EQ(0, formatted);
  // The enabled level shows that the counter works, so the zero above means something.
  info(kEngine, "{}", Costly{&formatted});
  EXPECT_EQ(1, formatted);
}

TEST(LogTest, LinesOfManyThreadsReachStandardErrorWhole) {
  char path[] = "/tmp/zunt-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  {
    Capture restore_afterwards;  // brings the previous logger back
    install(Settings{Filter::fallback(), false, nullptr});
    std::vector<std::thread> threads;
    const std::string payload(300, 'x');
    for (int t = 0; t < 4; ++t) {
      // The thread number is copied, since the loop changes t while earlier threads still run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) info(kEngine, "thread {} line {} {}", t, i, payload);
      });
    }
    // Joined inside the block, while payload and the installed logger still exist.
    for (std::thread& th : threads) th.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  // The text is already in memory, so the file goes before the checks, which may leave the test
  // early.
  std::remove(path);
  std::string line;
  int count = 0;
  // Two spaces follow the time: the separator and the padding of INFO. A line broken up by another
  // thread would not match.
  const std::regex shape(std::string("^") + kTime + "  INFO thread [0-3] line \\d+ x{300}$");
  while (std::getline(all, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(800, count);
}

}  // namespace
}  // namespace zunt::log
