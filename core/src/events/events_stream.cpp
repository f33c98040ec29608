// The event-stream task: one connection at a time, opened with `api::open_events`, its body parsed
// and sent on to the engine's queue.

#include <algorithm>
#include <memory>
#include <mutex>

#include "events/events.hpp"

namespace zunt::events {

namespace {

using namespace std::chrono_literals;

enum class Next { Reconnect, Stop };

// The text of an error that ended or prevented a stream: the API error's display form.
std::string display(const Error& e) {
  if (const api::ApiError* api = e.find<api::ApiError>()) return api::error_to_string(*api);
  return e.to_string();
}

// The HTTP client's own description of a failure while the body streamed.
std::string read_failure(const Error& e) {
  if (const api::ApiError* api = e.find<api::ApiError>(); api != nullptr && api->network() != nullptr) {
    return api->network()->text;
  }
  return display(e);
}

// The live event for one parsed event, or none for names that mean nothing here.
std::optional<LiveEvent> to_live(const ParsedEvent& e) {
  if (e.name == "hello") return LiveEvent{LiveEvent::Hello{}};
  if (e.name == "changes") return LiveEvent{LiveEvent::Changes{}};
  if (e.name == "conflict") {
    // Data that is not a conflict event is skipped: the stream itself is fine.
    Result<api::ConflictEvent> c = api::read_json<api::ConflictEvent>(e.data);
    if (!c) return std::nullopt;
    return LiveEvent{LiveEvent::Conflict{std::move(*c)}};
  }
  return std::nullopt;
}

// One connection: opens the stream, sends on what it says until it ends, and then the event that
// tells why. `delay` is set to what the next wait should be.
asio::awaitable<Next> stream_once(api::ApiClient client, rt::Sender<LiveEvent>& queue,
                                  const EventStreamOptions& options, std::chrono::milliseconds& delay) {
  api::EventStreamLimits limits{options.request_timeout, options.max_unread};
  Result<api::EventStream> stream = co_await api::open_events(std::move(client), limits);
  if (!stream) {
    if (api::http_status(stream.error()) == 401) {
      delay = options.signed_out_delay;
      // A failed send ends the task before its wait anyway.
      LiveEvent signed_out{LiveEvent::SignedOut{}};
      co_await queue.push(std::move(signed_out));
      co_return Next::Reconnect;
    }
    LiveEvent lost{LiveEvent::Lost{display(stream.error())}};
    if (!co_await queue.push(std::move(lost))) co_return Next::Stop;
    co_return Next::Reconnect;
  }

  // Leaving here in any way (the stream done, the receiver gone, this task cancelled) drops the
  // stream, which drops the connection at once.
  StreamBuffer buffer;
  buffer.max_block = options.max_block;
  std::string reason = "the server closed the connection";
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await stream->next();
    if (!chunk) {
      reason = read_failure(chunk.error());
      break;
    }
    if (!*chunk) break;
    for (const ParsedEvent& e : parse_event_stream(buffer, **chunk)) {
      std::optional<LiveEvent> live = to_live(e);
      if (!live) continue;
      if (std::holds_alternative<LiveEvent::Hello>(live->kind)) delay = options.first_delay;
      if (!co_await queue.push(std::move(*live))) co_return Next::Stop;
    }
  }
  LiveEvent lost{LiveEvent::Lost{std::move(reason)}};
  if (!co_await queue.push(std::move(lost))) co_return Next::Stop;
  co_return Next::Reconnect;
}

}  // namespace

asio::awaitable<void> event_stream_task(api::ApiClient client, rt::Sender<LiveEvent> queue,
                                        EventStreamOptions options) {
  std::chrono::milliseconds delay = options.first_delay;
  for (;;) {
    if (co_await stream_once(client, queue, options, delay) == Next::Stop) co_return;
    if (!queue.is_open()) co_return;
    if (options.on_wait) options.on_wait(delay);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled
    delay = std::min(delay * 2, options.max_delay);
  }
}

}  // namespace zunt::events
