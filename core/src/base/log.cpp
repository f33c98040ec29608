/*
 * Turns events that pass a filter into single escaped lines and hands each to a sink or to
 * standard error. The current logger is reached through an atomic pointer, so logging threads
 * normally read it without a lock, while changes to it are serialised by g_install_mutex.
 * Filtering has two stages: a cheap comparison with the most verbose level in use, then the
 * logger's own directives, which event checks again because it can be called directly. At start-up
 * the environment is turned into settings and installed; a Capture installs a logger with its own
 * sink and reactivates the earlier one when it ends.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace zunt::log {

namespace {

struct Logger {
  Filter filter;
  bool colours = true;
  std::function<void(std::string_view)> sink;
};

// Installed loggers are never freed: a thread may still be reading one that was just replaced,
// and the program installs one logger (tests a few).
std::mutex g_install_mutex;
// Call with g_install_mutex held. The vector owns pointers, so its growth doesn't move a logger
// that other threads are reading.
std::vector<std::unique_ptr<const Logger>>& all_loggers() {
  static std::vector<std::unique_ptr<const Logger>> loggers;
  return loggers;
}
std::atomic<const Logger*> g_logger{nullptr};
// Lets a trace call under an info filter end after one relaxed load. It is only a shortcut: event
// still asks the logger's filter.
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::info)};
std::mutex g_write_mutex;

const Logger* current() {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l != nullptr) return l;
  // Events logged before the program installs its logger use the defaults.
  std::lock_guard lock(g_install_mutex);
  // Looks again under the lock: another thread may have installed a logger since the first load,
  // and it must not be overwritten.
  l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) {
    all_loggers().push_back(std::make_unique<Logger>());
    l = all_loggers().back().get();
    g_logger.store(l, std::memory_order_release);
  }
  return l;
}

// Call with g_install_mutex held, so that level and pointer come from the same logger once both
// stores are done. A reader between the two stores may see a mixed pair, which the filter check in
// event settles.
void activate(const Logger* l) {
  g_max_level.store(static_cast<uint8_t>(l->filter.max_level()), std::memory_order_relaxed);
  g_logger.store(l, std::memory_order_release);
}

// Ignores ASCII case without using the locale, so "Warn" and "WARN" are equal. Spaces aren't
// trimmed here; Filter::parse does that.
std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// An empty target is refused, so "=info" makes the whole filter text fail rather than act as a
// bare level.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
    case Level::off:
      break;
  }
  return "";
}

std::string utc_now() {
  using namespace std::chrono;
  // The clock is read once, so date and time can't fall on different sides of midnight. The
  // subseconds are padded to six digits: 1234 microseconds print as ".001234".
  const auto now = floor<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss of_day{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     of_day.hours().count(), of_day.minutes().count(), of_day.seconds().count(),
                     of_day.subseconds().count());
}

void write_stderr(std::string_view line) {
  // One lock around the whole line, so that even a write cut short by the kernel is finished
  // before another thread's line starts.
  std::lock_guard lock(g_write_mutex);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed log write
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// One bad piece rejects the whole text, while blank pieces are skipped. "a=debug,warn,a=error"
// ends as a=error followed by the bare warn.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  // At start == size, as after a trailing comma, the last piece is empty and skipped; the next
  // start is size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    Directive d;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> level = parse_level(piece);
      if (!level) return std::nullopt;
      d.level = *level;
    } else {
      std::string_view target = trim(piece.substr(0, eq));
      std::optional<Level> level = parse_level(trim(piece.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      d.target = std::string(target);
      d.level = *level;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  if (f.directives_.empty()) return std::nullopt;
  // Longest first lets enabled stop at the first match. The bare level has an empty target, so it
  // sorts last and catches the rest.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::fallback() {
  Filter f;
  f.directives_.push_back({"zunt_sync_core", Level::info});
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::off) return false;
  for (const Directive& d : directives_) {
    // The prefix is plain text, not a module path: "core" also matches "core2". Greater levels are
    // more verbose, so under warn (2) an error (1) passes and info (3) doesn't. A directive of off
    // refuses everything for its target.
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

Level Filter::max_level() const {
  Level max = Level::off;
  for (const Directive& d : directives_) max = std::max(max, d.level);
  return max;
}

Settings settings_from(const char* log_var, const char* no_color_var) {
  Settings s;
  // Text that isn't UTF-8 or doesn't parse leaves the fallback filter from Settings in place.
  if (log_var != nullptr && base::is_utf8(log_var)) {
    if (std::optional<Filter> f = Filter::parse(log_var)) s.filter = std::move(*f);
  }
  // The content doesn't matter: even NO_COLOR=0 turns colours off.
  s.colours = !(no_color_var != nullptr && *no_color_var != '\0' && base::is_utf8(no_color_var));
  return s;
}

void init_logging() {
  const std::optional<std::string> log_var = base::env_var("ZUNT_SYNC_LOG");
  const std::optional<std::string> no_color = base::env_var("NO_COLOR");
  install(settings_from(log_var ? log_var->c_str() : nullptr, no_color ? no_color->c_str() : nullptr));
}

void install(Settings settings) {
  std::lock_guard lock(g_install_mutex);
  auto l = std::make_unique<Logger>(
      Logger{std::move(settings.filter), settings.colours, std::move(settings.sink)});
  // Stored before it is activated, so the published pointer already has a lasting owner.
  all_loggers().push_back(std::move(l));
  activate(all_loggers().back().get());
}

bool enabled(std::string_view target, Level level) {
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  return current()->filter.enabled(target, level);
}

void event(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields) {
  const Logger* l = current();
  if (!l->filter.enabled(target, level)) return;
  std::string line;
  line.reserve(64 + message.size());
  if (l->colours) {
    line += "\x1b[2m";
    line += utc_now();
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_word(level);
    line += "\x1b[0m ";
  } else {
    line += utc_now();
    line += ' ';
    line += level_word(level);
    line += ' ';
  }
  line += escape(message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += escape(f.value);
  }
  line += '\n';
  // The sink is called without a lock, so it must cope with several threads itself, as the one in
  // Capture does.
  if (l->sink) {
    l->sink(line);
  } else {
    write_stderr(line);
  }
}

// Escaping twice changes nothing further, since the output holds no controls and backslashes stay
// as they are. A message may therefore contain text already escaped by its caller.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) also steer terminals.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Shared with the sink: the installed logger is never freed, so a thread still logging through it
// after the Capture is gone finds valid state.
struct Capture::State {
  std::mutex mutex;
  std::vector<std::string> lines;
  const Logger* previous = nullptr;
};

Capture::Capture(Filter filter, bool colours) : state_(std::make_shared<State>()) {
  // Must come before install, which replaces the current logger. The raw pointer stays valid
  // because loggers are kept for good.
  state_->previous = current();
  std::shared_ptr<State> state = state_;
  install(Settings{std::move(filter), colours, [state](std::string_view line) {
                     std::lock_guard lock(state->mutex);
                     state->lines.emplace_back(line);
                   }});
}

Capture::~Capture() {
  std::lock_guard lock(g_install_mutex);
  // Puts back what was current at construction, so nested captures must end in reverse order.
  activate(state_->previous);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

}  // namespace zunt::log
