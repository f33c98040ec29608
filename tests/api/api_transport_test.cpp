// The HTTP transport under the API client: connection failures, TLS checks, time limits, gzip,
// connection reuse, proxies from the environment, redirects and the guards on what is sent.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "api/api.hpp"
#include "api/api_http_faults.hpp"
#include "support/async.hpp"
#include "support/fake_server.hpp"
#include "support/real_windows.hpp"
#include "support/test_tls.hpp"

namespace zunt::api {
namespace {

using test::FakeServer;
using test::Fault;
using test::RecordedRequest;
using test::Reply;
using test::run_async;
using namespace std::chrono_literals;

// A namespace-scope initialiser, so the call runs before main starts the first test. Tests against
// loopback servers expect a direct connection; the proxy test sets http_proxy for itself and
// unsets it again.
const bool kNoProxies = test::unset_proxy_environment();

// A loopback socket, closed on destruction.
struct Socket {
#ifdef _WIN32
  using Handle = SOCKET;
  static constexpr Handle kNone = INVALID_SOCKET;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  Handle fd = kNone;
  uint16_t port = 0;
  // Binds to a loopback port picked by the system. With listen_too false the port is reserved but
  // takes no connections; backlog matters only when listening.
  explicit Socket(bool listen_too, int backlog = 0) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // counted: the matching WSACleanup is in the destructor
#endif
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, which asks bind for any free port, so tests
    // running side by side don't collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The chosen port is known only after bind, so getsockname reads it back into the same struct.
    // It arrives in network byte order, hence the ntohs below.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen_too) ::listen(fd, backlog);
  }
  ~Socket() {
#ifdef _WIN32
    // Close the socket before WSACleanup, since Winsock calls need the library still started.
    if (fd != kNone) ::closesocket(fd);
    WSACleanup();
#else
    if (fd >= 0) ::close(fd);
#endif
  }
  // After this a connect call returns at once instead of waiting for the handshake, so call it
  // before connecting.
  void set_nonblocking() {
#ifdef _WIN32
    u_long on = 1;
    ::ioctlsocket(fd, FIONBIO, &on);
#else
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
  }
};

std::string url_of(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

const ApiError* api_error(const Error& e) { return e.find<ApiError>(); }

// Checks that an error is a network failure, carries the common prefix and counts as offline. Pass
// fragment in lower case: the error text is lowered before the search, the fragment is not.
void expect_network(const Error& e, std::string_view fragment = "") {
  const ApiError* a = api_error(e);
  // A failed ASSERT leaves this helper alone, not the test that called it. It still guards the
  // checks below it from a missing ApiError.
  ASSERT_TRUE(a && a->network()) << e.to_string();
  EXPECT_TRUE(e.to_string().starts_with("can't reach the server: ")) << e.to_string();
  EXPECT_TRUE(is_offline_or_signed_out(e));
  if (!fragment.empty()) {
    std::string text = e.to_string();
    // The cast to unsigned char matters where char is signed: tolower is undefined for negative
    // values other than EOF.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(fragment), std::string::npos) << e.to_string();
  }
}

TEST(TransportTest, RefusedConnectionIsNetwork) {
  uint16_t port;
  {
    // The inner scope closes the socket before the client connects. The port number outlives it,
    // and was free a moment ago, so a connection there is refused.
    Socket s(false);  // bound, then closed: nobody listens there
    port = s.port;
  }
  auto c = new_client(url_of(port), "t");
  ASSERT_TRUE(c);
  auto r = run_async(me(*c));
  ASSERT_FALSE(r);
  expect_network(r.error());
}

TEST(TransportTest, OnlyHttpAndHttpsAddresses) {
  for (const char* base : {"ftp://127.0.0.1:1", "file:///etc", "127.0.0.1:1", ""}) {
    SCOPED_TRACE(base);
    auto c = new_client(base, "t");
    ASSERT_TRUE(c);  // accepted here; refused when used
    auto r = run_async(me(*c));
    ASSERT_FALSE(r);
    // The message has to name the accepted form, so an address without a scheme gets the same hint
    // as one with a wrong scheme.
    expect_network(r.error(), "http://");
  }
}

TEST(TransportTest, ConnectTimeout) {
  // A listener whose queue is full drops new connection attempts, so connecting hangs.
  Socket listener(true, 0);
  // Held by pointer because a growing vector relocates its elements. Socket has no move
  // constructor, so relocating would copy the handle and then close it with the old element.
  std::vector<std::unique_ptr<Socket>> fillers;
  // Four attempts against a backlog of 0 fill the queue before the client under test tries to
  // connect.
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<Socket>(false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port);
    // Non-blocking: a filler that does not fit would otherwise wait out the system's retries.
    f->set_nonblocking();
    ::connect(f->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The fillers must stay open until the request has ended, or their places in the queue could
    // be freed and the client let in.
    fillers.push_back(std::move(f));
  }
  HttpOptions o;
  o.connect_timeout = 300ms;
  auto c = new_client(url_of(listener.port), "t", o);
  ASSERT_TRUE(c);
  auto r = run_async(me(*c));
  ASSERT_FALSE(r);
  expect_network(r.error(), "timeout");
}

TEST(TransportTest, ReadTimeoutWhenTheServerFallsSilent) {
  FakeServer server;
  server.add_user("ann", "pw");
  std::string token = server.issue_token("ann");
  // The stall of 5 s is far longer than the 300 ms read limit, so the client gives up first. The
  // fault has no count and stays until clear_faults.
  server.fault("GET", "/api/v1/me", Fault{.stall = 5s});
  HttpOptions o;
  o.read_timeout = 300ms;
  auto c = new_client(server.base_url(), token, o);
  ASSERT_TRUE(c);
  auto r = run_async(me(*c));
  ASSERT_FALSE(r);
  expect_network(r.error(), "timed out");
  // The same client works on after a timeout.
  server.clear_faults();
  EXPECT_TRUE(run_async(me(*c)));
}

TEST(TransportTest, BrokenAnswersAreNetwork) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  // With times = 1 the fault is spent on a single request. If the client quietly tried again, the
  // second attempt would succeed and the assertion below would fail.
  server.fault("GET", "/api/v1/info", Fault{.drop = true, .times = 1});
  auto dropped = run_async(server_info(*c));
  ASSERT_FALSE(dropped);
  expect_network(dropped.error());

  server.fault("GET", "/api/v1/info", Fault{.truncate_at = 10, .times = 1});
  auto cut = run_async(server_info(*c));
  ASSERT_FALSE(cut);
  expect_network(cut.error());

  // A cut-off error body is an HTTP error with the defaults, not a network failure.
  server.fault("GET", "/api/v1/info",
               Fault{.status = 503,
                     .body = R"({"error":{"code":"busy","message":"later"}})",
                     .truncate_at = 12,
                     .times = 1});
  auto cut_error = run_async(server_info(*c));
  ASSERT_FALSE(cut_error);
  ASSERT_TRUE(api_error(cut_error.error())->http()) << cut_error.error().to_string();
  // The 12 bytes sent are {"error":{"c, which is not complete JSON, so neither "busy" nor "later"
  // can be read. The message is built from the status instead.
  EXPECT_EQ(api_error(cut_error.error())->http()->message, "HTTP 503 Service Unavailable");
}

TEST(TransportTest, AnErrorStatusWinsOverAConnectionThatBreaksAfterIt) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  // The code "x" and message "y" are there to be noticed: if either showed up in a result, a body
  // that never arrived whole would have been used.
  const std::string body = R"({"error":{"code":"x","message":"y"}})";
  struct Case {
    const char* name;
    unsigned status;
    size_t sent;  // bytes of the body sent before the connection breaks
    // True breaks the connection with a reset, false with an ordinary close. Both have to lead to
    // the same HTTP error.
    bool reset;
    const char* message;
  };
  const Case cases[] = {
      {"401, closed after the headers", 401, 0, false, "HTTP 401 Unauthorized"},
      {"401, reset after the headers", 401, 0, true, "HTTP 401 Unauthorized"},
      {"404, reset after the headers", 404, 0, true, "HTTP 404 Not Found"},
      {"409, reset inside the body", 409, 5, true, "HTTP 409 Conflict"},
      {"500, closed inside the body", 500, 5, false, "HTTP 500 Internal Server Error"},
  };
  // All cases use one client, so each also shows that the broken connection before it did no
  // lasting harm. With sent = 5 the client gets {"err and then the break.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server.fault(
        "GET", "/api/v1/me",
        Fault{.status = k.status, .body = body, .truncate_at = k.sent, .reset = k.reset, .times = 1});
    auto r = run_async(me(*c));
    ASSERT_FALSE(r);
    const ApiError* e = api_error(r.error());
    ASSERT_TRUE(e && e->http()) << r.error().to_string();
    EXPECT_EQ(e->http()->status, k.status);
    // This is the default code for an error whose body can't be used, not the "x" of the body.
    EXPECT_EQ(e->http()->code, "error");
    EXPECT_EQ(e->http()->message, k.message);
  }
  // So a look-up that breaks off after its 404 still answers "none".
  server.fault("GET", "/api/v1/files/stat",
               Fault{.status = 404, .body = body, .truncate_at = 0, .reset = true, .times = 1});
  // stat_path turns a 404 into a success with an empty optional. Were the reset reported as a
  // network failure, callers could not tell a missing file from a lost server.
  auto none = run_async(stat_path(*c, "/gone"));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
}

