// The server's event stream: the parser of its server-sent-events text, the record that the
// stream task hands the sync engine, and the task that keeps the stream open.
//
// The parser is a pure function over a buffer that the caller owns, one per connection; it is
// not shared between threads. The task owns everything it uses but its queue and the HTTP
// connection pool of its `ApiClient` copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "rt/rt.hpp"

namespace zunt::events {

namespace asio = boost::asio;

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

  // The unfinished block, line ends folded to "\n": at most max_block bytes, plus the "\n" that
  // may be the first half of the blank line ending it.
  std::string pending;
  size_t returns = 0;     // "\r" bytes received after `pending`: text, or part of a line end
  bool skipping = false;  // inside a block that was too long, dropping it
};

// Appends `chunk` to the buffer and returns the events whose blocks ended, in stream order. Any
// split of the same bytes into chunks gives the same events. Blocks end at a blank line; "\r\n"
// (and a run of "\r" before "\n") counts as "\n". Lines beginning with "event:" name the event
// (trimmed; the last one counts), lines beginning with "data:" add a data line (one leading space
// dropped), all other lines are ignored. A block without data and without a name yields nothing. The text is
// decoded as UTF-8 a block at a time, so a character split between chunks stays whole; invalid bytes become
// U+FFFD.
std::vector<ParsedEvent> parse_event_stream(StreamBuffer& buffer, std::string_view chunk);

// Durations and limits of the event-stream task. The defaults are the real ones.
struct EventStreamOptions {
  std::chrono::milliseconds first_delay{
      1'000};  // the wait after a failure, and after a stream that said hello
  std::chrono::milliseconds max_delay{30'000};         // the waits double up to this
  std::chrono::milliseconds signed_out_delay{60'000};  // the wait after the token was refused
  std::chrono::milliseconds request_timeout{std::chrono::hours(24 * 365)};
  // Stream text received but not yet parsed, beyond which the connection is dropped (the task
  // waits while the engine's queue is full, and the server may keep sending meanwhile).
  size_t max_unread = size_t{4} << 20;
  size_t max_block = size_t{1} << 20;  // the longest event block kept (see StreamBuffer)
  // Told every wait before it starts; for tests.
  std::function<void(std::chrono::milliseconds)> on_wait;
};

// Holds the server's event stream open and hands what it says to `queue`, in order: "hello",
// "changes" and well-formed "conflict" events, a Lost event for every failure to open or read the
// stream (then a reconnect after a delay of 1, 2, 4 ... up to 30 s, back to 1 s after a hello), and
// SignedOut when the server refuses the token (then a 60 s wait). Sends wait while the queue is
// full; nothing is dropped. Ends when the queue's receiver is gone (at the next send or before the
// next wait). Cancelling the awaiting operation ends it at once and drops the connection.
asio::awaitable<void> event_stream_task(api::ApiClient client, rt::Sender<LiveEvent> queue,
                                        EventStreamOptions options = {});

}  // namespace zunt::events
