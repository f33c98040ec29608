// The content download. The transfer thread only hands the body's bytes over, into a bounded buffer
// (it holds the transfer back while the buffer is full); the awaiting task takes them from there,
// has the blocking pool write them to the partial file, and tells the progress callback. Every file
// operation (the length and version mark, the open, writes, the sync) runs on the blocking pool,
// beneath the pair's folder and never through a link.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "api/api.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"

// GCC 12 warns about the coroutine frames' own operator delete here, wrongly: the frames are
// allocated and freed by the same awaitable frame functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zunt::api {

namespace fs = std::filesystem;

namespace {

// Bytes received but not yet handed to the file writer; past this the transfer waits.
constexpr size_t kPendingCap = size_t{1} << 20;

// File work can take long; it must not hold up the transfer thread, nor the thread of the awaiting
// coroutine, which may be the engine's own.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The I/O error of a local file operation, keeping its errno.
Error local_failure(const Error& e) {
  const IoError* io = e.find<IoError>();
  return io_failure(io != nullptr ? io->code : EIO);
}

// What an earlier attempt left: the partial file's length (0 when it can't be read) and the
// version it was begun for (empty when unknown).
struct Leftover {
  uint64_t length = 0;
  std::string mark;
};

using Mode = localfs::PartialFile::Mode;

Leftover read_leftover(const fs::path& root, const std::string& part) {
  Result<localfs::PartialFile> file = localfs::PartialFile::open(root, part, Mode::Read);
  if (!file) return {};
  Leftover left;
  left.length = file->length().value_or(0);
  left.mark = file->mark().value_or("");
  return left;
}

// Takes the version mark off the partial file, and with `drop` its content too, so that the next
// call starts over instead of asking for the same again.
void forget_leftover(const fs::path& root, const std::string& part, bool drop) {
  Result<localfs::PartialFile> file =
      localfs::PartialFile::open(root, part, drop ? Mode::Append : Mode::Read);
  if (!file) return;
  if (drop && !file->truncate()) return;
  file->remove_mark();
}

// The error of a body longer than the file's listed size.
Error longer_than_listed(uint64_t size) {
  std::string text = fmt::format("the server sent more than the {} bytes the file has", size);
  ApiError payload{ApiError::Io{0, text}};
  std::string message = text;
  Error inner = Error::with(LongerThanListed{size}, std::move(text));
  return Error::with(std::move(payload), std::move(message), std::move(inner));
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

// The hand-over between the transfer thread and the awaiting task. The transfer thread calls
// `head`, `offer` and `set_resumer`; the task takes what arrived and resumes a held transfer.
struct Pipe {
  explicit Pipe(rt::Executor ex) : wake(std::move(ex)) {}

  rt::WakeSignal wake;  // raised for a head, bytes, and the end of the transfer
  std::mutex mu;
  std::optional<Response> head_seen;  // status and headers of a 2xx answer, until taken
  std::string pending;                // bytes not yet taken
  bool held = false;                  // the transfer holds a chunk back for want of room
  bool refused = false;               // the writer failed: the rest of the body is refused
  std::function<void()> resume;

  // Set by the sending task when the transfer has ended.
  bool ended = false;
  std::optional<Result<Response>> sent;

  // Transfer thread. Nothing here may throw into the transport.
  bool head(const Response& response) noexcept {
    try {
      Response copy;
      copy.status = response.status;
      copy.headers = response.headers;
      std::lock_guard lock(mu);
      head_seen = std::move(copy);
    } catch (...) {
      return false;
    }
    wake.notify();
    return true;
  }

  ChunkTaken offer(std::string_view chunk) noexcept {
    {
      std::lock_guard lock(mu);
      if (refused) return ChunkTaken::Stop;
      // Some room is always made for one chunk, so a chunk larger than the cap still passes.
      if (!pending.empty() && pending.size() + chunk.size() > kPendingCap) {
        held = true;
        return ChunkTaken::Later;
      }
      try {
        pending.append(chunk);
      } catch (...) {
        return ChunkTaken::Stop;
      }
    }
    wake.notify();
    return ChunkTaken::Yes;
  }

  void set_resumer(std::function<void()> fn) {
    std::lock_guard lock(mu);
    resume = std::move(fn);
  }

  // Awaiting task: lets a held transfer go on (to take more bytes, or to be refused).
  void release() {
    std::function<void()> go;
    {
      std::lock_guard lock(mu);
      if (!held) return;
      held = false;
      go = resume;
    }
    if (go) go();
  }
};

// The partial file as the awaiting task writes it. Used by one blocking job at a time.
struct PartFile {
  fs::path root;
  std::string rel;
  uint64_t start = 0;                // the partial file's length before the request
  bool ranged = false;               // the request asked for the rest only
  std::optional<uint64_t> max_size;  // the file never grows past this

  bool opened = false;
  std::optional<localfs::PartialFile> file;
  uint64_t written = 0;
  std::string etag;  // the answer's, normalised

  // Opens the partial file for the answer's status and headers; fails when it can't be, or when a
  // partial answer does not continue the file.
  Status open(const Response& head) {
    opened = true;
    etag = normalize_etag(head.header("etag"));
    if (head.status == 206) {
      if (!ranged) {
        return std::unexpected(io_condition("the server sent part of the file when all of it was asked for"));
      }
      std::optional<uint64_t> first = range_first(head.header("content-range"));
      if (first != start) {
        forget_leftover(root, rel, false);
        return std::unexpected(io_condition(
            fmt::format("the server's partial answer does not continue the file at byte {}", start)));
      }
      // Append only: a partial file that vanished meanwhile must not be created.
      Result<localfs::PartialFile> f = localfs::PartialFile::open(root, rel, Mode::Append);
      if (!f) return std::unexpected(local_failure(f.error()));
      file = std::move(*f);
      written = start;
      return {};
    }
    Result<localfs::PartialFile> f = localfs::PartialFile::open(root, rel, Mode::Create);
    if (!f) return std::unexpected(local_failure(f.error()));
    file = std::move(*f);
    // Only bytes of a known version may be resumed later.
    if (etag.empty() || !file->set_mark(etag)) file->remove_mark();
    written = 0;
    return {};
  }

  Status write(const std::string& bytes) {
    if (max_size && bytes.size() > *max_size - std::min(written, *max_size)) {
      // More than the listed file: whatever this is, it is not the version listed.
      if (file->truncate()) file->remove_mark();
      return std::unexpected(longer_than_listed(*max_size));
    }
    if (Status s = file->append(bytes); !s) return std::unexpected(local_failure(s.error()));
    written += bytes.size();
    return {};
  }

  // The end of a whole body: everything synced, and the file closed.
  Status finish() {
    if (Status s = file->sync(); !s) return std::unexpected(local_failure(s.error()));
    // The file is whole: it needs no mark, and must not carry one to where the caller puts it.
    file->remove_mark();
    Status closed = file->close();
    file.reset();
    if (!closed) return std::unexpected(local_failure(closed.error()));
    return {};
  }
};

// Sends the request and records its end in the pipe.
asio::awaitable<void> run_transfer(std::shared_ptr<Pipe> pipe, Request req) {
  Result<Response> sent = co_await send(std::move(req));
  {
    std::lock_guard lock(pipe->mu);
    pipe->sent = std::move(sent);
    pipe->ended = true;
  }
  pipe->wake.notify();
}

// Thrown by the writer after a failure, so that the transfer beside it is cancelled.
struct WriterStopped {};

// Takes what arrives and writes it on the blocking pool, until the transfer ends or a file
// operation fails (then the rest of the body is refused). The failure, if any, goes to `failure`.
asio::awaitable<void> run_writer(std::shared_ptr<Pipe> pipe, PartFile* file, const DownloadProgress* progress,
                                 std::optional<Error>* failure) {
  std::string taken;
  for (;;) {
    co_await pipe->wake.wait();
    std::optional<Response> head;
    bool ended = false;
    taken.clear();
    {
      std::lock_guard lock(pipe->mu);
      head = std::exchange(pipe->head_seen, std::nullopt);
      taken.swap(pipe->pending);
      ended = pipe->ended;
    }
    Status step;
    if (head && !file->opened) {
      auto open_job = [file, h = std::move(*head)] { return file->open(h); };
      step = co_await rt::offload(blocking_pool(), std::move(open_job));
    }
    if (step && !taken.empty() && file->opened) {
      auto write_job = [file, &taken] { return file->write(taken); };
      step = co_await rt::offload(blocking_pool(), std::move(write_job));
      if (step && *progress) (*progress)(file->written);
    }
    if (!step) {
      *failure = std::move(step.error());
      {
        std::lock_guard lock(pipe->mu);
        pipe->refused = true;
      }
      pipe->release();
      // Ends the transfer at once rather than at its next chunk.
      throw WriterStopped{};
    }
    pipe->release();
    // Nothing arrives after the end, and what arrived before it was taken with it.
    if (ended) co_return;
  }
}

struct Attempt {
  Result<std::string> result;
  bool ranged = false;
};

asio::awaitable<Attempt> attempt(const ApiClient& client, const std::string& item_id, const fs::path& root,
                                 const std::string& part, const std::optional<std::string>& etag,
                                 bool may_resume, const DownloadProgress& progress,
                                 const DownloadOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  PartFile file;
  file.root = root;
  file.rel = part;
  file.max_size = options.max_size;
  auto look = [&root, &part] { return read_leftover(root, part); };
  const Leftover left = co_await rt::offload(blocking_pool(), std::move(look));
  file.start = left.length;
  // Resume only bytes begun for the version the caller asks for; any others would be joined to
  // the rest of a different version. A file already as long as the listed one holds nothing to add.
  file.ranged = may_resume && file.start > 0 && etag && !left.mark.empty() &&
                left.mark == normalize_etag(*etag) && (!options.max_size || file.start < *options.max_size);

  Request req = request(client, Method::Get, with_space_query("/api/v1/files/content"));
  req.query("id", item_id);
  req.identity = true;
  req.timeout = options.total_timeout;
  if (file.ranged) {
    req.header("range", fmt::format("bytes={}-", file.start));
    req.header("if-range", "\"" + *etag + "\"");
  }
  auto pipe = std::make_shared<Pipe>(co_await asio::this_coro::executor);
  req.on_head = [pipe](const Response& head) { return pipe->head(head); };
  req.on_paced_chunk = [pipe](std::string_view chunk) { return pipe->offer(chunk); };
  req.on_resumer = [pipe](std::function<void()> resume) { pipe->set_resumer(std::move(resume)); };

  std::optional<Error> failure;
  auto transfer = run_transfer(pipe, std::move(req));
  auto writer = run_writer(pipe, &file, &progress, &failure);
  try {
    co_await (std::move(transfer) && std::move(writer));
  } catch (const WriterStopped&) {
  }

  // The writer's failure explains a transfer that it stopped.
  if (failure) co_return Attempt{std::unexpected(std::move(*failure)), file.ranged};
  if (!pipe->sent) co_return Attempt{std::unexpected(network_error("the transfer did not end")), file.ranged};
  Result<Response> sent = std::move(*pipe->sent);
  if (!sent) co_return Attempt{std::unexpected(std::move(sent.error())), file.ranged};
  Result<Response> ok = check_response(std::move(*sent));
  if (!ok) co_return Attempt{std::unexpected(std::move(ok.error())), file.ranged};

  // An empty body never reached the writer: open (create or check) the file now, then sync.
  PartFile* raw = &file;
  const Response& head = *ok;
  auto finish = [raw, &head]() -> Status {
    if (!raw->opened) {
      if (Status s = raw->open(head); !s) return s;
    }
    return raw->finish();
  };
  Status done = co_await rt::offload(blocking_pool(), std::move(finish));
  if (!done) co_return Attempt{std::unexpected(std::move(done.error())), file.ranged};
  co_return Attempt{std::move(file.etag), file.ranged};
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

std::optional<std::string> part_version(const fs::path& root, std::string_view part) {
  Leftover left = read_leftover(root, std::string(part));
  if (left.mark.empty()) return std::nullopt;
  return std::move(left.mark);
}

asio::awaitable<Result<std::string>> download(ApiClient client, std::string item_id, fs::path root,
                                              std::string part, std::optional<std::string> etag,
                                              DownloadProgress progress, DownloadOptions options) {
  Attempt first = co_await attempt(client, item_id, root, part, etag, true, progress, options);
  if (first.result || !first.ranged || http_status(first.result.error()) != 416)
    co_return std::move(first.result);
  // The partial file is as long as the content or longer, so it can't be the start of it: drop its
  // content and fetch the whole content once more.
  auto drop = [&root, &part] { forget_leftover(root, part, true); };
  co_await rt::offload(blocking_pool(), std::move(drop));
  Attempt again = co_await attempt(client, item_id, root, part, etag, false, progress, options);
  co_return std::move(again.result);
}

}  // namespace zunt::api
