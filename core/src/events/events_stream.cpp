// The event-stream task: one connection at a time, its body handed from the HTTP client's transfer
// thread to the task through a small pipe, parsed and sent on to the engine's queue.

#include <algorithm>
#include <memory>
#include <mutex>

#include "events/events.hpp"

namespace zunt::events {

namespace {

using namespace std::chrono_literals;

// The body of one connection, from the transfer thread to the task. The HTTP client may drop its
// copy of the request (and so the last reference to the pipe) on its own thread, even after the
// task's executor is gone, so the pipe holds no executor-bound object: it wakes the task through
// a pointer that the task clears before its signal goes away.
class Pipe {
 public:
  explicit Pipe(size_t max_unread) : max_unread_(max_unread) {}

  void attach(rt::WakeSignal* wake) {
    std::lock_guard lock(m_);
    wake_ = wake;
  }

  // Transfer thread: the answer is a success and its body begins.
  bool open() {
    std::lock_guard lock(m_);
    opened_ = true;
    return true;
  }
  // Transfer thread: false stops the transfer when the task can't keep up.
  bool push(std::string_view chunk) {
    std::lock_guard lock(m_);
    if (data_.size() + chunk.size() > max_unread_) {
      overflow_ = true;
      return false;
    }
    data_.append(chunk);
    if (wake_ != nullptr) wake_->notify();
    return true;
  }
  // The request's own coroutine, once the transfer has ended.
  void finish(Result<api::Response> r) {
    std::lock_guard lock(m_);
    result_.emplace(std::move(r));
    if (wake_ != nullptr) wake_->notify();
  }

  struct Taken {
    std::string data;
    bool ended = false;
  };
  // Everything received so far; `ended` once the transfer is over and nothing is left.
  Taken take() {
    std::lock_guard lock(m_);
    Taken t{std::move(data_), false};
    data_.clear();
    t.ended = t.data.empty() && result_.has_value();
    return t;
  }

  bool opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  bool overflow() {
    std::lock_guard lock(m_);
    return overflow_;
  }
  Result<api::Response> result() {
    std::lock_guard lock(m_);
    return std::move(*result_);
  }

 private:
  std::mutex m_;
  size_t max_unread_;
  rt::WakeSignal* wake_ = nullptr;
  std::string data_;
  bool opened_ = false;
  bool overflow_ = false;
  std::optional<Result<api::Response>> result_;
};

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
asio::awaitable<Next> stream_once(const api::ApiClient& client, rt::Sender<LiveEvent>& queue,
                                  const EventStreamOptions& options, std::chrono::milliseconds& delay) {
  rt::Executor ex = co_await asio::this_coro::executor;
  rt::WakeSignal wake(ex);
  auto pipe = std::make_shared<Pipe>(options.max_unread);
  pipe->attach(&wake);

  api::Request req = api::request(client, api::Method::Get, api::with_space_query("/api/v1/events"));
  req.header("accept", "text/event-stream");
  req.timeout = options.request_timeout;
  req.on_head = [pipe](const api::Response&) { return pipe->open(); };
  req.on_chunk = [pipe](std::string_view chunk) { return pipe->push(chunk); };

  // The request runs beside this coroutine so that the body can be read while it arrives. Leaving
  // here in any way (the stream done, the receiver gone, this task cancelled) stops it, which
  // drops the connection at once.
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex,
      [req = std::move(req), pipe, stop]() mutable -> asio::awaitable<void> {
        Result<api::Response> r = co_await api::send(std::move(req));
        pipe->finish(std::move(r));
      },
      asio::bind_cancellation_slot(stop->slot(), asio::detached));
  struct StopOnExit {
    std::shared_ptr<asio::cancellation_signal> stop;
    std::shared_ptr<Pipe> pipe;
    ~StopOnExit() {
      pipe->attach(nullptr);
      stop->emit(asio::cancellation_type::terminal);
    }
  } stop_on_exit{stop, pipe};

  StreamBuffer buffer;
  buffer.max_block = options.max_block;
  for (;;) {
    Pipe::Taken t = pipe->take();
    if (t.ended) break;
    if (t.data.empty()) {
      co_await wake.wait();
      continue;
    }
    for (const ParsedEvent& e : parse_event_stream(buffer, t.data)) {
      std::optional<LiveEvent> live = to_live(e);
      if (!live) continue;
      if (std::holds_alternative<LiveEvent::Hello>(live->kind)) delay = options.first_delay;
      if (!co_await queue.push(std::move(*live))) co_return Next::Stop;
    }
  }

  Result<api::Response> r = pipe->result();
  LiveEvent lost;
  if (!pipe->opened()) {
    // No stream began: the request failed, or the server answered with an error.
    if (r) r = api::check_response(std::move(*r));
    if (!r) {
      const api::ApiError* api = r.error().find<api::ApiError>();
      if (api != nullptr && api->http() != nullptr && api->http()->status == 401) {
        delay = options.signed_out_delay;
        // A failed send ends the task before its wait anyway.
        LiveEvent signed_out{LiveEvent::SignedOut{}};
        co_await queue.push(std::move(signed_out));
        co_return Next::Reconnect;
      }
      lost.kind = LiveEvent::Lost{display(r.error())};
    } else {
      lost.kind = LiveEvent::Lost{"the server closed the connection"};
    }
  } else if (!r) {
    lost.kind = LiveEvent::Lost{pipe->overflow() ? "the server sent more than the client could take in"
                                                 : read_failure(r.error())};
  } else {
    lost.kind = LiveEvent::Lost{"the server closed the connection"};
  }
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