TEST(TransportTest, AnswersAndErrorBodiesAreCapped) {
  FakeServer server;
  server.add_user("ann", "pw");
  // Twenty entries pass the 1000-byte cap once they average more than 50 bytes each in the
  // listing.
  for (int i = 0; i < 20; ++i) server.put_file("/f" + std::to_string(i), "x");
  HttpOptions o;
  o.max_answer_bytes = 1000;
  // The two caps end differently. An answer over its cap is a network error, while an error body
  // over its cap keeps its HTTP status and loses just the details.
  o.max_error_bytes = 16;
  auto c = new_client(server.base_url(), server.issue_token("ann"), o);
  ASSERT_TRUE(c);
  auto big = run_async(list_page(*c, "/", std::nullopt));
  ASSERT_FALSE(big);
  expect_network(big.error(), "larger than");

  server.fault("GET", "/api/v1/me",
               Fault{.status = 400, .body = R"({"error":{"code":"long","message":"long enough"}})"});
  auto err = run_async(me(*c));
  ASSERT_FALSE(err);
  ASSERT_TRUE(api_error(err.error())->http());
  // The body is 49 bytes against a cap of 16, so "long enough" is not used and the message comes
  // from the status.
  EXPECT_EQ(api_error(err.error())->http()->message, "HTTP 400 Bad Request");
}

