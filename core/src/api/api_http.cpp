// The transport under the API client: one curl multi handle per `HttpClient`, driven by a thread of
// its own. Coroutines hand transfers over through a locked queue and get the answer posted back to
// their executor. The easy handles are only touched on the transfer thread.
//
// Redirects are followed here rather than by curl, so that a request's body and its token never
// reach another origin (scheme, host and port) and nothing goes from https to plain http.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "api/api.hpp"
#include "api/api_http_faults.hpp"
#include "api/api_platform.hpp"
#include "base/version.hpp"

namespace zunt::api {

namespace faults {
MultiFaults& multi_faults() {
  static MultiFaults f;
  return f;
}
}  // namespace faults

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "ZuntSync/" ZUNT_VERSION;

// libcurl's global set-up is not thread-safe; do it once for the process.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool speaks_http2() {
  static const bool http2 = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
  }();
  return http2;
}

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

bool has_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// One request in flight. Owned by the transfer thread once submitted.
struct Transfer {
  Request req;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Response response;
  uint16_t head_status = 0;  // the status line of the header block being read
  bool head_done = false;    // a final answer's header block has arrived whole
  bool in_body = false;
  bool too_large = false;
  bool error_cut = false;
  bool stopped_by_chunk = false;
  bool timed_out_idle = false;
  bool paused = false;  // the paced reader answered Later; not counted as the server's silence
  // An exception that a callback caught instead of letting it unwind through curl.
  std::exception_ptr callback_failure;
  int redirects = 0;
  std::string first_url;  // the URL the request was made for, once it has been redirected
  size_t cap = 0;
  size_t error_cap = 0;
  Clock::time_point last_activity;
  curl_off_t last_up = 0, last_down = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Hands the outcome to the awaiting side, with the request: its callbacks and whatever they hold
  // (a share of the client included) are let go there, never on the transfer thread.
  std::move_only_function<void(Result<Response>, Request)> complete;

  void complete_with(Result<Response> r) {
    Request spent = std::move(req);
    req = Request{};
    complete(std::move(r), std::move(spent));
  }

  // Back to the state of a request not yet sent, for the next hop of a redirect.
  void restart() {
    response = Response{};
    head_status = 0;
    head_done = in_body = too_large = error_cut = stopped_by_chunk = timed_out_idle = paused = false;
    last_up = last_down = 0;
    errbuf[0] = '\0';
  }
};

// The multi handle, its queues and the loop of the transfer thread. The thread holds a share of it,
// so it stays whole until the loop has ended, whichever thread drops the last `HttpClient`.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(HttpOptions options) : options_(std::move(options)) {}
  ~Transport();

  Status init();
  void run();
  void stop();
  void submit(std::shared_ptr<Transfer> t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void resume(std::weak_ptr<Transfer> t);

 private:
  void wake();
  void add(std::shared_ptr<Transfer> t);
  void finish(CURL* easy, Result<Response> result);
  void finish_all(const std::string& text);
  void answer(CURL* easy);
  void done(CURL* easy, CURLcode code);
  bool follow_redirect(CURL* easy);
  void check_idle();
  Status setup(Transfer& t);

  HttpOptions options_;
  std::string ca_blob_;  // the system store plus the extra authorities, when there are any
  std::optional<platform::SystemProxy> system_proxy_;  // the system's proxy, when no variable names one
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::condition_variable woken_cv_;  // the wait used when the multi handle can't wait itself
  bool woken_ = false;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::vector<std::weak_ptr<Transfer>> resumes_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

// What copies of an `ApiClient` share: the transport and its thread. Dropping the last copy stops
// the thread. Nothing the transfer thread lets go holds a copy (requests go back to the awaiting
// side); should the last copy still go there, the thread is left to end on its own, holding the
// transport, instead of being joined from itself.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<Transport> transport, std::thread thread)
      : transport_(std::move(transport)), thread_(std::move(thread)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::thread thread_;
};

namespace {

// The status of a status line ("HTTP/1.1 404 Not Found", "HTTP/2 200"), or 0.
uint16_t status_of_line(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  unsigned v = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return static_cast<uint16_t>(v);
}

// The callbacks run inside curl, which is C: an exception must never unwind through it. Each one
// keeps what it catches for the transfer's outcome and makes curl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    std::string_view line(data, len);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // Every block of headers (interim answers) starts over; the last one counts.
      t->response.headers.clear();
      t->response.body.clear();
      t->in_body = false;
      t->head_done = false;
      t->head_status = status_of_line(line);
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      if (t->head_status >= 200) t->head_done = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return len;
  } catch (...) {
    t->callback_failure = std::current_exception();
    return 0;
  }
}

