// The event-stream task against the fake server: what reaches the engine's queue, in which
// order, and how the task waits between connections (its delays shrunk a thousandfold).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "events/events.hpp"
#include "support/fake_events.hpp"
#include "support/fake_server.hpp"

namespace zunt::events {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::FakeServer;
using test::Reply;
using test::sse_event;
using tcp = asio::ip::tcp;

const bool kNoProxies = test::unset_proxy_environment();

std::string render(const LiveEvent& e) {
  struct V {
    std::string operator()(const LiveEvent::Hello&) const { return "hello"; }
    std::string operator()(const LiveEvent::Changes&) const { return "changes"; }
    std::string operator()(const LiveEvent::Conflict& c) const {
      return "conflict " + c.event.id + " " + c.event.item_id + " " + c.event.resolution.value_or("-");
    }
    std::string operator()(const LiveEvent::Lost& l) const { return "lost: " + l.reason; }
    std::string operator()(const LiveEvent::SignedOut&) const { return "signed-out"; }
  };
  return std::visit(V{}, e.kind);
}

// The delays of the real task, a thousand times shorter.
EventStreamOptions quick() {
  EventStreamOptions o;
  o.first_delay = 1ms;
  o.max_delay = 30ms;
  o.signed_out_delay = 60ms;
  return o;
}

struct Seen {
  std::vector<std::string> events;
  std::vector<milliseconds> waits;
  bool task_ended = false;
};

// Takes `n` events (after waiting `hold_off` first), then drops the receiver.
asio::awaitable<void> consume(rt::Receiver<LiveEvent> rx, size_t n, milliseconds hold_off, Seen& seen) {
  if (hold_off.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, hold_off);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (seen.events.size() < n) {
    std::optional<LiveEvent> e = co_await rx.pop();
    if (!e) break;
    seen.events.push_back(render(*e));
  }
}

// Runs the task until the consumer has taken `n` events and the task has ended.
Seen run_task(const api::ApiClient& client, size_t n, EventStreamOptions options = quick(),
              size_t capacity = 64, milliseconds hold_off = 0ms) {
  Seen seen;
  asio::io_context io;
  auto [tx, rx] = rt::make_queue<LiveEvent>(io.get_executor(), capacity);
  options.on_wait = [&](milliseconds d) { seen.waits.push_back(d); };
  asio::co_spawn(io, event_stream_task(client, std::move(tx), options),
                 [&](std::exception_ptr) { seen.task_ended = true; });
  asio::co_spawn(io, consume(std::move(rx), n, hold_off, seen), asio::detached);
  io.run_for(60s);
  return seen;
}

std::vector<std::string> first(const std::vector<std::string>& v, size_t n) {
  return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_user("ann", "secret");
    auto c = api::new_client(server.base_url(), server.issue_token("ann"));
    ASSERT_TRUE(c) << c.error().to_string();
    client = *c;
  }

  FakeServer server;
  api::ApiClient client;
};

TEST_F(EventStreamTest, EventsArriveInOrderAndBadConflictsAreSkipped) {
  test::install_events_route(
      server, {test::event_stream(
                  {sse_event("hello"), std::string(test::kKeepAlive), sse_event("changes", "{\"n\":1}"),
                   sse_event("conflict", "not json"),
                   sse_event("conflict", R"({"id":"c1","itemId":"i1","resolution":"server"})"),
                   sse_event("ping", "x"), "data: plain message\n\n",
                   sse_event("conflict", R"({"id":"c2","itemId":"i2"})"), "event: chan", "ges\r\n\r\n"},
                  false)});
  Seen seen = run_task(client, 6);
  EXPECT_EQ(first(seen.events, 6),
            (std::vector<std::string>{"hello", "changes", "conflict c1 i1 server", "conflict c2 i2 -",
                                      "changes", "lost: the server closed the connection"}));
  EXPECT_TRUE(seen.task_ended);

  auto requests = server.requests("GET", "/api/v1/events");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].query, "space=sync");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
}

