// The server-sent-events parser, whole and in chunks.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "checks.hpp"
#include "events/events.hpp"

namespace zunt::fuzz {

namespace {

using events::ParsedEvent;
using events::StreamBuffer;

std::string render(const std::vector<ParsedEvent>& events) {
  std::string out;
  for (const ParsedEvent& e : events) out += fmt::format("[{:?}={:?}]", e.name, e.data);
  return out;
}

// Feeds `chunks` in order; a failure when the kept text passes its cap after any of them.
std::string feed(const std::vector<std::string_view>& chunks, size_t cap, std::vector<ParsedEvent>& out) {
  // One buffer serves all the chunks, so an event cut between two of them is completed from what
  // the first left pending.
  StreamBuffer buffer;
  buffer.max_block = cap;
  for (std::string_view chunk : chunks) {
    for (ParsedEvent& e : events::parse_event_stream(buffer, chunk)) out.push_back(std::move(e));
    // One byte over the cap is allowed: with a cap of 5, 6 pending bytes pass and 7 fail.
    if (buffer.pending.size() > cap + 1) {
      return fmt::format("kept {} bytes with a cap of {}", buffer.pending.size(), cap);
    }
  }
  return {};
}

// The events of the whole text read the plain way: fold every run of "\r" before "\n" into "\n",
// cut blocks at each blank line, drop blocks over the cap, and read each kept block on its own.
std::vector<ParsedEvent> whole_text_reading(std::string_view text, size_t cap) {
  std::string folded;
  for (char c : text) {
    // Pops each "\r" standing just before this "\n", so "a\r\r\n" folds to "a\n"; a "\r" elsewhere
    // stays.
    if (c == '\n') {
      while (!folded.empty() && folded.back() == '\r') folded.pop_back();
    }
    folded.push_back(c);
  }
  std::vector<ParsedEvent> out;
  size_t start = 0;
  // Text after the last blank line never becomes a block, as its event is unfinished.
  for (size_t end; (end = folded.find("\n\n", start)) != std::string::npos; start = end + 2) {
    if (end - start > cap) continue;
    StreamBuffer alone;
    // The cap is the block's exact length, so a parser that wrongly drops a block of just that
    // size shows up as a difference.
    alone.max_block = end - start;
    std::string block = folded.substr(start, end - start) + "\n\n";
    for (ParsedEvent& e : events::parse_event_stream(alone, block)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Byte 0 is the cap (0 means the default), byte 1 modulo 16 the number of cuts; then come two
// bytes per cut, low byte first, and the rest is the text. Bytes 5, 1, 3, 0 before a text give a
// cap of 5 and one cut at 3.
std::string check_events(std::string_view input) {
  if (input.size() < 2) return {};
  const auto cap_byte = static_cast<unsigned char>(input[0]);
  const size_t cap = cap_byte == 0 ? StreamBuffer{}.max_block : cap_byte;
  const size_t cut_count = static_cast<unsigned char>(input[1]) % 16;
  input.remove_prefix(2);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cut_count && input.size() >= 2; ++i) {
    cuts.push_back(static_cast<unsigned char>(input[0]) |
                   static_cast<size_t>(static_cast<unsigned char>(input[1])) << 8);
    input.remove_prefix(2);
  }
  const std::string_view text = input;
  // The + 1 lets a cut fall at the very end and keeps the divisor above zero for an empty text.
  for (size_t& c : cuts) c %= text.size() + 1;
  // Sorted cuts keep c - from below from wrapping around; equal cuts give empty chunks, which are
  // fed too.
  std::sort(cuts.begin(), cuts.end());

  std::vector<ParsedEvent> whole;
  if (std::string f = feed({text}, cap, whole); !f.empty()) return "whole: " + f;
  for (const ParsedEvent& e : whole) {
    if (!base::is_utf8(e.name) || !base::is_utf8(e.data))
      return "handed on text that is not UTF-8: " + render({e});
  }

  std::vector<std::string_view> chunks;
  size_t from = 0;
  for (size_t c : cuts) {
    chunks.push_back(text.substr(from, c - from));
    from = c;
  }
  chunks.push_back(text.substr(from));
  std::vector<ParsedEvent> split;
  if (std::string f = feed(chunks, cap, split); !f.empty()) return "split: " + f;
  if (split != whole) return fmt::format("split gave {} where whole gave {}", render(split), render(whole));

  // This costs one parser call per byte, so longer texts skip it.
  if (text.size() <= 512) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
    std::vector<ParsedEvent> single;
    if (std::string f = feed(bytes, cap, single); !f.empty()) return "byte by byte: " + f;
    if (single != whole) {
      return fmt::format("byte by byte gave {} where whole gave {}", render(single), render(whole));
    }
  }

  const std::vector<ParsedEvent> plain = whole_text_reading(text, cap);
  if (plain != whole)
    return fmt::format("parser gave {} where a whole-text reading gives {}", render(whole), render(plain));
  return {};
}

}  // namespace zunt::fuzz