size_t write_body(Transfer* t, char* data, size_t len) {
  t->last_activity = Clock::now();
  bool first = !t->in_body;
  if (first) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->response.status = static_cast<uint16_t>(code);
    t->in_body = true;
  }
  bool success = t->response.status >= 200 && t->response.status <= 299;
  if (first && success && t->req.on_head && !t->req.on_head(t->response)) {
    t->stopped_by_chunk = true;
    return 0;
  }
  if (success && t->req.on_paced_chunk) {
    switch (t->req.on_paced_chunk(std::string_view(data, len))) {
      case ChunkTaken::Yes:
        return len;
      case ChunkTaken::Later:
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case ChunkTaken::Stop:
        t->stopped_by_chunk = true;
        return 0;
    }
  }
  if (success && t->req.on_chunk) {
    if (!t->req.on_chunk(std::string_view(data, len))) {
      t->stopped_by_chunk = true;
      return 0;
    }
    return len;
  }
  size_t limit = success ? t->cap : t->error_cap;
  if (t->response.body.size() + len > limit) {
    if (success) {
      t->too_large = true;
    } else {
      t->response.body.append(data, limit - t->response.body.size());
      t->error_cut = true;
    }
    return 0;  // stops the transfer
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return write_body(t, data, size * n);
  } catch (...) {
    t->callback_failure = std::current_exception();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

// The text of an exception that a callback caught.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string transport_text(const Transfer& t, CURLcode code) {
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error(errno, fmt::format("reading '{}'", path)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

namespace {

// One origin: scheme, host and port, as curl reads them from a URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), what, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = lower(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// Sets curl options and keeps the first failure, so that a request is never sent with an option
// left out (a URL, a token or a body curl refused).
struct Setter {
  CURL* easy;
  CURLcode failed = CURLE_OK;
  template <class V>
  void operator()(CURLoption option, V value) {
    CURLcode c = curl_easy_setopt(easy, option, value);
    if (c != CURLE_OK && failed == CURLE_OK) failed = c;
  }
};

constexpr int kMaxRedirects = 10;
// Connections kept open for reuse once their transfers have ended.
constexpr long kMaxIdleConnections = 64;

}  // namespace

Status Transport::init() {
  if (!global_init()) return fail("can't set up the HTTP library");
  if (options_.extra_ca_file) {
    // A bundle given to curl replaces the system's trust (with Schannel too: it then checks
    // against the bundle alone), so the bundle holds the system's authorities followed by the
    // extra ones.
    Result<std::string> system = platform::system_ca_pem();
    if (!system) return fail(std::move(system.error()), "reading the system's certificate authorities");
    Result<std::string> extra = read_file(*options_.extra_ca_file);
    if (!extra) return fail(std::move(extra.error()), "reading the extra certificate authorities");
    ca_blob_ = std::move(*system) + "\n" + *extra;
  }
  // curl reads the proxy variables itself; without them the system's setting holds.
  if (!platform::proxy_variable_set()) system_proxy_ = platform::system_proxy();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return fail("can't build the HTTP client");
  // Left to itself curl keeps four idle connections per transfer still running, so the connections
  // of a burst of transfers close as the burst ends and the next burst opens new ones. A fixed
  // number, above what a sync runs at once, keeps them for reuse.
  if (curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections) != CURLM_OK) {
    return fail("can't build the HTTP client");
  }
  return {};
}

Transport::~Transport() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

HttpClient::~HttpClient() {
  transport_->stop();
  if (!thread_.joinable()) return;
  // The last copy may be dropped on the transfer thread itself, by the captures of a request's
  // callbacks. The thread holds the transport and ends its loop on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Transport::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  woken_cv_.notify_one();
  curl_multi_wakeup(multi_);
}

void Transport::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
}

void Transport::submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(t));
  }
  wake();
}

void Transport::resume(std::weak_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    resumes_.push_back(std::move(t));
  }
  wake();
}

void Transport::cancel(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(t);
  }
  wake();
}

