// Errors, request building and answer checking of the API client, and the error body reader.
#include "api/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zunt::api {

namespace {

// `text` views string literals, which live as long as the program, so `reason_phrase` may hand the
// view out without a copy.
struct Phrase {
  uint16_t status;
  std::string_view text;
};

// The reason phrases of the HTTP standard (the current names: 413 "Content Too Large", 422
// "Unprocessable Content") and its registered extensions, by status.
constexpr std::array kPhrases = {
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Content Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Content"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// Error bodies come from outside; a value nested deeper than this is not read as JSON at all, so
// that neither parsing nor printing it can exhaust the stack.
constexpr int kMaxErrorDepth = 128;

// Scans the raw bytes once, without recursion, counting brackets outside strings. 128 nested "["
// pass; the 129th raises `depth` to 129 and ends the scan with false. It doesn't check that the
// text is JSON: `read_error_body` leaves that to the parser it calls next.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in `\"` doesn't end the string and
        // brackets after it aren't counted. When the backslash is the last byte, `i` passes the
        // end and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxErrorDepth) return false;
    } else if (c == ']' || c == '}') {
      // May go below zero on an unmatched closer; the parser refuses such text at that closer, so
      // the lower count lets nothing deeper through.
      --depth;
    }
  }
  return true;
}

// A JSON string in the form the server's bodies use: quote, backslash and the short control
// escapes, other control bytes as \u00xx, the rest unchanged (invalid UTF-8 replaced).
std::string quote(std::string_view text) { return json::dump_compact(nlohmann::json(std::string(text))); }

}  // namespace

// ---- Errors ----

std::optional<std::string_view> reason_phrase(uint16_t status) {
  // A linear scan, so the order of the table doesn't matter for the result. A status without an
  // entry, such as 418, gives none, and `read_error_body` then puts its own placeholder in the
  // message.
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return std::nullopt;
}

// The last line dereferences `io()` without a check: `kind` holds one of three alternatives and
// the other two have been ruled out by then. A fourth alternative would need its own branch before
// it.
std::string error_to_string(const ApiError& e) {
  if (const auto* h = e.http()) return h->message;
  if (const auto* n = e.network()) return "can't reach the server: " + n->text;
  return e.io()->text;
}

// `details` is printed without `quote` because it is JSON text already; quoting it would escape it
// a second time. A 404 with the default fields gives `Http { status: 404, code: "error", message:
// "HTTP 404 Not Found", details: null }`.
std::string debug_string(const ApiError& e) {
  if (const auto* h = e.http()) {
    return fmt::format("Http {{ status: {}, code: {}, message: {}, details: {} }}", h->status, quote(h->code),
                       quote(h->message), h->details);
  }
  if (const auto* n = e.network()) return fmt::format("Network({})", quote(n->text));
  const auto* io = e.io();
  // Code 0 marks a condition without an errno, as `io_condition` builds it, so it gets the form
  // that shows no code.
  if (io->code == 0) return fmt::format("Io(Custom {{ kind: Other, error: {} }})", quote(io->text));
  return fmt::format("Io(Os {{ code: {}, message: {} }})", io->code, quote(io->text));
}

// The message is copied out first, since `http` is moved into the payload on the next line.
Error http_error(ApiError::Http http) {
  std::string message = http.message;
  return Error::with(ApiError{std::move(http)}, std::move(message));
}

// Each builder names its texts before building the link: the payload and the messages are built
// from the same text, and nothing may be moved from before every one of them has its copy.
Error network_error(std::string text) {
  std::string display = "can't reach the server: " + text;
  ApiError payload{ApiError::Network{text}};
  Error transport(std::move(text));
  return Error::with(std::move(payload), std::move(display), std::move(transport));
}

// For an undecodable answer the chain reads, from the outside in: "can't reach the server: error
// decoding response body", "error decoding response body", then the reader's message with its
// position.
Error network_error(std::string text, Error cause) {
  std::string display = "can't reach the server: " + text;
  ApiError payload{ApiError::Network{text}};
  // The transport's text stays between the display form and the decoder's own messages.
  Error transport = std::move(cause).context(std::move(text));
  return Error::with(std::move(payload), std::move(display), std::move(transport));
}

// The same text appears on both links, the outer one carrying the `ApiError` and the inner one
// standing for the I/O error. The payload's code is 0, as no system call failed.
Error io_condition(std::string text) {
  ApiError payload{ApiError::Io{0, text}};
  std::string message = text;
  Error io(std::move(text));
  return Error::with(std::move(payload), std::move(message), std::move(io));
}

// Wraps the bare errno as an `Error` first, so that both overloads build the same chain.
Error io_failure(int errno_value) { return io_failure(io_error(errno_value)); }

// `os` points into the chain of `io`, so the code and the message are read before `io` is moved
// into the new error as its cause. Without an `IoError` in the chain the code is 0.
Error io_failure(Error io) {
  const IoError* os = io.find<IoError>();
  ApiError payload{ApiError::Io{os != nullptr ? os->code : 0, io.message()}};
  std::string message = io.message();
  return Error::with(std::move(payload), std::move(message), std::move(io));
}

