// The server's event stream: the parser of its server-sent-events text, the record that the
// stream task hands the sync engine, and the task that keeps the stream open.
//
// The parser is a pure function over a buffer that the caller owns, one per connection; it is
// not shared between threads. The task owns everything it uses but its queue and the HTTP
// connection pool of its `ApiClient` copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api.hpp"

namespace zunt::events {

// What the event-stream task hands the engine, one value per event.
struct LiveEvent {
  struct Hello {};    // the stream is established
  struct Changes {};  // something changed on the server
  struct Conflict {   // a conflict changed; it carries a resolution once resolved
    api::ConflictEvent event;
    bool operator==(const Conflict&) const = default;
  };
  struct Lost {  // opening the stream failed, or the stream broke or ended
    std::string reason;
    bool operator==(const Lost&) const = default;
  };
  struct SignedOut {};  // the server refused the device token

  std::variant<Hello, Changes, Conflict, Lost, SignedOut> kind;
};

// One event parsed from the stream: its name ("message" when the block named none) and its data
// lines joined with "\n".
struct ParsedEvent {
  std::string name;
  std::string data;
  bool operator==(const ParsedEvent&) const = default;
};

// The stream text of one connection received but not yet parsed. Start each connection with a
// fresh one.
struct StreamBuffer {
  // The longest event block kept; a longer one is dropped whole up to the blank line that ends
  // it, so a server can't make the client hold an endless block in memory.
  size_t max_block = size_t{1} << 20;

  std::string pending;    // received bytes after the last complete block, line ends folded to "\n"
  bool skipping = false;  // inside a block that was too long, dropping it
};

// Appends `chunk` to the buffer and returns the events whose blocks ended, in stream order.
// Blocks end at a blank line; "\r\n" counts as "\n" even when split between chunks. Lines
// beginning with "event:" name the event (trimmed; the last one counts), lines beginning with
// "data:" add a data line (one leading space dropped), all other lines are ignored. A block
// without data and without a name yields nothing. The text is decoded as UTF-8 a block at a time,
// so a character split between chunks stays whole; invalid bytes become U+FFFD.
std::vector<ParsedEvent> parse_event_stream(StreamBuffer& buffer, std::string_view chunk);

// `bytes` as valid UTF-8: every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zunt::events
