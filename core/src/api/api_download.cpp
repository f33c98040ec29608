// The content download. The body is written by the transfer thread as it arrives (through a small
// buffer, so memory stays flat whatever the file's size); flushing and syncing at the end run on a
// blocking pool, never on the awaiting coroutine's thread.

#include "api/api_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "rt/rt.hpp"

// GCC 12 warns about the coroutine frames' own operator delete here, wrongly: the frames are
// allocated and freed by the same awaitable frame functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zunt::api {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = size_t{256} << 10;

// Syncing a file can take long; it must not hold up the thread of the awaiting coroutine, which
// may be the engine's own.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The partial file's length, 0 when it can't be read.
uint64_t length_of(const fs::path& part) {
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The version the partial file was begun for, or empty when unknown.
std::string begun_for(const fs::path& part) {
  char buf[512];
  ssize_t n = ::getxattr(part.c_str(), kPartEtagAttr, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The first byte position of a "bytes A-B/N" content range, or none.
std::optional<uint64_t> range_first(std::optional<std::string_view> value) {
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value->substr(6);
  uint64_t first = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-')
    return std::nullopt;
  return first;
}

// The open partial file and what the transfer thread has written to it. Used by the transfer
// thread while the body streams, then by the awaiting coroutine once the transfer has ended.
struct Sink {
  fs::path part;
  uint64_t start = 0;   // the partial file's length before the request
  bool ranged = false;  // the request asked for the rest only
  DownloadProgress progress;

  bool opened = false;
  int fd = -1;
  uint64_t written = 0;
  std::string buffer;
  std::string etag;              // the answer's, normalised
  std::optional<Error> failure;  // why the sink stopped the transfer

  ~Sink() {
    // A transfer that stopped half-way keeps what arrived, for the next call to resume.
    if (fd >= 0) {
      (void)flush();
      ::close(fd);
    }
  }

  // Opens the partial file for the answer's status and headers. False (with `failure`) when it
  // can't be, or when a partial answer does not continue the file.
  bool open(const Response& head) {
    opened = true;
    etag = normalize_etag(head.header("etag"));
    if (head.status == 206) {
      if (!ranged) {
        failure = io_condition("the server sent part of the file when all of it was asked for");
        return false;
      }
      std::optional<uint64_t> first = range_first(head.header("content-range"));
      if (first != start) {
        failure = io_condition(
            fmt::format("the server's partial answer does not continue the file at byte {}", start));
        // The mark goes, so that the next call starts over instead of asking the same again.
        ::removexattr(part.c_str(), kPartEtagAttr);
        return false;
      }
      // Append only: a partial file that vanished meanwhile must not be created.
      fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return fail_io(errno);
      written = start;
      return true;
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail_io(errno);
    // Only bytes of a known version may be resumed later.
    if (etag.empty() || ::fsetxattr(fd, kPartEtagAttr, etag.data(), etag.size(), 0) != 0) {
      ::fremovexattr(fd, kPartEtagAttr);
    }
    written = 0;
    return true;
  }

  bool take(std::string_view chunk) {
    buffer.append(chunk);
    if (buffer.size() >= kWriteBuffer) {
      if (Status s = flush(); !s) {
        failure = std::move(s.error());
        return false;
      }
    }
    written += chunk.size();
    if (progress) progress(written);
    return true;
  }

  Status flush() {
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        buffer.erase(0, done);
        return std::unexpected(io_failure(errno));
      }
      done += static_cast<size_t>(n);
    }
    buffer.clear();
    return {};
  }

  // The end of a whole body: everything on disk, synced, and the file closed.
  Status finish() {
    if (Status s = flush(); !s) return s;
    if (::fsync(fd) != 0) return std::unexpected(io_failure(errno));
    // The file is whole: it needs no mark, and must not carry one to where the caller puts it.
    ::fremovexattr(fd, kPartEtagAttr);
    int fd_closing = fd;
    fd = -1;
    if (::close(fd_closing) != 0 && errno != EINTR) return std::unexpected(io_failure(errno));
    return {};
  }

  // The end of a broken transfer: what arrived goes to the file, unsynced.
  void close_keeping() {
    if (fd < 0) return;
    (void)flush();
    ::close(fd);
    fd = -1;
  }

  bool fail_io(int err) {
    failure = io_failure(err);
    return false;
  }
};

struct Attempt {
  Result<std::string> result;
  bool ranged = false;
};

asio::awaitable<Attempt> attempt(const ApiClient& client, const std::string& item_id, const fs::path& part,
                                 const std::optional<std::string>& etag, bool may_resume,
                                 const DownloadProgress& progress, const DownloadOptions& options) {
  auto sink = std::make_shared<Sink>();
  sink->part = part;
  sink->start = length_of(part);
  sink->progress = progress;
  // Resume only bytes begun for the version the caller asks for; any others would be joined to
  // the rest of a different version.
  if (may_resume && sink->start > 0 && etag) {
    std::string mark = begun_for(part);
    sink->ranged = !mark.empty() && mark == normalize_etag(*etag);
  }

  Request req = request(client, Method::Get, with_space_query("/api/v1/files/content"));
  req.query("id", item_id);
  req.identity = true;
  req.timeout = options.total_timeout;
  if (sink->ranged) {
    req.header("range", fmt::format("bytes={}-", sink->start));
    req.header("if-range", "\"" + *etag + "\"");
  }
  req.on_head = [sink](const Response& head) { return sink->open(head); };
  req.on_chunk = [sink](std::string_view chunk) { return sink->take(chunk); };

  Result<Response> sent = co_await send(std::move(req));
  if (!sent) {
    // What arrived stays on disk for the next call to resume from.
    sink->close_keeping();
    if (sink->failure) co_return Attempt{std::unexpected(std::move(*sink->failure)), sink->ranged};
    co_return Attempt{std::unexpected(std::move(sent.error())), sink->ranged};
  }
  Result<Response> ok = check_response(std::move(*sent));
  if (!ok) co_return Attempt{std::unexpected(std::move(ok.error())), sink->ranged};
  // An empty body never reached the sink: open (create or check) the file now.
  if (!sink->opened && !sink->open(*ok))
    co_return Attempt{std::unexpected(std::move(*sink->failure)), sink->ranged};

  // A plain pointer is enough: the sink lives in this frame until the flush is done.
  Sink* raw = sink.get();
  auto finish = [raw] { return raw->finish(); };
  Status done = co_await rt::offload(blocking_pool(), std::move(finish));
  if (!done) co_return Attempt{std::unexpected(std::move(done.error())), sink->ranged};
  co_return Attempt{std::move(sink->etag), sink->ranged};
}

bool is_status(const Error& e, uint16_t status) {
  const ApiError* api = e.find<ApiError>();
  return api != nullptr && api->http() != nullptr && api->http()->status == status;
}

}  // namespace

std::string normalize_etag(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char c : *header) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != 0x09) return {};
  }
  std::string_view tag = *header;
  while (tag.starts_with("W/")) tag.remove_prefix(2);
  while (tag.starts_with('"')) tag.remove_prefix(1);
  while (tag.ends_with('"')) tag.remove_suffix(1);
  return std::string(tag);
}

asio::awaitable<Result<std::string>> download(const ApiClient& client, std::string item_id, fs::path part,
                                              std::optional<std::string> etag, DownloadProgress progress,
                                              DownloadOptions options) {
  Attempt first = co_await attempt(client, item_id, part, etag, true, progress, options);
  if (first.result || !first.ranged || !is_status(first.result.error(), 416))
    co_return std::move(first.result);
  // The partial file is as long as the content or longer, so it can't be the start of it: drop it
  // and fetch the whole content once more.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) co_return std::unexpected(io_failure(errno));
  Attempt again = co_await attempt(client, item_id, part, etag, false, progress, options);
  co_return std::move(again.result);
}

}  // namespace zunt::api