TEST_F(EventStreamTest, WaitsDoubleUpToTheCapAndAHelloResetsThem) {
  Reply boom = Reply::error(500, "oops", "boom");
  test::install_events_route(server, {boom, boom, test::event_stream({sse_event("hello")}, false), boom});
  Seen seen = run_task(client, 10);
  EXPECT_EQ(first(seen.events, 5),
            (std::vector<std::string>{"lost: boom", "lost: boom", "hello",
                                      "lost: the server closed the connection", "lost: boom"}));
  ASSERT_GE(seen.waits.size(), 8u);
  EXPECT_EQ(std::vector<milliseconds>(seen.waits.begin(), seen.waits.begin() + 8),
            (std::vector<milliseconds>{1ms, 2ms, 1ms, 2ms, 4ms, 8ms, 16ms, 30ms}));
  EXPECT_TRUE(seen.task_ended);
}

TEST_F(EventStreamTest, RefusedTokenSignsOutAndWaitsLonger) {
  // Refused once: the long wait, then the usual back-off from its cap.
  test::install_events_route(
      server, {Reply::error(401, "unauthorized", "sign in first"), Reply::error(500, "oops", "boom")});
  Seen seen = run_task(client, 3);
  EXPECT_EQ(first(seen.events, 3), (std::vector<std::string>{"signed-out", "lost: boom", "lost: boom"}));
  ASSERT_GE(seen.waits.size(), 2u);
  EXPECT_EQ(std::vector<milliseconds>(seen.waits.begin(), seen.waits.begin() + 2),
            (std::vector<milliseconds>{60ms, 30ms}));
  EXPECT_TRUE(seen.task_ended);

  // A token the server does not know keeps being refused, each time with the long wait.
  test::install_events_route(server, {test::event_stream({sse_event("hello")}, true)});
  api::ApiClient stale = client;
  stale.token = "revoked";
  seen = run_task(stale, 3);
  EXPECT_EQ(first(seen.events, 3), (std::vector<std::string>{"signed-out", "signed-out", "signed-out"}));
  ASSERT_GE(seen.waits.size(), 2u);
  EXPECT_EQ(seen.waits[0], 60ms);
  EXPECT_EQ(seen.waits[1], 60ms);
}

TEST_F(EventStreamTest, UnreachableServerIsLostWithTheTransportsReason) {
  // A loopback port that nobody listens on.
  uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = taken.local_endpoint().port();
  }
  auto c = api::new_client("http://127.0.0.1:" + std::to_string(port), "t");
  ASSERT_TRUE(c);
  Seen seen = run_task(*c, 2);
  ASSERT_EQ(seen.events.size(), 2u);
  // The whole text but the time the attempt took, which the transport puts in the middle.
  const std::string head =
      "lost: can't reach the server: Failed to connect to 127.0.0.1 port " + std::to_string(port);
  for (const std::string& e : seen.events) {
    EXPECT_TRUE(e.starts_with(head)) << e;
    EXPECT_TRUE(e.ends_with(" ms: Couldn't connect to server")) << e;
  }
  EXPECT_TRUE(seen.task_ended);
}

TEST_F(EventStreamTest, AStreamThatBreaksOffIsLostWithTheTransportsReason) {
  Reply broken = test::event_stream({sse_event("hello")}, false);
  broken.break_off = true;
  test::install_events_route(server, {broken});
  Seen seen = run_task(client, 2);
  EXPECT_EQ(seen.events, (std::vector<std::string>{
                             "hello", "lost: transfer closed with outstanding read data remaining"}));
}

TEST_F(EventStreamTest, AFullQueueHoldsTheTaskBackAndLosesNothing) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(sse_event("changes"));
  test::install_events_route(server, {test::event_stream(std::move(blocks), false)});
  // The consumer starts late, so the task meets a full queue of 8.
  Seen seen = run_task(client, 201, quick(), 8, 500ms);
  ASSERT_EQ(seen.events.size(), 201u);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "changes"), 200);
  EXPECT_EQ(seen.events.back(), "lost: the server closed the connection");
}