TEST(TransportTest, GzipAnswersAreDecoded) {
  FakeServer server(test::ServerOptions{.gzip = true});
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  auto info = run_async(server_info(*c));
  ASSERT_TRUE(info) << info.error().to_string();
  // The version can be read only if the body was unpacked before the JSON was parsed.
  EXPECT_EQ(info->version, "1.4.0-test");
  auto accept = server.journal().back().header("accept-encoding");
  ASSERT_TRUE(accept);
  EXPECT_NE(accept->find("gzip"), std::string::npos);
}

TEST(TransportTest, CopiesShareOneConnection) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  // Copying the client shares the transport beneath it, while the token belongs to each copy and
  // can be changed without touching the other.
  ApiClient copy = *c;
  copy.token = server.issue_token("ann");
  // run_async finishes each request before the next starts, so the connection is idle again and
  // can be reused. Overlapping requests could need more than one.
  ASSERT_TRUE(run_async(me(*c)));
  ASSERT_TRUE(run_async(me(copy)));
  ASSERT_TRUE(run_async(server_info(*c)));
  EXPECT_EQ(server.connections(), 1u);
  auto j = server.journal();
  ASSERT_EQ(j.size(), 3u);
  // Each copy sends its own token over the shared connection.
  EXPECT_EQ(j[1].header("authorization"), "Bearer " + *copy.token);
  // Guards the comparison above: two equal tokens would not show whose token was sent.
  EXPECT_NE(j[0].header("authorization"), j[1].header("authorization"));
}

TEST(TransportTest, ConcurrentRequestsFromManyThreads) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  boost::asio::thread_pool pool(4);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 24; ++i) {
    // The client is a parameter, not a capture. A coroutine keeps its parameters in its own frame,
    // but captures live in the lambda object, which dies at the end of each loop pass while the
    // request may still run.
    auto one = [](ApiClient copy) -> asio::awaitable<bool> {
      auto r = co_await me(copy);
      co_return r && r->username == "ann";
    };
    results.push_back(asio::co_spawn(pool, one(*c), asio::use_future));
  }
  // get waits for the result and rethrows anything the coroutine threw, so a failure on a pool
  // thread reaches the test.
  for (auto& f : results) EXPECT_TRUE(f.get());
  pool.join();
  EXPECT_EQ(server.journal().size(), 24u);
}

