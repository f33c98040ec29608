// The console reader of a continuous run: lines to commands. What each system reads standard input
// with, and how it tells of Ctrl-C, is in console_posix.cpp and console_windows.cpp.

#include "console.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "console_system.hpp"

namespace zunt::cli {
namespace {

// The length of the white-space character at the front of `text` (Unicode's White_Space
// property), or 0. `text` is valid UTF-8.
size_t space_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  if (first < 0x80 || text.size() < 2) return 0;
  if (first == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (text.size() < 3) return 0;
  const uint32_t code = ((first & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((first & 0xF0u) != 0xE0u) return 0;
  const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                     code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// Up to the first two words of the line.
std::vector<std::string_view> first_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    if (size_t n = space_length(line.substr(i)); n > 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && space_length(line.substr(i)) == 0) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Writes the whole text to standard error; false when that fails.
bool write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Handles one line; false when the reader must end.
bool take_line(ConsoleLink& link, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!base::is_utf8(line)) return false;
  std::optional<engine::Command> command = parse_console_line(line);
  if (!command) {
    // One write, so the line never mixes with a log line; built as a plain array, which GCC 12's
    // bounds warning gets right where it misreads a string built by concatenation once inlined.
    static const std::array<char, kConsoleHelp.size() + 1> kHelpLine = [] {
      std::array<char, kConsoleHelp.size() + 1> line{};
      std::copy(kConsoleHelp.begin(), kConsoleHelp.end(), line.begin());
      line.back() = '\n';
      return line;
    }();
    return write_stderr(std::string_view(kHelpLine.data(), kHelpLine.size()));
  }
  return link.send(std::move(*command));
}

void read_console(const std::shared_ptr<ConsoleLink>& link) {
  std::string pending;
  while (read_standard_input(pending)) {
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(*link, std::string_view(pending).substr(start, end - start))) return;
    }
    pending.erase(0, start);
  }
  // A last line without its line break still counts.
  if (!pending.empty()) (void)take_line(*link, pending);
}

}  // namespace

std::optional<engine::Command> parse_console_line(std::string_view line) {
  using engine::Command;
  const std::vector<std::string_view> words = first_words(line);
  if (words.empty()) return std::nullopt;
  const std::string_view word = words[0];
  if (word == "sync") return Command{Command::Sync{}};
  if (word == "resume") return Command{Command::SetPaused{false}};
  if (word == "pause") return Command{Command::SetPaused{true}};
  if (word == "restore" && words.size() > 1) return Command{Command::Restore{std::string(words[1])}};
  if (word == "allow-deletes" && words.size() > 1)
    return Command{Command::AllowDeletes{std::string(words[1])}};
  if (word == "quit") return Command{Command::Quit{}};
  return std::nullopt;
}

bool ConsoleLink::send(engine::Command command) {
  std::lock_guard lock(m_);
  return handle_ && engine::send_command_blocking(*handle_, std::move(command));
}

void ConsoleLink::release() {
  std::lock_guard lock(m_);
  handle_.reset();
}

void start_console_reader(std::shared_ptr<ConsoleLink> link) {
  std::thread([link = std::move(link)] { read_console(link); }).detach();
}

}  // namespace zunt::cli