TEST_F(EventStreamTest, AServerThatOutrunsAStalledTaskIsCutOff) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(sse_event("changes"));
  test::install_events_route(server, {test::event_stream(std::move(blocks), true)});
  EventStreamOptions o = quick();
  o.max_unread = 256;
  // A queue of one and a late consumer: the task stalls while the server keeps sending.
  Seen seen = run_task(client, 102, o, 1, 300ms);
  const std::string cut = "lost: the server sent more than the client could take in";
  EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), cut), seen.events.end());
  EXPECT_TRUE(seen.task_ended);
}

TEST_F(EventStreamTest, ADroppedReceiverEndsTheTask) {
  test::install_events_route(server, {test::event_stream({sse_event("hello"), sse_event("changes")}, false)});
  Seen seen = run_task(client, 1);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"hello"}));
  EXPECT_TRUE(seen.task_ended);
}

// A server that sends a hello and then keeps the stream open, telling when the client hangs up.
class HoldingServer {
 public:
  HoldingServer() {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    // Cancelled before closing: Wine does not always give back an operation whose socket is only
    // closed, and the thread's run would then not end.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      acceptor_.close(ignored);
      if (connection_) {
        connection_->cancel(ignored);
        connection_->close(ignored);
      }
    });
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_hung_up() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return hung_up_; });
  }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    tcp::socket& c = connection_.emplace(std::move(socket));
    std::string request;
    auto [rec, rn] = co_await asio::async_read_until(c, asio::dynamic_buffer(request), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    if (!rec) {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nevent: hello\n\n";
      (void)co_await asio::async_write(c, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      // Read until the client hangs up.
      char buf[4096];
      for (;;) {
        auto [read_ec, n] =
            co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
      }
    }
    boost::system::error_code ignored;
    c.close(ignored);
    std::lock_guard lock(m_);
    hung_up_ = true;
    cv_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<tcp::socket> connection_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hung_up_ = false;
};

TEST(EventStreamCancelTest, CancellingTheTaskDropsTheConnectionAtOnce) {
  HoldingServer holding;
  auto c = api::new_client(holding.url(), "t");
  ASSERT_TRUE(c);
  asio::io_context io;
  auto [tx, rx] = rt::make_queue<LiveEvent>(io.get_executor(), 64);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, event_stream_task(*c, std::move(tx), quick()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<LiveEvent> e = co_await rx.pop();
        if (e) got.push_back(render(*e));
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(got, (std::vector<std::string>{"hello"}));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(holding.wait_hung_up());
}

// As the engine runs it: the task on the worker pool, cancelled through its handle from another
// thread; the stream's request, on a strand of its own, is stopped there.
TEST(EventStreamCancelTest, ATaskOnAPoolCancelledFromAnotherThreadDropsTheConnection) {
  // The pool outlives the client, whose transfer thread hands the request's end back to the pool.
  asio::thread_pool pool(2);
  HoldingServer holding;
  auto c = api::new_client(holding.url(), "t");
  ASSERT_TRUE(c);
  auto [tx, rx] = rt::make_queue<LiveEvent>(pool.get_executor(), 64);
  rt::TaskHandle<void> task = rt::spawn(pool.get_executor(), event_stream_task(*c, std::move(tx), quick()));
  asio::io_context io;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<LiveEvent> e = co_await rx.pop();
        if (e) got.push_back(render(*e));
        task.cancel();
        Status ended = co_await task.join();
        got.push_back(ended ? "ended" : ended.error().message());
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "a task stopped unexpectedly: the task was cancelled"}));
  EXPECT_TRUE(holding.wait_hung_up());
}

}  // namespace
}  // namespace zunt::events
