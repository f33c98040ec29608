// The transport under the API client: one curl multi handle per `HttpClient`, driven by a thread of
// its own. Coroutines hand transfers over through a locked queue and get the answer posted back to
// their executor. The easy handles are only touched on the transfer thread.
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
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "api/api.hpp"

namespace zunt::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "ZuntSync/0.11.4";

// libcurl's global set-up is not thread-safe; do it once for the process.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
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
  bool in_body = false;
  bool too_large = false;
  bool error_cut = false;
  bool stopped_by_chunk = false;
  bool timed_out_idle = false;
  bool paused = false;  // the paced reader answered Later; not counted as the server's silence
  size_t cap = 0;
  size_t error_cap = 0;
  Clock::time_point last_activity;
  curl_off_t last_up = 0, last_down = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::move_only_function<void(Result<Response>)> complete;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}
  ~HttpClient();

  Status start();
  void submit(std::shared_ptr<Transfer> t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void resume(std::weak_ptr<Transfer> t);
  const HttpOptions& options() const { return options_; }

 private:
  void run();
  void add(std::shared_ptr<Transfer> t);
  void finish(CURL* easy, Result<Response> result);
  void check_idle();
  Status setup(Transfer& t);

  HttpOptions options_;
  std::string ca_blob_;  // the system store plus the extra authorities, when there are any
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::vector<std::weak_ptr<Transfer>> resumes_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

namespace {

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // Every block of headers (redirects, interim answers) starts over; the last one counts.
    t->response.headers.clear();
    t->response.body.clear();
    t->in_body = false;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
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

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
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

Status HttpClient::start() {
  if (!global_init()) return fail("can't set up the HTTP library");
  if (options_.extra_ca_file) {
    // curl takes one bundle in memory: the system's authorities followed by the extra ones.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr) {
      Result<std::string> system = read_file(info->cainfo);
      if (system) ca_blob_ = std::move(*system) + "\n";
    }
    Result<std::string> extra = read_file(*options_.extra_ca_file);
    if (!extra) return fail(std::move(extra.error()), "reading the extra certificate authorities");
    ca_blob_ += *extra;
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return fail("can't build the HTTP client");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    return fail(fmt::format("can't start the HTTP client's thread: {}", e.what()));
  }
  return {};
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    // The last copy may be dropped by a handler that the transfer thread itself runs.
    // That thread then still runs, so the handle is left to it rather than freed under it.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void HttpClient::submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void HttpClient::resume(std::weak_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    resumes_.push_back(std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void HttpClient::cancel(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(t);
  }
  curl_multi_wakeup(multi_);
}

Status HttpClient::setup(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.req;
  if (!is_http_url(r.url)) {
    return std::unexpected(
        network_error(fmt::format("the server address must start with http:// or https://")));
  }
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the host they were meant for, also across redirects.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, r.identity ? "identity" : "gzip");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_blob_.empty()) {
    curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // A token that holds control bytes could split the header; such a token is not sent at all, so
  // the server answers as to a client that is signed out.
  if (r.client.token && !has_control_bytes(*r.client.token)) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, r.client.token->c_str());
  }

  // An empty "Expect:" stops curl from waiting for "100 Continue" before a body.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    if (has_control_bytes(name) || has_control_bytes(value)) continue;
    if (lower(name) == "content-type") has_type = true;
    t.header_list = curl_slist_append(t.header_list, fmt::format("{}: {}", name, value).c_str());
  }
  switch (r.method) {
    case Method::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    case Method::Put:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (r.method == Method::Post || r.body) {
    static const std::string kEmpty;
    const std::string& body = r.body ? *r.body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");  // no form type
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

void HttpClient::add(std::shared_ptr<Transfer> t) {
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    t->complete(std::unexpected(network_error("can't start a request")));
    return;
  }
  t->cap = options_.max_answer_bytes;
  t->error_cap = options_.max_error_bytes;
  t->last_activity = Clock::now();
  if (Status s = setup(*t); !s) {
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->header_list);
    t->complete(std::unexpected(std::move(s.error())));
    return;
  }
  if (t->req.on_resumer) {
    std::weak_ptr<HttpClient> weak_http = weak_from_this();
    std::weak_ptr<Transfer> weak_t = t;
    t->req.on_resumer([weak_http, weak_t] {
      if (auto http = weak_http.lock()) http->resume(weak_t);
    });
  }
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->header_list);
    t->complete(std::unexpected(network_error("can't start a request")));
    return;
  }
  active_.emplace(t->easy, std::move(t));
}