Status Transport::setup(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.req;
  if (!is_http_url(r.url)) {
    return std::unexpected(
        network_error(fmt::format("the server address must start with http:// or https://")));
  }
  Setter set{e};
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(t.errbuf));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by `follow_redirect`, which decides what may go along.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, kUserAgent);
  // HTTP/2 by negotiation where the library speaks it (the Windows build's has no HTTP/2 library:
  // asking it for HTTP/2 would fail every request).
  if (speaks_http2()) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (r.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
  set(CURLOPT_ACCEPT_ENCODING, r.identity ? "identity" : "gzip");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_COPY};
  if (!ca_blob_.empty()) set(CURLOPT_CAINFO_BLOB, &blob);
  if (system_proxy_) {
    // Decided per request: a redirect may lead to a host that the bypass list names.
    std::optional<Origin> origin = origin_of(r.url);
    const std::string proxy =
        origin ? platform::system_proxy_for(*system_proxy_, origin->scheme, origin->host) : "";
    set(CURLOPT_PROXY, proxy.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));

  // A token that holds control bytes could split the header; such a token is not sent at all, so
  // the server answers as to a client that is signed out.
  if (r.client.token && !has_control_bytes(*r.client.token)) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(CURLOPT_XOAUTH2_BEARER, r.client.token->c_str());
  }

  // An empty "Expect:" stops curl from waiting for "100 Continue" before a body.
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(t.header_list, line.c_str());
    if (grown == nullptr && set.failed == CURLE_OK) set.failed = CURLE_OUT_OF_MEMORY;
    if (grown != nullptr) t.header_list = grown;
  };
  append("Expect:");
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    if (has_control_bytes(name) || has_control_bytes(value)) continue;
    if (lower(name) == "content-type") has_type = true;
    append(fmt::format("{}: {}", name, value));
  }
  switch (r.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      break;
    case Method::Put:
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (r.method == Method::Post || r.body || r.shared_body) {
    // curl reads the body from the request's memory, which the transfer keeps until it ends.
    std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
    if (!r.body && r.shared_body) body = r.shared_body->bytes;
    // A null pointer would make curl wait for a read callback, so an empty body points at "".
    if (body.data() == nullptr) body = "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
    if (!has_type) append("Content-Type:");  // no form type
  }
  set(CURLOPT_HTTPHEADER, t.header_list);
  if (set.failed != CURLE_OK) {
    return std::unexpected(
        network_error(fmt::format("can't set up the request: {}", curl_easy_strerror(set.failed))));
  }
  return {};
}

void Transport::add(std::shared_ptr<Transfer> t) {
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    t->complete_with(std::unexpected(network_error("can't start a request")));
    return;
  }
  t->cap = options_.max_answer_bytes;
  t->error_cap = options_.max_error_bytes;
  t->last_activity = Clock::now();
  Status s = setup(*t);
  if (s && t->req.on_resumer) {
    std::weak_ptr<Transport> weak_transport = weak_from_this();
    std::weak_ptr<Transfer> weak_t = t;
    try {
      t->req.on_resumer([weak_transport, weak_t] {
        if (auto transport = weak_transport.lock()) transport->resume(weak_t);
      });
    } catch (...) {
      s = std::unexpected(
          network_error("the transfer's reader failed: " + failure_text(std::current_exception())));
    }
  }
  if (s && curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    s = std::unexpected(network_error("can't start a request"));
  }
  if (!s) {
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->header_list);
    t->easy = nullptr;
    t->header_list = nullptr;
    t->complete_with(std::unexpected(std::move(s.error())));
    return;
  }
  active_.emplace(t->easy, std::move(t));
}

void Transport::finish(CURL* easy, Result<Response> result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->easy = nullptr;
  try {
    t->complete_with(std::move(result));
  } catch (...) {
    // Nothing to hand it to; the thread must go on for every other transfer.
  }
}

void Transport::finish_all(const std::string& text) {
  std::vector<CURL*> open;
  for (const auto& [easy, t] : active_) open.push_back(easy);
  for (CURL* easy : open) finish(easy, std::unexpected(network_error(text)));
}

// The answer as it came, its body marked cut when the transfer did not end cleanly.
void Transport::answer(CURL* easy) {
  Transfer& t = *active_.at(easy);
  t.response.status = t.head_status;
  Response r = std::move(t.response);
  finish(easy, std::move(r));
}

