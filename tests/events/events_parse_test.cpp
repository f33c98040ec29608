// The server-sent-events parser, fed chunk by chunk as the stream delivers them.

#include <gtest/gtest.h>

#include "events/events.hpp"

namespace zunt::events {
namespace {

// Feeds the chunks in order and renders every event as "name=data", joined by " | ".
std::string parse_all(const std::vector<std::string>& chunks, StreamBuffer buffer = {}) {
  // The buffer comes in by value, so a caller can hand the same StreamBuffer to many calls and
  // each starts from its untouched state. Within one call it carries the unfinished block over
  // from chunk to chunk.
  std::string out;
  for (const std::string& c : chunks) {
    for (const ParsedEvent& e : parse_event_stream(buffer, c)) {
      // An event renders as at least "=", so out is empty only before the first event and no
      // separator gets lost.
      if (!out.empty()) out += " | ";
      out += e.name + "=" + e.data;
    }
  }
  return out;
}

// Each row starts from a fresh default buffer. An empty want means that no event came out, which
// differs from "message=", an event whose data is empty. A block with data but no event line takes
// the name message.
TEST(ParseEventStreamTest, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case kCases[] = {
      {"named event without data", {"event: hello\n\n"}, "hello="},
      {"name without the space", {"event:hello\n\n"}, "hello="},
      {"name with spaces around it", {"event:   hello  \t\n\n"}, "hello="},
      {"name trimmed of Unicode white space", {"event:\xC2\xA0hello\xE3\x80\x80\n\n"}, "hello="},
      {"the last name counts", {"event: a\nevent: b\ndata: x\n\n"}, "b=x"},
      {"an empty name is kept", {"event:\ndata: x\n\n"}, "=x"},
      {"several data lines", {"data: a\ndata: b\n\n"}, "message=a\nb"},
      {"one leading space dropped", {"data:  two\n\n"}, "message= two"},
      {"data without a space", {"data:x\n\n"}, "message=x"},
      {"empty data line still counts", {"data:\n\n"}, "message="},
      {"comments only yield nothing", {": keep-alive\n\n"}, ""},
      {"comment between fields", {"event: changes\n: note\ndata: {}\n\n"}, "changes={}"},
      {"other fields and letter cases ignored", {"id: 7\nretry: 10\nEvent: hello\nDATA: x\nnocolon\n\n"}, ""},
      {"capital Event alone", {"Event: hello\n\n"}, ""},
      {"several events in one chunk", {"event: hello\n\nevent: changes\ndata: 1\n\n"}, "hello= | changes=1"},
      {"block split over chunks", {"event: cha", "nges\nda", "ta: 1\n", "\n"}, "changes=1"},
      {"incomplete block waits", {"event: hello\n"}, ""},
      {"CRLF line ends", {"event: hello\r\n\r\n"}, "hello="},
      {"CRLF split between chunks", {"event: hello\r", "\n\r", "\n"}, "hello="},
      {"mixed line ends", {"event: hello\r\n\n"}, "hello="},
      {"a lone CR ends no line", {"data: a\rb\n\n"}, "message=a\rb"},
      {"lone CRs end no block", {"data: a\r\r", "\r\rb\n\n"}, "message=a\r\r\r\rb"},
      {"CRs before a LF fold away", {"event: hello\r\r", "\n\n"}, "hello="},
      {"character split between chunks", {"data: caf\xC3", "\xA9\n\n"}, "message=caf\xC3\xA9"},
      {"four-byte character split three ways",
       {"data: \xF0\x9F", "\x98", "\x80\n\n"},
       "message=\xF0\x9F\x98\x80"},
      {"invalid bytes replaced",
       {"data: a\xFF"
        "b\xC3(\n\n"},
       "message=a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD("},
      {"truncated sequence at block end", {"data: \xE2\x82\n\n"}, "message=\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_all(c.chunks), c.want);
  }
}

TEST(ParseEventStreamTest, BufferKeepsOnlyTheUnfinishedBlock) {
  StreamBuffer b;
  EXPECT_EQ(parse_event_stream(b, "event: hello\n\nevent: chan").size(), 1u);
  // Were the finished block still pending, the next call would deliver hello a second time.
  EXPECT_EQ(b.pending, "event: chan");
}

TEST(ParseEventStreamTest, OverLongBlocksAreDroppedAndTheStreamGoesOn) {
  StreamBuffer small;
  small.max_block = 16;
  // One such line is 6 + 40 + 1 = 47 bytes, well over the cap of 16.
  const std::string big = "data: " + std::string(40, 'x') + "\n";
  // A block over the cap in one chunk, one that grows over it across chunks (its blank line
  // split between chunks), then ordinary events.
  EXPECT_EQ(parse_all({big + "\nevent: a\n\n", "data: 12345", "67890123456789\n", "\nevent: b\n\n"}, small),
            "a= | b=");
  // The cap bounds what is held while the block goes on.
  StreamBuffer b = small;
  // No blank line comes in these hundred chunks, so their 4700 bytes are all one block that must
  // neither give an event nor pile up in pending.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(parse_event_stream(b, big).empty());
  EXPECT_LE(b.pending.size(), 1u);
  // The leading line break follows the one that ended the last big line, so together they make the
  // blank line that closes the dropped block. Only then does parsing take up events again, and
  // after arrives with empty data.
  EXPECT_EQ(parse_event_stream(b, "\nevent: after\n\n"), (std::vector<ParsedEvent>{{"after", ""}}));
}

// Every way of cutting the same bytes into chunks gives the events of the whole text: cut once at
// each point, and cut before every byte.
TEST(ParseEventStreamTest, AnySplitGivesTheEventsOfTheWholeText) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const std::string over = "data: " + std::string(20, 'x');  // 26 bytes, over the cap of 16
  // The line ends that close a block don't count toward the cap, in LF or CRLF form: "data:
  // 0123456789" is 16 bytes and is kept, one more letter drops it. In the row with stray CRs the
  // 14 bytes before them, three CRs and the x make 18, so the block goes; without the CRs it would
  // be 15 and stay.
  const Case kCases[] = {
      {"blank line made of LF, CRs, LF", "data: 1\n\r\r\ndata: 2\n\n", "message=1 | message=2"},
      {"blank line made of LF, CRs, LF while dropping an over-long block", over + "\n\r\r\nevent: after\n\n",
       "after="},
      {"CRs before the first LF of the blank line", over + "\r\r\n\r\nevent: after\n\n", "after="},
      {"a block exactly at the cap is kept", "data: 0123456789\n\n", "message=0123456789"},
      {"a block at the cap in CRLF lines is kept", "data: 0123456789\r\n\r\n", "message=0123456789"},
      {"a block one byte over the cap is dropped", "data: 0123456789A\n\nevent: b\n\n", "b="},
      {"two lines adding up to the cap are kept", "event: x\ndata: y\n\n", "x=y"},
      {"CRs that end no line count toward the cap", "data: 01234567\r\r\rx\n\nevent: b\n\n", "b="},
      {"a bare event line names nothing", "event:\n\nevent:  \t\n\nevent: b\n\n", "b="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    StreamBuffer small;
    small.max_block = 16;
    EXPECT_EQ(parse_all({c.text}, small), c.want);
    // The cut runs from 1 to size - 1, so both parts hold at least one byte.
    for (size_t cut = 1; cut < c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(parse_all({c.text.substr(0, cut), c.text.substr(cut)}, small), c.want);
    }
    std::vector<std::string> bytes;
    for (char b : c.text) bytes.emplace_back(1, b);
    EXPECT_EQ(parse_all(bytes, small), c.want);
  }
}

}  // namespace
}  // namespace zunt::events
