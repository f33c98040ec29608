// The fake server's network side: accepting on loopback, reading requests with Beast, the journal,
// the fault switches and writing answers (gzip, chunked, cut short).
#include "support/fake_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/sha256.hpp"

namespace zunt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower takes only unsigned char values and EOF, so a negative char has to be cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of one hex digit in either case, or -1, which decode uses to tell a real escape from a
// stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a space when `plus` is set (query texts, not paths).
std::string decode(std::string_view s, bool plus) {
  std::string out;
  // "%2F" becomes 2 * 16 + 15 = 47, a "/". An escape that is cut off or has wrong digits, such as
  // "%4" or "%zz", stays in the text as it is.
  for (size_t i = 0; i < s.size(); ++i) {
    if (plus && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) { return decode(s, true); }

// gzip of `data`: the header, raw deflate and the CRC-32 and length trailer.
std::string gzip(std::string_view data) {
  beast::zlib::deflate_stream ds;
  ds.reset(6, 15, 8, beast::zlib::Strategy::normal);
  // The length is passed because the header holds zero bytes, at which a plain C string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The single write below must fit all its output here, so there is room for data that does not
  // shrink: 1000 bytes get 1000 + 100 + 1024 = 2124. The resize afterwards cuts it to what was
  // written.
  std::string deflated(data.size() + data.size() / 10 + 1024, '\0');
  beast::zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = deflated.data();
  zs.avail_out = deflated.size();
  beast::error_code ec;
  ds.write(zs, beast::zlib::Flush::finish, ec);
  deflated.resize(zs.total_out);
  out += deflated;
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  uint32_t c = crc.checksum();
  auto size = static_cast<uint32_t>(data.size());
  // Both trailer numbers go out lowest byte first: 0x12345678 is written as 78 56 34 12. The
  // length is kept modulo 2^32, as the format defines it.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((c >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

// Needed where serve writes a status line by hand; for its other answers Beast fills in the
// reason.
std::string reason(unsigned status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r);
}

}  // namespace

// ---- RecordedRequest and Reply ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // serve stores header names in lower case, so lowering the wanted name makes the lookup ignore
  // case. Of a repeated header the first value is returned.
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == want) return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::query_params() const {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // Splits first and decodes after, so an escaped "&" or "=" stays inside its name or value.
  // "a=1&b&c=x=y" gives a with "1", b with an empty value and c with "x=y".
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + pos, amp - pos);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

// The first match wins. A name given without a value returns an empty string, which callers can
// tell from a missing name.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (auto& [k, v] : query_params()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::error(unsigned status, std::string_view code, std::string_view message) {
  // Codes and messages of the fake server are plain ASCII without quotes.
  return json(status, "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" +
                          std::string(message) + "\"}}");
}

Reply Reply::empty(unsigned status) {
  Reply r;
  r.status = status;
  // serve leaves out the Content-Type header when this is empty.
  r.content_type.clear();
  return r;
}

std::string sha256_hex(std::string_view data) {
  Result<std::string> hex = base::sha256_hex(data);
  // Turns a failed Result into an exception, so that callers can use the digest directly.
  if (!hex) throw std::runtime_error(hex.error().message());
  return *std::move(hex);
}

// ---- the network side ----

struct FakeServer::Impl {
  FakeServer& owner;
  // The sockets of the connections being served. Declared before `io`: the connections' frames may
  // end only when `io` goes.
  std::mutex open_mu;
  // Plain pointers, not owned: Tracked adds and removes them, and open_mu guards the set.
  std::set<tcp::socket*> open;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Filled only when the options hold a certificate; accept_loop picks TLS or plain by whether it
  // is set.
  std::optional<ssl::context> tls;
  // The one thread that runs `io`. The connections' coroutines take turns on it at their co_await
  // points, so a blocking call in one holds up all of them.
  std::thread thread;

  explicit Impl(FakeServer& o) : owner(o) {}

  // Keeps a connection's socket in `open` while its frame lives.
  struct Tracked {
    Impl& impl;
    tcp::socket* socket;
    Tracked(Impl& i, tcp::socket& s) : impl(i), socket(&s) {
      std::lock_guard lock(impl.open_mu);
      impl.open.insert(socket);
    }
    ~Tracked() {
      std::lock_guard lock(impl.open_mu);
      impl.open.erase(socket);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
  };

