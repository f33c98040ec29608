// The server's event stream: the request runs beside the reader, and its body is handed from the
// transfer thread to the reader through a small pipe.
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>

#include "api/api.hpp"
#include "rt/rt.hpp"

namespace zunt::api {

namespace {

// The body of one connection, from the transfer thread to the reader. The transfer thread may drop
// the last reference to the pipe after the reader's executor is gone, so the pipe holds no
// executor-bound object: it wakes the reader through a pointer that the reader clears first.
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
    if (wake_ != nullptr) wake_->notify();
    return true;
  }
  // Transfer thread: false stops the transfer when the reader can't keep up.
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
  void finish(Result<Response> r) {
    std::lock_guard lock(m_);
    result_.emplace(std::move(r));
    if (wake_ != nullptr) wake_->notify();
  }

  struct Taken {
    std::string data;
    bool ended = false;  // the transfer is over and nothing is left
  };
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
  bool ended() {
    std::lock_guard lock(m_);
    return result_.has_value();
  }
  // The transfer's outcome; call once it has ended.
  Result<Response> result() {
    std::lock_guard lock(m_);
    if (overflow_)
      return std::unexpected(network_error("the server sent more than the client could take in"));
    return *result_;
  }

 private:
  std::mutex m_;
  size_t max_unread_;
  rt::WakeSignal* wake_ = nullptr;
  std::string data_;
  bool opened_ = false;
  bool overflow_ = false;
  std::optional<Result<Response>> result_;
};

asio::awaitable<void> run_request(Request req, std::shared_ptr<Pipe> pipe) {
  Result<Response> r = co_await send(std::move(req));
  pipe->finish(std::move(r));
}

}  // namespace

struct EventStream::State {
  std::shared_ptr<Pipe> pipe;
  std::unique_ptr<rt::WakeSignal> wake;
  std::shared_ptr<rt::Stoppable> request;

  ~State() {
    pipe->attach(nullptr);
    // Stops the request, which drops the connection; the stream may go on any thread.
    if (request) request->stop();
  }
};

EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

asio::awaitable<Result<std::optional<std::string>>> EventStream::next() {
  for (;;) {
    Pipe::Taken t = state_->pipe->take();
    if (!t.data.empty()) co_return std::optional<std::string>(std::move(t.data));
    if (t.ended) {
      Result<Response> r = state_->pipe->result();
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return std::optional<std::string>();
    }
    co_await state_->wake->wait();
  }
}

asio::awaitable<Result<EventStream>> open_events(ApiClient c, EventStreamLimits limits) {
  rt::Executor ex = co_await asio::this_coro::executor;
  auto state = std::make_unique<EventStream::State>();
  state->pipe = std::make_shared<Pipe>(limits.max_unread);
  state->wake = std::make_unique<rt::WakeSignal>(ex);
  state->pipe->attach(state->wake.get());
  std::shared_ptr<Pipe> pipe = state->pipe;
  rt::WakeSignal* wake = state->wake.get();

  Request req = request(c, Method::Get, with_space_query("/api/v1/events"));
  req.header("accept", "text/event-stream");
  req.timeout = limits.timeout;
  req.on_head = [pipe](const Response&) { return pipe->open(); };
  req.on_chunk = [pipe](std::string_view chunk) { return pipe->push(chunk); };
  // The request runs beside the reader, on a strand of its own, so that the body can be read while
  // it arrives; the stream's state stops it when it goes, also when this coroutine is left early.
  state->request = rt::Stoppable::spawn(ex, run_request(std::move(req), pipe));
  EventStream stream(std::move(state));

  for (;;) {
    if (pipe->opened()) co_return std::move(stream);
    if (pipe->ended()) break;
    co_await wake->wait();
  }
  // No body began: the request failed, the server answered with an error, or with an empty body.
  Result<Response> r = pipe->result();
  if (!r) co_return std::unexpected(std::move(r.error()));
  Result<Response> ok = check_response(std::move(*r));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::move(stream);
}

}  // namespace zunt::api