// Decides where a redirect answer leads. Follows it (the same transfer, restarted for the new URL)
// when nothing goes where it must not; otherwise the redirect itself is the answer.
bool Transport::follow_redirect(CURL* easy) {
  Transfer& t = *active_.at(easy);
  uint16_t status = t.head_status;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
    return false;
  }
  std::string next = location;
  if (!is_http_url(next)) return false;
  if (t.redirects >= kMaxRedirects) {
    finish(easy, std::unexpected(
                     network_error(fmt::format("the server redirected more than {} times", kMaxRedirects))));
    return true;
  }
  std::optional<Origin> from = origin_of(t.req.url);
  std::optional<Origin> to = origin_of(next);
  if (!from || !to) return false;
  if (from->scheme == "https" && to->scheme == "http") return false;

  Request changed = t.req;
  // 303 asks for a GET; so does a 301 or 302 to a POST, as every client has done it.
  if (status == 303 || ((status == 301 || status == 302) && changed.method == Method::Post)) {
    changed.method = Method::Get;
    changed.body.reset();
    changed.shared_body.reset();
    std::erase_if(changed.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
  }
  if (t.first_url.empty()) t.first_url = t.req.url;
  std::optional<Origin> home = origin_of(t.first_url);
  bool foreign = !home || *home != *to || *from != *to;
  if (foreign) {
    if (changed.body || changed.shared_body || changed.method == Method::Post)
      return false;                // the body stays home
    changed.client.token.reset();  // and so does the token, for the rest of the way
  }
  changed.url = std::move(next);

  std::shared_ptr<Transfer> kept = std::move(active_.at(easy));
  active_.erase(easy);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(kept->header_list);
  kept->header_list = nullptr;
  kept->easy = nullptr;
  kept->req = std::move(changed);
  kept->restart();
  ++kept->redirects;
  add(std::move(kept));
  return true;
}

// A transfer that curl has ended, with curl's result.
void Transport::done(CURL* easy, CURLcode code) {
  Transfer& t = *active_.at(easy);
  if (t.callback_failure) {
    std::string text = "the transfer's reader failed: " + failure_text(t.callback_failure);
    finish(easy, std::unexpected(network_error(std::move(text))));
    return;
  }
  if (t.head_done) {
    // A final answer arrived. Its status wins over a body that broke off: only a successful
    // answer needs its whole body.
    bool success = t.head_status >= 200 && t.head_status <= 299;
    if (code == CURLE_OK && follow_redirect(easy)) return;
    if (!success) {
      if (code != CURLE_OK) t.error_cut = true;
      t.response.body_cut = t.error_cut;
      answer(easy);
      return;
    }
    if (code == CURLE_OK) {
      answer(easy);
      return;
    }
  }
  if (t.too_large) {
    finish(easy,
           std::unexpected(network_error(fmt::format("the server's answer is larger than {} bytes", t.cap))));
  } else if (t.stopped_by_chunk) {
    finish(easy, std::unexpected(network_error("the transfer was stopped by its reader")));
  } else {
    finish(easy, std::unexpected(network_error(transport_text(t, code))));
  }
}

void Transport::check_idle() {
  const auto now = Clock::now();
  std::vector<CURL*> idle;
  for (const auto& [easy, t] : active_) {
    if (!t->paused && now - t->last_activity > options_.read_timeout) idle.push_back(easy);
  }
  for (CURL* easy : idle) {
    Transfer& t = *active_.at(easy);
    if (t.head_done && (t.head_status < 200 || t.head_status > 299)) {
      // An error answer whose body stalled: the status is the answer.
      t.error_cut = t.response.body_cut = true;
      answer(easy);
      continue;
    }
    finish(easy,
           std::unexpected(network_error(fmt::format("operation timed out: no data from the server for {} ms",
                                                     options_.read_timeout.count()))));
  }
}