  // Cancels every connection's pending socket operations. Called once the server's thread has
  // stopped: on Windows the io_context waits at its end until each pending operation has come back,
  // and Wine, unlike Windows, does not always give back an operation whose socket is merely
  // closed (one on a connection that the client broke off hung a test's end now and then).
  void end_connections() {
    std::lock_guard lock(open_mu);
    for (tcp::socket* socket : open) {
      beast::error_code ignored;
      socket->cancel(ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands errors back as values, so a failed accept ends the loop quietly instead of
      // throwing.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      uint64_t conn;
      {
        // Locked because tests read the count from their own thread. The connection's number is
        // the count with itself included.
        std::lock_guard lock(owner.mu_);
        conn = ++owner.connections_;
      }
      if (tls) {
        // Spawned on its own, so that a stalled or held connection does not keep the next one from
        // being accepted.
        asio::co_spawn(io, serve_tls(std::move(socket), conn), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket), conn), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket, uint64_t conn) {
    beast::tcp_stream stream(std::move(socket));
    // Tracks the socket inside `stream`, as the parameter has been moved from. Declared after
    // `stream`, it is destroyed first, so the set never keeps a pointer to a socket that is gone.
    const Tracked tracked(*this, stream.socket());
    co_await serve(stream, conn);
    beast::error_code ec;
    // A reset fault may have closed the socket already; the error then lands in `ec` and does not
    // throw.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, uint64_t conn) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    const Tracked tracked(*this, beast::get_lowest_layer(stream).socket());
    auto [ec] =
        co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that refuses the certificate ends here: it shows in the connection count but leaves
    // no request in the journal.
    if (ec) co_return;
    co_await serve(stream, conn);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Waits `length`, or less when `release_stalls` is called meanwhile.
  asio::awaitable<void> stall(std::chrono::milliseconds length) {
    // Reads the count at the start, so only releases from now on end this wait.
    co_await stall_since(length, owner.stall_releases());
  }
  // The same, counting the calls of `release_stalls` since `released` was read.
  asio::awaitable<void> stall_since(std::chrono::milliseconds length, uint64_t released) {
    const auto until = std::chrono::steady_clock::now() + length;
    // Waits in steps of at most 20 ms and looks at the count between them: 50 ms is about 20, 20
    // and 10. Comparing counts lets one release end every wait in progress without affecting later
    // ones.
    while (owner.stall_releases() == released && std::chrono::steady_clock::now() < until) {
      asio::steady_timer tick(
          io, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                            until - std::chrono::steady_clock::now()));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, uint64_t conn) {
    // Lives outside the loop because a read can take in bytes of the next request, which the next
    // round must still find.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message only, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 2 GiB; Beast's default limit for requests is far lower and would fail
      // large uploads.
      parser.body_limit(std::uint64_t{1} << 31);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& req = parser.get();

      RecordedRequest rr;
      rr.method = std::string(req.method_string());
      rr.target = std::string(req.target());
      std::string_view path = rr.target;
      if (path.starts_with("http://") || path.starts_with("https://")) {
        size_t slash = path.find('/', path.find("//") + 2);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
      size_t q = path.find('?');
      rr.path = std::string(path.substr(0, q));
      if (q != std::string_view::npos) rr.query = std::string(path.substr(q + 1));
      for (const auto& field : req)
        rr.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      rr.body = req.body();
      rr.connection = conn;
      // Recorded before any fault applies, so the journal also shows requests that are then
      // dropped or stalled.
      owner.record(rr);

      std::optional<Fault> fault = owner.take_fault(rr.method, rr.path);
      // A stall without stall_after delays the request before its route runs, so the server's
      // state has not changed yet while the client waits.
      if (fault && fault->stall.count() > 0 && !fault->stall_after) co_await stall(fault->stall);
      // Comes after the stall, so a fault with both waits first and then ends the connection
      // without a byte of an answer.
      if (fault && fault->drop) co_return;

      // A release that comes once the route's change can be seen, before the answer starts to
      // wait, ends that wait too.
      const uint64_t released = owner.stall_releases();
      Reply reply;
      // A status fault takes the place of the route: dispatch is not called, and the request
      // changes nothing in the tree.
      if (fault && fault->status) {
        reply.status = *fault->status;
        reply.body = fault->body;
        reply.content_type = fault->content_type;
      } else {
        reply = owner.dispatch(rr);
      }
      // Here the route has already run, so its effect can be seen while the client is still
      // waiting for the answer.
      if (fault && fault->stall.count() > 0 && fault->stall_after)
        co_await stall_since(fault->stall, released);

      bool accepts_gzip = false;
      if (auto ae = rr.header("accept-encoding")) accepts_gzip = ae->find("gzip") != std::string::npos;
      // Chunked answers are left as they are, because their text lies in `chunks` and not in
      // `body`.
      bool zipped = owner.options_.gzip && accepts_gzip && !reply.body.empty() && reply.chunks.empty();
      std::string body = zipped ? gzip(reply.body) : reply.body;

      if (fault && fault->truncate_at) {
        // Written by hand because the declared length must not match what is sent. With
        // truncate_at 10 and a body of 100 bytes the header says 100 and 10 follow. For a zipped
        // answer both numbers count compressed bytes.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
        if (zipped) head += "Content-Encoding: gzip\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        head += body.substr(0, std::min(*fault->truncate_at, body.size()));
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        // Leaves the client waiting for the rest on an open connection until release_stalls is
        // called or the server stops.
        if (fault->hold) co_await stall(std::chrono::hours(24 * 365));
        if (fault->reset) {
          // No linger: closing sends a reset instead of the orderly end of the stream.
          auto& socket = beast::get_lowest_layer(stream).socket();
          beast::error_code ec;
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
        }
        co_return;
      }

      if (!reply.chunks.empty()) {
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), req.version()};
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.chunked(true);
        // Only the header goes through the serializer. The body is written chunk by chunk below,
        // so that each block reaches the client by itself.
        http::response_serializer<http::empty_body> sr{res};
        auto [wec, wn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        for (const std::string& chunk : reply.chunks) {
          auto [cec, cn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)),
                                                      asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        // Leaves out the closing chunk, so the client sees a body that was broken off and not one
        // that ended.
        if (reply.break_off) co_return;
        if (reply.hold_open && reply.follow) {
          for (;;) {
            asio::steady_timer tick(io, std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            std::vector<std::string> more;
            {
              // follow reads the server's state, so it runs under the lock. The block ends before
              // the writes, since a lock kept across a co_await would block other work on this
              // thread.
              std::lock_guard lock(owner.mu_);
              more = reply.follow();
            }
            for (const std::string& chunk : more) {
              if (chunk.empty()) continue;  // an empty chunk would end the body
              auto [fec, fn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)),
                                                          asio::as_tuple(asio::use_awaitable));
              if (fec) co_return;
            }
          }
        }
        // Reached with hold_open only when there is no follow, as the loop above ends only by a
        // failed write. The timer just keeps the frame, and with it the socket, alive until the
        // server stops.
        if (reply.hold_open) {
          asio::steady_timer forever(io, std::chrono::hours(24 * 365));
          co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        // The zero-length chunk that ends the body properly; after it the connection can take the
        // next request.
        auto [lec, ln] =
            co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        if (lec) co_return;
        continue;
      }

      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      if (zipped) res.set(http::field::content_encoding, "gzip");
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is in place.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }
};

FakeServer::FakeServer(ServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  install_routes();
  {
    std::lock_guard lock(mu_);
    Node root;
    root.id = "root";
    root.name = "";
    root.path = "/";
    root.dir = true;
    root.etag = new_etag();
    nodes_[root.id] = root;
    by_path_["/"] = root.id;
  }
  // Must be done before the thread starts, because accept_loop reads `tls` for every connection.
  if (!options_.cert_pem.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options_.cert_pem));
    impl_->tls->use_private_key(asio::buffer(options_.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so that several servers can run side by side. The
  // number is known only after bind, and port_ is read back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when there is no work, and the server
  // would then never accept.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeServer::~FakeServer() {
  // The order matters. Stopping `io` makes run() return, and after the join no coroutine runs any
  // more, so the sockets can be cancelled from this thread. The reset then destroys `io` with the
  // frames left in it, while the server's other members, which those frames refer to, still exist.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->end_connections();
  impl_.reset();
}

std::string FakeServer::base_url() const {
  // Uses the same test as the constructor does for TLS, so the scheme always fits what the port
  // speaks.
  return (options_.cert_pem.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void FakeServer::record(RecordedRequest req) {
  std::lock_guard lock(mu_);
  // Swapping with a new string gives the memory back, which clear() need not do. `req` is a copy,
  // so the route still sees the body.
  if (!keep_bodies_) std::string().swap(req.body);
  journal_.push_back(std::move(req));
  // Runs on the server's thread with mu_ held, after the request is in the journal and before its
  // fault or route is looked up.
  if (watcher_) watcher_(*this, journal_.back());
}

void FakeServer::watch(Watcher watcher) {
  std::lock_guard lock(mu_);
  // Replaces the watcher set before; an empty one turns watching off.
  watcher_ = std::move(watcher);
}

std::vector<RecordedRequest> FakeServer::journal() const {
  std::lock_guard lock(mu_);
  // A copy, as the server's thread may add to the journal as soon as the lock is released.
  return journal_;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : journal_) {
    // "*" stands for any path, but the method must always match exactly.
    if (r.method == method && (path == "*" || r.path == path)) out.push_back(r);
  }
  return out;
}

void FakeServer::clear_journal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

uint64_t FakeServer::connections() const {
  std::lock_guard lock(mu_);
  // Counts every connection accepted so far, including those that have ended.
  return connections_;
}

void FakeServer::fault(std::string method, std::string path, Fault f) {
  std::lock_guard lock(mu_);
  // One fault per method and path: setting it again replaces the old one together with its
  // remaining count. Only the exact pair "*" and "*" works as a fallback, see take_fault.
  faults_[method + " " + path] = std::move(f);
}

void FakeServer::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeServer::release_stalls() {
  std::lock_guard lock(mu_);
  // A count and not a flag, so there is nothing to reset: each wait compares it with the value it
  // started from.
  ++stall_releases_;
}

uint64_t FakeServer::stall_releases() const {
  std::lock_guard lock(mu_);
  return stall_releases_;
}

std::optional<Fault> FakeServer::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(method + " " + path);
  // The fallback is tried only when the request has no fault of its own, so a specific fault hides
  // the general one until it is used up.
  if (it == faults_.end()) it = faults_.find("* *");
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  // With times 2 the first request leaves 1 and the second removes the fault; with times 0 it
  // stays until cleared. `f` is copied before this, as erasing destroys the entry.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

void FakeServer::route(std::string method, std::string pattern, Handler handler, bool auth) {
  std::lock_guard lock(mu_);
  Route r;
  r.method = std::move(method);
  size_t pos = 1;
  // "/api/v1/events" gives "api", "v1" and "events". A slash at the end adds an empty segment, so
  // "/a" and "/a/" are different routes. dispatch splits request paths in the same way.
  while (pos <= pattern.size()) {
    size_t slash = pattern.find('/', pos);
    if (slash == std::string::npos) slash = pattern.size();
    r.segments.push_back(pattern.substr(pos, slash - pos));
    pos = slash + 1;
  }
  r.handler = std::move(handler);
  r.auth = auth;
  routes_.push_back(std::move(r));
}

Reply FakeServer::dispatch(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  std::vector<std::string> segments;
  size_t pos = 1;
  while (pos <= req.path.size()) {
    size_t slash = req.path.find('/', pos);
    if (slash == std::string::npos) slash = req.path.size();
    segments.push_back(req.path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // Goes from the newest route to the oldest, so a route that a test adds later replaces an
  // earlier one with the same method and pattern.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != req.method || it->segments.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (it->segments[i] == "{}") {
        // Decoded only after the split, so "%2F" stays inside its parameter instead of making a
        // new segment. "+" is kept, as it means a space only in queries.
        params.push_back(decode(segments[i], false));
      } else {
        match = it->segments[i] == segments[i];
      }
    }
    if (!match) continue;
    // Checked only once a route has matched, so an unknown path gives 404 even without a sign-in.
    if (it->auth && !bearer(req)) return Reply::error(401, "unauthorized", "sign in first");
    // The handler runs with mu_ held, so a request's reads and changes of the tree are one step
    // for other threads.
    return it->handler(*this, req, params);
  }
  return Reply::error(404, "not_found", "no such route");
}

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  // Also updates the C runtime's own copy of the environment, which getenv reads.
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_environment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}

bool unset_proxy_environment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    unset_environment(v);
  }
  // The fixed result lets the call stand as a variable's initialiser.
  return true;
}

}  // namespace zunt::test
