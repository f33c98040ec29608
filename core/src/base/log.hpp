// The process-wide logger: one line per event on standard error.
//
// A line holds the UTC time in RFC 3339 form with six fractional digits, the level in five
// characters ("TRACE", "DEBUG", " INFO", " WARN", "ERROR"), the message and then the fields as
// name=value pairs; it never shows the target, the thread or the source. Control characters in
// messages and field values are escaped, so one event is always one line.
//
// Every event names its target, the module that logs it ("zunt_sync_core::engine"). The filter
// comes from the environment variable ZUNT_SYNC_LOG: comma-separated directives `target=level`
// (the target matches every target that starts with it; the longest matching target decides) and
// at most one bare `level` for every other target. Levels: trace, debug, info, warn, error, off.
// When the variable is unset, empty, not valid UTF-8 or does not parse, the filter is
// "zunt_sync_core=info". Colours are on unless NO_COLOR is set to a non-empty UTF-8 value.
//
//   inline constexpr std::string_view kTarget = "zunt_sync_core::engine";
//   log::info(kTarget, "uploaded {}", log::escape(rel));               // message only
//   log::event(kTarget, log::Level::info, "ignored now", {{"pair", id}, {"items", "3"}});
//
// A disabled level costs one atomic load and no formatting. Every function is safe to call from
// any thread; each line is written whole with one write, so lines of different threads never
// interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zunt::log {

// Ordered from the most to the least severe; a filter level lets through itself and all above.
enum class Level : uint8_t { off = 0, error, warn, info, debug, trace };

// The filter of log events.
class Filter {
 public:
  // Parses directives such as "zunt_sync_core=debug,warn"; none when the text does not parse or
  // holds no directive.
  static std::optional<Filter> parse(std::string_view text);
  // "zunt_sync_core=info".
  static Filter fallback();

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any target may log at.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty for the bare level
    Level level = Level::off;
  };
  std::vector<Directive> directives_;  // longest target first
};

// The logger's settings, as built from the environment or by a test.
struct Settings {
  Filter filter = Filter::fallback();
  bool colours = true;
  // Receives each whole line, line break included; null writes to standard error.
  std::function<void(std::string_view line)> sink;
};

// Settings from the values of ZUNT_SYNC_LOG and NO_COLOR (null when unset).
Settings settings_from(const char* log_var, const char* no_color_var);

// Installs the logger from the environment; the program entry calls it once, first thing.
void init_logging();
// Installs `settings` in place of the current logger (init_logging uses it; so do tests).
void install(Settings settings);

// True when an event of `target` at `level` would be written.
bool enabled(std::string_view target, Level level);

struct Field {
  std::string_view name;
  std::string_view value;
};

// Writes one event when the filter lets it through.
void event(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

template <class... Args>
void write(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;
  event(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::error, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::trace, format, std::forward<Args>(args)...);
}

// `text` with control characters (C0, DEL and C1) written as escapes ("\n", "\t", "\u{1b}"), for
// texts that came from the server or the disk. Backslashes are left alone; other bytes unchanged.
std::string escape(std::string_view text);

// For tests: installs `filter` (without colours unless asked) and collects the lines written while
// it lives; the previous logger comes back when it goes. Not for use by two tests at once.
class Capture {
 public:
  explicit Capture(Filter filter = Filter::fallback(), bool colours = false);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Every line so far, line breaks included.
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zunt::log