void Transport::run() {
  faults::MultiFaults& faults = faults::multi_faults();
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> cancels;
    std::vector<std::weak_ptr<Transfer>> resumes;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
      woken_ = false;
    }
    for (auto& t : incoming) add(std::move(t));
    for (auto& t : cancels) {
      if (t->easy != nullptr && active_.count(t->easy) != 0) finish(t->easy, std::unexpected(interrupted()));
    }
    for (auto& weak : resumes) {
      std::shared_ptr<Transfer> t = weak.lock();
      if (!t || !t->paused || t->easy == nullptr || active_.count(t->easy) == 0) continue;
      t->paused = false;
      // The server's silence is counted again from now. Unpausing may hand the held bytes to the
      // reader at once, and it may pause again.
      t->last_activity = Clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }

    int running = 0;
    // A test's step failure is spent on a step that holds transfers, not on an idle turn of the loop.
    auto performed = active_.empty() ? CURLM_OK : static_cast<CURLMcode>(faults.perform.exchange(0));
    if (performed == CURLM_OK) performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) {
      // The multi handle can't go on with what it holds; nobody may be left waiting on it.
      finish_all(fmt::format("the HTTP client failed: {}", curl_multi_strerror(performed)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      if (active_.count(easy) == 0) continue;
      done(easy, msg->data.result);
    }
    check_idle();

    // Wake at least often enough to enforce the idle limit of every transfer.
    long wait_ms = 1000;
    if (!active_.empty()) {
      auto now = Clock::now();
      for (const auto& [easy, t] : active_) {
        if (t->paused) continue;
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->last_activity +
                                                                             options_.read_timeout - now)
                           .count() +
                       1;
        wait_ms = std::clamp<long>(left_ms, 1, wait_ms);
      }
    }
    faults.polls.fetch_add(1);
    auto polled = static_cast<CURLMcode>(faults.poll.load());
    if (polled == CURLM_OK) polled = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (polled != CURLM_OK) {
      // The multi handle can't wait for its sockets: wait on our own for a short while, so that
      // transfers still move and a lasting failure never turns this loop into a spin.
      std::unique_lock lock(mu_);
      woken_cv_.wait_for(lock, std::chrono::milliseconds(std::min<long>(wait_ms, 50)),
                         [&] { return woken_ || stop_; });
    }
  }
  // Stopping: fail every transfer still open so that nobody waits for ever.
  finish_all("the HTTP client was shut down");
  std::deque<std::shared_ptr<Transfer>> incoming;
  {
    std::lock_guard lock(mu_);
    incoming.swap(incoming_);
  }
  for (auto& t : incoming) t->complete_with(std::unexpected(network_error("the HTTP client was shut down")));
}

// ---- Public entry points ----

Result<ApiClient> new_client(std::string_view base_url, std::optional<std::string> token,
                             const HttpOptions& options) {
  auto transport = std::make_shared<Transport>(options);
  if (Status s = transport->init(); !s) return std::unexpected(std::move(s.error()));
  std::thread thread;
  try {
    thread = std::thread([transport] { transport->run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("can't start the HTTP client's thread: {}", e.what()));
  }
  auto http = std::make_shared<HttpClient>(std::move(transport), std::move(thread));
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ApiClient{std::move(base), std::move(token), std::move(http)};
}

namespace {

// Hands the transfer to the transfer thread; the answer is posted back to the handler's executor.
// From then on the transfer thread alone owns the transfer; the request comes back with the answer,
// so that its callbacks (and whatever they hold) are let go on the awaiting side.
struct StartTransfer {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Transport> weak_transport = http->transport();
      std::weak_ptr<Transfer> weak_t = transfer;
      slot.assign([weak_transport, weak_t](asio::cancellation_type) {
        auto transport = weak_transport.lock();
        auto tr = weak_t.lock();
        if (transport && tr) transport->cancel(tr);
      });
    }
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    transfer->complete = [handler = std::move(handler), ex = std::move(ex), work = std::move(work)](
                             Result<Response> r, Request spent) mutable {
      // The executor is let go of here, the work last, and not when the transfer thread drops the
      // transfer, which may be after the executor is gone.
      auto held = std::move(work);
      auto target = std::move(ex);
      asio::post(target,
                 [handler = std::move(handler), r = std::move(r), spent = std::move(spent)]() mutable {
                   asio::get_associated_cancellation_slot(handler).clear();
                   std::move(handler)(std::move(r));
                 });
    };
    http->transport()->submit(std::move(transfer));
  }
};

}  // namespace

asio::awaitable<Result<Response>> send(Request req) {
  std::shared_ptr<HttpClient> http = req.client.http;
  if (!http) co_return std::unexpected(network_error("the client has no HTTP connection"));
  auto transfer = std::make_shared<Transfer>();
  transfer->req = std::move(req);
  // The transfer needs no share of the client: the awaiting coroutine holds one until the answer.
  transfer->req.client.http.reset();
  StartTransfer start{http, std::move(transfer)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace zunt::api