TEST(TransportTest, WavesOfConcurrentRequestsReuseTheConnectionsOfTheWaveBefore) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  constexpr int kWave = 24;
  boost::asio::thread_pool pool(4);
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kWave; ++i) {
      auto one = [](ApiClient copy) -> asio::awaitable<bool> { co_return (co_await me(copy)).has_value(); };
      results.push_back(asio::co_spawn(pool, one(*c), asio::use_future));
    }
    // Waiting for the whole wave leaves its connections idle before the next wave starts; without
    // this the waves would overlap and reuse could not be measured.
    for (auto& f : results) EXPECT_TRUE(f.get());
    // A lone request between the waves: the connections kept must not shrink to fit it.
    ASSERT_TRUE(run_async(me(*c)));
  }
  pool.join();
  // Each wave adds 24 requests and one lone request: 6 * 25 = 150.
  EXPECT_EQ(server.journal().size(), 6u * (kWave + 1));
  // Reuse keeps the total at one wave's worth, 24 at most. Opening new connections for each wave
  // would bring it towards 144.
  EXPECT_LE(server.connections(), static_cast<uint64_t>(kWave));
}

TEST(TransportTest, ProxyFromTheEnvironment) {
  // A second fake server plays the proxy: it receives the request in absolute form.
  FakeServer proxy;
  proxy.route(
      "GET", "/api/v1/info",
      [](FakeServer&, const RecordedRequest&, const auto&) {
        return Reply::json(200, R"({"version":"via proxy","partSize":1})");
      },
      false);
  std::string origin = url_of(1);  // nothing listens there; only the proxy is reached
  // The variable must be set before the client is built and stay set through the request, so it
  // holds whichever of the two reads it.
  test::set_environment("http_proxy", proxy.base_url());
  auto c = new_client(origin, "t");
  ASSERT_TRUE(c);
  auto info = run_async(server_info(*c));
  // Unset before the result is checked, because a failed ASSERT returns at once and would leave
  // the proxy in place for later tests.
  test::unset_environment("http_proxy");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->version, "via proxy");
  ASSERT_EQ(proxy.journal().size(), 1u);
  EXPECT_EQ(proxy.journal()[0].target, origin + "/api/v1/info");
}

TEST(TransportTest, TokenStaysWithItsHostAcrossRedirects) {
  FakeServer server;
  server.add_user("ann", "pw");
  std::string token = server.issue_token("ann");
  // The same server and port under another host name. To the client it is a different host, yet
  // one journal records both hops.
  std::string other = "http://localhost:" + std::to_string(server.port());
  server.route(
      "GET", "/api/v1/info",
      [other](FakeServer&, const RecordedRequest&, const auto&) {
        Reply r = Reply::empty(302);
        r.headers.emplace_back("Location", other + "/moved/info");
        return r;
      },
      false);
  server.route(
      "GET", "/moved/info",
      [](FakeServer&, const RecordedRequest&, const auto&) {
        return Reply::json(200, R"({"version":"moved","partSize":1})");
      },
      false);
  auto c = new_client(server.base_url(), token);
  ASSERT_TRUE(c);
  auto info = run_async(server_info(*c));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->version, "moved");
  auto j = server.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(j[1].path, "/moved/info");
  // The first hop carried the token and this one must not: the host name changed, even though the
  // same machine answers.
  EXPECT_EQ(j[1].header("authorization"), std::nullopt);
}

