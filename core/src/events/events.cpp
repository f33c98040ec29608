// The server-sent-events parser.

#include "events/events.hpp"

#include <cstdint>
#include <optional>

#include "base/utf8.hpp"

namespace zunt::events {

namespace {

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The code point of the valid UTF-8 sequence at s[i], and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Adds text that ends no line to the unfinished block, or drops the block once it grows past
// the cap. While a block is being dropped, `pending` holds at most the "\n" that may begin the
// blank line ending it.
void append_content(StreamBuffer& buffer, std::string_view text, size_t returns = 0) {
  std::string& b = buffer.pending;
  if (!buffer.skipping && b.size() + returns + text.size() > buffer.max_block) buffer.skipping = true;
  if (buffer.skipping) {
    b.clear();
    return;
  }
  b.append(returns, '\r');
  b.append(text);
}

// The event of one block (the text before its blank line), or none.
std::optional<ParsedEvent> parse_block(std::string_view raw) {
  std::string text = base::lossy_utf8(raw);
  std::string name = "message";
  std::string data;
  bool has_data = false;
  std::string_view rest = text;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("event:")) {
      name = std::string(trim_unicode(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A bare "event:" line names nothing: such a block, without data, is no event either.
  if (!has_data && (name == "message" || name.empty())) return std::nullopt;
  return ParsedEvent{std::move(name), std::move(data)};
}

}  // namespace

// The state after any prefix of the stream depends only on that prefix, never on where chunks
// ended: a run of "\r" is held as a count until the next byte tells whether it folds into a line
// break ("\r...\r\n" counts as "\n") or is text, and the cap applies to the block as it grows.
std::vector<ParsedEvent> parse_event_stream(StreamBuffer& buffer, std::string_view chunk) {
  std::vector<ParsedEvent> events;
  std::string& b = buffer.pending;
  size_t i = 0;
  while (i < chunk.size()) {
    if (chunk[i] == '\r') {
      ++buffer.returns;
      ++i;
    } else if (chunk[i] == '\n') {
      buffer.returns = 0;
      ++i;
      if (!b.empty() && b.back() == '\n') {
        // A blank line: the block is everything before it. The cap let its text grow to
        // max_block bytes at most, plus this line break.
        if (!buffer.skipping) {
          if (auto e = parse_block(std::string_view(b).substr(0, b.size() - 1)))
            events.push_back(std::move(*e));
        }
        b.clear();
        buffer.skipping = false;
      } else if (buffer.skipping) {
        b.assign(1, '\n');
      } else {
        b.push_back('\n');
      }
    } else {
      size_t end = chunk.find_first_of("\r\n", i);
      if (end == std::string_view::npos) end = chunk.size();
      append_content(buffer, chunk.substr(i, end - i), buffer.returns);
      buffer.returns = 0;
      i = end;
    }
  }
  return events;
}

}  // namespace zunt::events
