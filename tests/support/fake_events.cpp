// The fake server's event stream.

#include "support/fake_events.hpp"

#include <memory>

namespace zunt::test {

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out = "event: " + std::string(name) + "\n";
  // Without data there is no "data:" line at all: "hello" gives "event: hello", a newline and the
  // blank line.
  if (!data.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = data.find('\n', start);
      // On the last line `end` is npos, and substr cuts the huge length down to what is left.
      // "a\nb" gives two data lines, and "a\n" gives "a" and an empty one.
      out += "data: " + std::string(data.substr(start, end - start)) + "\n";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return out + "\n";
}

Reply event_stream(std::vector<std::string> blocks, bool hold_open) {
  Reply r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.headers = {{"Cache-Control", "no-cache"}};
  // An empty chunk would end the chunked body early.
  for (std::string& b : blocks) {
    if (!b.empty()) r.chunks.push_back(std::move(b));
  }
  // A stream that sends nothing still needs one chunk to be sent as a stream.
  if (r.chunks.empty()) r.chunks.push_back(std::string(kKeepAlive));
  r.hold_open = hold_open;
  return r;
}

void install_events_route(FakeServer& server, std::vector<Reply> answers) {
  auto script = std::make_shared<std::vector<Reply>>(std::move(answers));
  // Held by pointer, so that copies of the handler go on with one count instead of each starting
  // again at 0.
  auto served = std::make_shared<size_t>(0);
  server.route("GET", "/api/v1/events",
               [script, served](FakeServer&, const RecordedRequest& req, const std::vector<std::string>&) {
                 if (req.param("space") != "sync") return Reply::error(400, "bad_request", "unknown space");
                 // Without this case size() - 1 below would wrap and the index would point into an
                 // empty script.
                 if (script->empty()) return event_stream({}, true);
                 // With two answers the connections get 0, 1, 1 and so on. A request refused for
                 // its space does not use up an answer.
                 size_t n = std::min(*served, script->size() - 1);
                 ++*served;  // route handlers run with the server's lock held
                 return (*script)[n];
               });
}

void install_live_events_route(FakeServer& server) {
  server.route("GET", "/api/v1/events",
               [](FakeServer& s, const RecordedRequest& req, const std::vector<std::string>&) {
                 if (req.param("space") != "sync") return Reply::error(400, "bad_request", "unknown space");
                 Reply r = event_stream({sse_event("hello")}, true);
                 // Each connection remembers its own cursor. It is read while the "hello" answer
                 // is built, so a change made after that is still reported.
                 auto told = std::make_shared<std::string>(s.cursor());
                 // The server's connection loop calls this about every 20 ms with its lock held.
                 // Several changes between two calls become one "changes" event.
                 r.follow = [&s, told]() -> std::vector<std::string> {
                   std::string now = s.cursor();
                   if (now == *told) return {};
                   *told = std::move(now);
                   return {sse_event("changes")};
                 };
                 return r;
               });
}

}  // namespace zunt::test