TEST(TransportTest, AnOptionCurlRefusesFailsTheRequestBeforeItIsSent) {
  FakeServer server;
  auto c = new_client(server.base_url(), "t");
  ASSERT_TRUE(c);
  // Longer than curl takes for any text option.
  Request req = request(*c, Method::Get, "/api/v1/me");
  // curl refuses strings longer than 8,000,000 bytes. The padding alone is one byte over, whatever
  // the rest of the address adds.
  req.query("pad", std::string(8'000'001, 'a'));
  auto r = run_async(send(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "can't reach the server: can't set up the request: A libcurl function was given a bad argument");
  // An empty journal shows that the failure came from setting up the request, not from the
  // server's answer.
  EXPECT_TRUE(server.journal().empty());
}

TEST(TransportTest, AThrowingCallbackFailsItsTransferOnly) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    // Installs the throwing callback on a fresh request, since send consumes the request it is
    // given.
    std::function<void(Request&)> arm;
  };
  const Case cases[] = {
      {"head",
       [](Request& r) { r.on_head = [](const Response&) -> bool { throw std::runtime_error("boom"); }; }},
      {"chunk",
       [](Request& r) { r.on_chunk = [](std::string_view) -> bool { throw std::runtime_error("boom"); }; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Request req = request(*c, Method::Get, "/api/v1/me");
    k.arm(req);
    auto r = run_async(send(std::move(req)));
    ASSERT_FALSE(r);
    expect_network(r.error());
    // The thrown text comes back inside the error result; nothing is thrown out of run_async.
    EXPECT_EQ(r.error().message(), "can't reach the server: the transfer's reader failed: boom");
    // The client goes on serving.
    EXPECT_TRUE(run_async(me(*c)));
  }
}

TEST(TransportTest, WhatARequestsCallbacksHoldIsLetGoOnTheAwaitingSide) {
  FakeServer server;
  server.add_user("ann", "pw");
  // Holds the last copy of the client inside a request's callback; the transfer thread must not be
  // the one that drops it, or the client would be destroyed from its own thread.
  struct Holder {
    explicit Holder(ApiClient c, std::thread::id* at) : client(std::move(c)), released_at(at) {}
    // Optional so that the destructor can drop the client at a chosen moment, before it notes the
    // thread.
    std::optional<ApiClient> client;
    std::thread::id* released_at;
    ~Holder() {
      // Dropping the client first means the thread is recorded after its teardown has finished.
      // Members would otherwise be destroyed after the destructor body.
      client.reset();
      *released_at = std::this_thread::get_id();
    }
  };
  for (const char* path : {"/api/v1/me", "/api/v1/nowhere"}) {
    SCOPED_TRACE(path);
    std::thread::id released_at;
    {
      // Declared outside the inner scope so that it outlives c and holder. When that scope closes,
      // the callback keeps the Holder alive by itself.
      Request req;
      {
        auto c = new_client(server.base_url(), server.issue_token("ann"));
        ASSERT_TRUE(c);
        req = request(*c, Method::Get, path);
        auto holder = std::make_shared<Holder>(*c, &released_at);
        req.on_chunk = [holder](std::string_view) { return true; };
      }
      // send returns an error status as an ordinary response, so the unknown path succeeds here
      // too. Both outcomes have to release the callback in the same way.
      EXPECT_TRUE(run_async(send(std::move(req))));
    }
    EXPECT_EQ(released_at, std::this_thread::get_id());
  }
}

TEST(TransportTest, AMultiHandleThatCantWaitOrStepNeitherSpinsNorStrandsRequests) {
  FakeServer server;
  server.add_user("ann", "pw");
  auto c = new_client(server.base_url(), server.issue_token("ann"));
  ASSERT_TRUE(c);
  auto& faults = faults::multi_faults();
  // The fault switches are shared by the whole process. A destructor clears them even when an
  // ASSERT returns early, so later tests don't inherit them.
  struct Reset {
    ~Reset() {
      faults::multi_faults().poll = 0;
      faults::multi_faults().perform = 0;
    }
  } reset;

  // A step that fails ends the transfers it held, with the multi handle's reason.
  faults.perform = 3;  // out of memory
  auto failed = run_async(me(*c));
  ASSERT_FALSE(failed);
  expect_network(failed.error());
  EXPECT_EQ(failed.error().message(), "can't reach the server: the HTTP client failed: Out of memory");
  // Succeeds without perform being set back, so the injected failure ends the transfers of that
  // moment and not the client.
  EXPECT_TRUE(run_async(me(*c)));

  // Waits that keep failing: requests still complete, and the idle thread does not spin.
  faults.poll = 3;
  EXPECT_TRUE(run_async(me(*c)));
  long before = faults.polls.load();
  std::this_thread::sleep_for(200ms);
  // Fewer than 20 polls in 200 ms means at least about 10 ms between them on average. A loop that
  // retried a failing wait at once would pass that count almost immediately.
  EXPECT_LT(faults.polls.load() - before, 20);
}

TEST(TransportTest, TokenWithControlBytesIsNeverSent) {
  FakeServer server;
  // Copied into a header as it stands, the CR LF would end the Authorization line and start a
  // second header, X-Evil.
  auto c = new_client(server.base_url(), std::string("abc\r\nX-Evil: 1"));
  ASSERT_TRUE(c);
  auto r = run_async(me(*c));
  ASSERT_FALSE(r);
  // The request still goes out, without any Authorization header, and the server answers it as not
  // signed in.
  EXPECT_EQ(api_error(r.error())->http()->status, 401);
  auto req = server.journal().at(0);
  EXPECT_EQ(req.header("authorization"), std::nullopt);
  EXPECT_EQ(req.header("x-evil"), std::nullopt);
}

TEST(TransportTest, CancellingStopsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeServer server;
  server.add_user("ann", "pw");
  // Long enough that a transfer that kept running would hold the test up far beyond its limit.
  server.fault("GET", "/api/v1/me", Fault{.stall = std::chrono::hours(1)});
  HttpOptions o;
  // The read limit is raised as well, so no timeout can end the transfer and cancellation is left
  // as the way out.
  o.read_timeout = std::chrono::hours(1);
  auto c = new_client(server.base_url(), server.issue_token("ann"), o);
  ASSERT_TRUE(c);
  auto race = [](ApiClient client) -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The operator takes the first side to finish without an exception, cancels the other and
    // waits for it to end. A failed request returns an error value and does not throw, so it would
    // count as index 0; the timer is index 1.
    auto r = co_await (me(client) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(run_async(race(*c)), 1u);
}

// The address a TLS test reaches a loopback server at. curl's Schannel matches only the names of
// a certificate, never its IP addresses, so on Windows the server is reached by name.
std::string tls_reachable(std::string url) {
#ifdef _WIN32
  const std::string by_address = "https://127.0.0.1:";
  if (url.starts_with(by_address)) url = "https://localhost:" + url.substr(by_address.size());
#endif
  return url;
}

class TlsTest : public ::testing::Test {
 protected:
  static std::string ca_file() {
    // Written once, on first use, and shared by the tests that trust the CA.
    static const std::string path = test::write_temp_file("zunt-test-ca", ca().cert_pem());
    return path;
  }
  static const test::TestCa& ca() {
    // One CA for the whole process: the certificates it issues and the file the client trusts must
    // come from the same key.
    static const test::TestCa ca;
    return ca;
  }
  // Starts a server with the given certificate and asks it for its info through a new client. The
  // server lives only for this call, so nothing negotiated in one case carries over to the next.
  Result<ServerInfo> info_from(const test::KeyPair& cert, bool trust_test_ca) {
    FakeServer server(test::ServerOptions{.cert_pem = cert.cert_pem, .key_pem = cert.key_pem});
    server.add_user("ann", "pw");
    HttpOptions o;
    // Without this file the test CA is unknown to the client, and a certificate it issued must be
    // refused.
    if (trust_test_ca) o.extra_ca_file = ca_file();
    auto c = new_client(tls_reachable(server.base_url()), server.issue_token("ann"), o);
    if (!c) return std::unexpected(c.error());
    return run_async(server_info(*c));
  }
};

TEST_F(TlsTest, TrustedTestCaIsAccepted) {
  // Both the name and the address are in the certificate, because tls_reachable uses one or the
  // other depending on the platform.
  auto r = info_from(ca().issue({"localhost"}, {"127.0.0.1"}), true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, "1.4.0-test");
}

TEST_F(TlsTest, UntrustedOrMismatchedCertificatesAreRefused) {
  ZUNT_REAL_WINDOWS_ONLY("Wine's Schannel accepts a certificate that no trusted authority signed");
  struct Case {
    const char* name;
    test::KeyPair cert;
    bool trust_test_ca;
  };
  // The second case shows that an extra CA adds one authority and doesn't switch checking off. The
  // last is signed by a trusted CA, so the wrong name is the sole reason to refuse it.
  const Case cases[] = {
      {"self-signed", test::self_signed({"localhost"}, {"127.0.0.1"}), false},
      {"self-signed with the test CA trusted", test::self_signed({"localhost"}, {"127.0.0.1"}), true},
      {"test CA not trusted", ca().issue({"localhost"}, {"127.0.0.1"}), false},
      {"host name mismatch", ca().issue({"other.test"}, {"127.0.0.2"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = info_from(c.cert, c.trust_test_ca);
    ASSERT_FALSE(r);
    expect_network(r.error());
  }
}

TEST_F(TlsTest, RedirectsNeverTakeTheBodyOrTheTokenToAnotherOrigin) {
  const test::KeyPair cert = ca().issue({"localhost"}, {"127.0.0.1"});
  struct Case {
    const char* name;
    bool tls;  // the first server speaks https
    Method method;
    unsigned status;
    bool same_origin;  // the redirect points to the same server
    // False means the client stops at the redirect and returns that answer itself, as a success
    // carrying the 3xx status.
    bool followed;
    bool token_sent, body_sent;  // to the redirect's target
    bool shared_body = false;    // the body is held outside the request (an upload part)
  };
  const Case cases[] = {
      {"307 posts again to the same server", false, Method::Post, 307, true, true, true, true},
      {"308 never posts the body to another server", false, Method::Post, 308, false, false, false, false},
      {"307 never puts the body to another server", false, Method::Put, 307, false, false, false, false},
      {"307 puts a held body again to the same server", false, Method::Put, 307, true, true, true, true,
       true},
      {"307 never puts a held body to another server", false, Method::Put, 307, false, false, false, false,
       true},
      {"302 reads from another server without the token", false, Method::Get, 302, false, true, false, false},
      {"303 after a post reads from another server, no body", false, Method::Post, 303, false, true, false,
       false},
      {"301 never leads from https to http", true, Method::Get, 301, false, false, false, false},
  };
  auto ok = [](FakeServer&, const RecordedRequest&, const auto&) { return Reply::json(200, "{}"); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Left at its defaults the first server speaks plain http; the second one does in every case,
    // which makes the https case a downgrade.
    test::ServerOptions tls;
    if (k.tls) tls = test::ServerOptions{.cert_pem = cert.cert_pem, .key_pem = cert.key_pem};
    FakeServer first(tls);
    FakeServer other;
    FakeServer& target = k.same_origin ? first : other;
    std::string to = target.base_url() + "/target";
    // Both paths answer all three methods, because a redirect may change the method: a POST
    // answered with 303 arrives at the target as a GET.
    for (const char* m : {"GET", "POST", "PUT"}) {
      first.route(
          m, "/start",
          [&k, to](FakeServer&, const RecordedRequest&, const auto&) {
            Reply r = Reply::empty(k.status);
            r.headers.emplace_back("Location", to);
            return r;
          },
          false);
      target.route(m, "/target", ok, false);
    }
    HttpOptions o;
    o.extra_ca_file = ca_file();
    auto c = new_client(tls_reachable(first.base_url()), "secret-token", o);
    ASSERT_TRUE(c);
    Request req = request(*c, k.method, "/start");
    if (k.shared_body) {
      // Following a 307 means sending these bytes a second time, so the held body must be readable
      // again from its start.
      req.bytes(SharedBytes::of("part"));
    } else if (k.method != Method::Get) {
      req.json(R"({"password":"pw"})");
    }
    auto r = run_async(send(std::move(req)));
    ASSERT_TRUE(r) << r.error().to_string();
    // Picks the method the target should see. 307 and 308 keep the original one, 303 turns a POST
    // into a GET, and the 301 and 302 cases start as GET.
    auto reached = target.requests(k.method == Method::Put    ? "PUT"
                                   : k.status == 303          ? "GET"
                                   : k.method == Method::Post ? "POST"
                                                              : "GET",
                                   "/target");
    if (!k.followed) {
      EXPECT_EQ(r->status, k.status);
      EXPECT_TRUE(reached.empty());
      continue;
    }
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(reached.size(), 1u);
    // Compared both ways, so a token or body missing on the same server fails just as one leaked
    // to another server does.
    EXPECT_EQ(reached[0].header("authorization").has_value(), k.token_sent);
    EXPECT_EQ(!reached[0].body.empty(), k.body_sent);
  }
}

TEST(TransportTest, MissingExtraCaFileFailsTheBuild) {
  HttpOptions o;
  o.extra_ca_file = "/nonexistent/ca.pem";
  // The file is checked while the client is built. An unusable base address, by contrast, is
  // reported by the first request.
  EXPECT_FALSE(new_client("https://127.0.0.1:1", std::nullopt, o));
}

}  // namespace
}  // namespace zunt::api