// Only the first `ApiError` counts: when that is a `Network` or `Io` one, the result is 0 even if
// an `Http` one lies deeper.
uint16_t http_status(const Error& e) {
  const ApiError* api = e.find<ApiError>();
  return api != nullptr && api->http() != nullptr ? api->http()->status : 0;
}

// The view points into the payload held by `e`, so it must not be used after `e` is gone.
std::string_view http_code(const Error& e) {
  const ApiError* api = e.find<ApiError>();
  return api != nullptr && api->http() != nullptr ? std::string_view(api->http()->code) : std::string_view();
}

// Looks at every link, unlike `http_status`, which stops at the first `ApiError`: a `Network`
// error below an `Http` 404 still gives true.
bool is_offline_or_signed_out(const Error& e) {
  for (const Error* link = &e; link != nullptr; link = link->source()) {
    const ApiError* api = link->payload<ApiError>();
    if (api == nullptr) continue;
    if (api->network() != nullptr) return true;
    if (const auto* h = api->http(); h != nullptr && h->status == 401) return true;
  }
  return false;
}

// ---- Requests ----

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Made unsigned before use: a negative `char` is not a valid argument for `isalnum`, and its
    // shift would give a negative index into `kHex`.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" is
      // the bytes C3 A9 and gives "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Differs from `form_encode` in that a space becomes "%20", "*" is encoded and "~" stays. A "/"
// becomes "%2F", so a value can't add a step to the path.
std::string path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." would be read as path steps; their dots are encoded too.
  if (out == "." || out == "..") {
    std::string dots;
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// "/a" becomes "/a?space=sync" and "/a?x=1" becomes "/a?x=1&space=sync". `Request::query` looks
// for the "?" too, so parameters may still be added afterwards.
std::string with_space_query(std::string_view path) {
  std::string out(path);
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "space=sync";
  return out;
}

// `path` is appended as it is, so ids in it must have gone through `path_segment` already. The
// copied client keeps the shared HTTP client alive as long as the request; the token stays in that
// copy, and no header is made from it here.
Request request(const ApiClient& client, Method method, std::string_view path) {
  Request r;
  r.client = client;
  r.method = method;
  r.url = client.base_url;
  r.url += path;
  return r;
}

// On a URL without a query, adding a=1 and then b="c d" gives "?a=1&b=c+d".
Request& Request::query(std::string_view key, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(key);
  url += '=';
  url += form_encode(value);
  return *this;
}

// Appends without looking for the name, so setting the same header twice leaves two entries. That
// holds for the content type too, so call just one of `json` and `bytes` on a request.
Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json(std::string text) {
  header("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

Request& Request::bytes(std::string data) {
  header("Content-Type", "application/octet-stream");
  body = std::move(data);
  return *this;
}

Request& Request::bytes(SharedBytes data) {
  header("Content-Type", "application/octet-stream");
  // `shared_body` is sent only when `body` is empty, so a body set earlier has to go.
  body.reset();
  shared_body = std::move(data);
  return *this;
}

// The view is taken from the string in its final place on the heap. A view of `text` would dangle,
// as a short string may keep its characters inside the object itself.
SharedBytes SharedBytes::of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return SharedBytes{.owner = owned, .bytes = *owned};
}

// Sizes are compared first because `std::equal` reads as many characters of `name` as `n` has. The
// returned view points into `headers` and lasts no longer than they do.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// ---- Answers ----

ApiError::Http read_error_body(uint16_t status, std::string_view body) {
  // The defaults are filled in first, so each early return below still gives a complete error.
  ApiError::Http out;
  out.status = status;
  out.code = "error";
  std::optional<std::string_view> phrase = reason_phrase(status);
  out.message = fmt::format("HTTP {} {}", status, phrase ? *phrase : "<unknown status code>");
  out.details = "null";
  if (!nesting_within_limit(body)) return out;
  // With exceptions off, a syntax error yields a discarded value instead of a throw; an empty body
  // ends up there too.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  auto err = parsed.find("error");
  if (err == parsed.end() || !err->is_object()) return out;
  // Each field is taken on its own, and one that is missing or of the wrong type keeps its
  // default. For a 404, `{"error":{"code":"gone","message":7}}` gives the code "gone" with the
  // message "HTTP 404 Not Found".
  if (auto c = err->find("code"); c != err->end() && c->is_string()) out.code = c->get<std::string>();
  if (auto m = err->find("message"); m != err->end() && m->is_string()) out.message = m->get<std::string>();
  // Any JSON type is accepted here, as the value is only kept as text.
  if (auto d = err->find("details"); d != err->end()) out.details = json::dump_compact(*d);
  return out;
}

// Redirects and 304 count as errors too, since only 2xx passes.
Result<Response> check_response(Response response) {
  if (response.status >= 200 && response.status <= 299) return response;
  // A cut-off body is not JSON: the defaults apply.
  std::string_view body = response.body_cut ? std::string_view() : std::string_view(response.body);
  return std::unexpected(http_error(read_error_body(response.status, body)));
}

// A failure of `send` is passed on unchanged, while a status outside 2xx becomes the error that
// `check_response` builds.
asio::awaitable<Status> send_checked(Request req) {
  Result<Response> r = co_await send(std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  Result<Response> ok = check_response(std::move(*r));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return Status{};
}

}  // namespace zunt::api