void HttpClient::finish(CURL* easy, Result<Response> result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->easy = nullptr;
  t->complete(std::move(result));
}

void HttpClient::check_idle() {
  const auto now = Clock::now();
  std::vector<CURL*> idle;
  for (const auto& [easy, t] : active_) {
    if (!t->paused && now - t->last_activity > options_.read_timeout) idle.push_back(easy);
  }
  for (CURL* easy : idle) {
    finish(easy,
           std::unexpected(network_error(fmt::format("operation timed out: no data from the server for {} ms",
                                                     options_.read_timeout.count()))));
  }
}

void HttpClient::run() {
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
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      Transfer& t = *it->second;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<uint16_t>(status);
      bool error_status = t.response.status >= 300 || (t.response.status > 0 && t.response.status < 200);
      // An error answer whose body breaks off is still the server's answer; its body is just not
      // whole. Only a successful answer needs its whole body.
      bool cut_error_body = error_status && (t.error_cut || t.in_body || code == CURLE_PARTIAL_FILE);
      if (cut_error_body && code != CURLE_OK) t.error_cut = true;
      if (code == CURLE_OK || cut_error_body) {
        t.response.body_cut = t.error_cut;
        Response r = std::move(t.response);
        finish(easy, std::move(r));
      } else if (t.too_large) {
        finish(easy, std::unexpected(
                         network_error(fmt::format("the server's answer is larger than {} bytes", t.cap))));
      } else if (t.stopped_by_chunk) {
        finish(easy, std::unexpected(network_error("the transfer was stopped by its reader")));
      } else {
        finish(easy, std::unexpected(network_error(transport_text(t, code))));
      }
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
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // Stopping: fail every transfer still open so that nobody waits for ever.
  std::vector<CURL*> open;
  for (const auto& [easy, t] : active_) open.push_back(easy);
  for (CURL* easy : open) finish(easy, std::unexpected(network_error("the HTTP client was shut down")));
  std::deque<std::shared_ptr<Transfer>> incoming;
  {
    std::lock_guard lock(mu_);
    incoming.swap(incoming_);
  }
  for (auto& t : incoming) t->complete(std::unexpected(network_error("the HTTP client was shut down")));
}

// ---- Public entry points ----

Result<ApiClient> new_client(std::string_view base_url, std::optional<std::string> token,
                             const HttpOptions& options) {
  auto http = std::make_shared<HttpClient>(options);
  if (Status s = http->start(); !s) return std::unexpected(std::move(s.error()));
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ApiClient{std::move(base), std::move(token), std::move(http)};
}

namespace {

// Hands the transfer to the transfer thread; the answer is posted back to the handler's executor.
struct StartTransfer {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<HttpClient> weak_http = http;
      std::weak_ptr<Transfer> weak_t = transfer;
      slot.assign([weak_http, weak_t](asio::cancellation_type) {
        auto h = weak_http.lock();
        auto tr = weak_t.lock();
        if (h && tr) h->cancel(tr);
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    transfer->complete = [handler = std::move(handler), work = std::move(work)](Result<Response> r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(r));
      });
    };
    http->submit(transfer);
  }
};

}  // namespace

asio::awaitable<Result<Response>> send(Request req) {
  std::shared_ptr<HttpClient> http = req.client.http;
  if (!http) co_return std::unexpected(network_error("the client has no HTTP connection"));
  auto transfer = std::make_shared<Transfer>();
  transfer->req = std::move(req);
  // The awaiting coroutine keeps the client alive; the transfer must not, or the last copy could
  // be dropped on the transfer thread itself.
  transfer->req.client.http.reset();
  StartTransfer start{http, transfer};
  transfer.reset();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      start, asio::use_awaitable);
}

}  // namespace zunt::api
