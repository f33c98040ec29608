// The fake server's event stream: GET "/api/v1/events?space=sync", answered per connection from a
// script, so tests can make the stream send events, end after them, stay open, or refuse.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"

namespace zunt::test {

// The text of one server-sent event: "event: NAME", "data: ..." for each line of `data`, and the
// blank line that ends it.
std::string sse_event(std::string_view name, std::string_view data = {});
// A comment block, as servers send to keep an idle connection open.
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// An open stream sending `blocks` (each one write). With `hold_open` the connection then stays
// open until the server stops; without it the server ends the stream after them.
Reply event_stream(std::vector<std::string> blocks, bool hold_open);

// Adds the route. The n-th connection gets `answers[n]`; once they run out, the last answer is
// given again. Faults set on the path (stalls, drops, statuses) apply as for any route.
void install_events_route(FakeServer& server, std::vector<Reply> answers);

// Adds a route that behaves like a live server: every connection gets "hello", then a "changes"
// event each time the change feed has moved on since the last event it sent, and stays open.
void install_live_events_route(FakeServer& server);

}  // namespace zunt::test
