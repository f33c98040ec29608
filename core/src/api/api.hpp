// The client of the server's REST interface under "/api/v1": the `ApiClient` value, requests and
// their transport, `ApiError`, the JSON records of the interface and one operation per request kind.
//
// An `ApiClient` is a plain value: copies share one HTTP client (a curl multi handle driven by one
// transfer thread, with its connection pool), so copies may be used from any thread and from
// several coroutines at once. Operations are coroutines that resume on the awaiting coroutine's
// executor. Nothing here retries; a failed request leaves nothing behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace zunt::api {

namespace asio = boost::asio;
using model::Entry;
using model::EntryKind;

// ---- Errors ----

// The error of every server call, carried as the payload of an `Error` link; callers find it with
// `err.find<api::ApiError>()` whatever contexts were added around it.
struct ApiError {
  // The server answered with a status outside 200..299.
  struct Http {
    uint16_t status = 0;
    std::string code;              // the server's error code, "error" when it gave none
    std::string message;           // the server's message, else "HTTP 404 Not Found"
    std::string details = "null";  // the server's `details` value as compact JSON text
  };
  // The server could not be reached, the connection broke, a time limit ran out, or a successful
  // answer was not the JSON expected. `text` is the transport's (or decoder's) own description.
  struct Network {
    std::string text;
  };
  // A local file error of a download, or a condition of an operation of its own ("no root").
  struct Io {
    int code = 0;  // errno, 0 for a condition of our own
    std::string text;
  };
  std::variant<Http, Network, Io> kind;

  const Http* http() const { return std::get_if<Http>(&kind); }
  const Network* network() const { return std::get_if<Network>(&kind); }
  const Io* io() const { return std::get_if<Io>(&kind); }
};

// The display form: the server's message, "can't reach the server: {}" with the transport's text,
// or the I/O error's text.
std::string error_to_string(const ApiError& e);
inline std::string display_api_error(const ApiError& e) { return error_to_string(e); }
// The debug form: the variant's name and its fields ("Http { status: 404, code: ... }").
std::string debug_string(const ApiError& e);

// Builders of the error values, shaped as the chain convention wants them: the link that carries
// the `ApiError` shows its display form, and its cause is the wrapped error. `http_error` is one
// link; `network_error` is "can't reach the server: {text}" over the transport's text (over
// `cause`, when given, as the innermost links); `io_condition` is `text` over an I/O error of the
// catch-all kind with that text.
Error http_error(ApiError::Http http);
Error network_error(std::string text);
Error network_error(std::string text, Error cause);
Error io_condition(std::string text);
// The I/O error of a failed local file operation, for downloads: the error's text over the error
// itself (its errno, and the contexts it already has).
Error io_failure(int errno_value);
Error io_failure(Error io);

// The status and the server's error code of the first `ApiError` in the chain when it is
// `ApiError::Http`; else 0 and "".
uint16_t http_status(const Error& e);
std::string_view http_code(const Error& e);

// True when some link of the chain is an `ApiError::Network`, or an `ApiError::Http` with status 401:
// the client is offline or signed out. Links of other types are passed over.
bool is_offline_or_signed_out(const Error& e);

// The HTTP standard's reason phrase for `status` ("Not Found"), or none.
std::optional<std::string_view> reason_phrase(uint16_t status);

// ---- Records of the interface ----
// Each record has a reader (`read_json<T>`) with the strict rules: exact keys, unknown keys skipped,
// duplicates and missing required keys refused, an alternative array form, and every message
// followed by " at line L column C".

// One upload that the server keeps open.
struct UploadSession {
  std::string id;
  uint64_t part_size = 0;                // bytes per part
  uint64_t part_count = 0;               // parts are numbered 0 .. part_count - 1
  std::vector<uint64_t> received_parts;  // the parts the server already holds
  bool operator==(const UploadSession&) const = default;
};

// What the client tells the server about a file it hands over. Written as JSON in field order.
struct UploadMeta {
  std::string parent_path;  // server folder that receives the file
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;                    // milliseconds since 1970
  std::string on_conflict = "fail";     // "fail" or "overwrite"
  std::optional<std::string> if_match;  // the etag the server's file must still have
  std::string sha256;
};

struct UserInfo {
  int64_t id = 0;
  std::string username;
  std::optional<std::string> avatar;
  std::optional<std::string> accent;
  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  UserInfo user;
  std::optional<std::string> token;  // the device token
  bool operator==(const LoginResponse&) const = default;
};

struct Features {
  bool quick_transfers = false;
  bool operator==(const Features&) const = default;
};

struct ServerInfo {
  std::string version;
  uint64_t part_size = 0;
  Features features;
  bool operator==(const ServerInfo&) const = default;
};

// One page of a folder listing.
struct ListPage {
  Entry dir;                             // the listed folder itself
  std::vector<Entry> entries;            // its children on this page
  std::optional<std::string> next_page;  // absent on the last page
  bool operator==(const ListPage&) const = default;
};

// One page of the change feed.
struct ChangesResponse {
  std::vector<Entry> changes;
  std::vector<std::string> deleted;  // ids of removed items
  std::string cursor;
  bool has_more = false;
  bool operator==(const ChangesResponse&) const = default;
};

struct SyncConflict {
  std::string id;
  std::string item_id;
  std::string path;
  std::optional<std::string> resolution;  // "computer", "server", or any other text: both kept
  std::optional<int64_t> resolved_at;
  bool operator==(const SyncConflict&) const = default;
};

// The data of the server event "conflict".
struct ConflictEvent {
  std::string id;
  std::string item_id;
  std::optional<std::string> resolution;
  bool operator==(const ConflictEvent&) const = default;
};

// Reads a whole JSON text into the record; nothing but white space may follow it. The error's
// message is the reader's, with its position.
template <class T>
Result<T> read_json(std::string_view text);
template <>
Result<Entry> read_json<Entry>(std::string_view text);
template <>
Result<UploadSession> read_json<UploadSession>(std::string_view text);
template <>
Result<UserInfo> read_json<UserInfo>(std::string_view text);
template <>
Result<LoginResponse> read_json<LoginResponse>(std::string_view text);
template <>
Result<Features> read_json<Features>(std::string_view text);
template <>
Result<ServerInfo> read_json<ServerInfo>(std::string_view text);
template <>
Result<ListPage> read_json<ListPage>(std::string_view text);
template <>
Result<ChangesResponse> read_json<ChangesResponse>(std::string_view text);
template <>
Result<SyncConflict> read_json<SyncConflict>(std::string_view text);
template <>
Result<ConflictEvent> read_json<ConflictEvent>(std::string_view text);

// The device's status report. Written as compact JSON with the keys in field order; `lastSyncAt`
// is left out when there has been no completed sync.
struct DevicePair {
  std::string local_path;
  std::string remote_path;
  std::string mode;    // "two-way" or "backup"
  std::string status;  // "syncing", "idle", "attention", "paused" or "error"
};
struct DeviceReport {
  std::string name;
  std::string os = "Windows";
  std::string app_version;
  std::string status;
  std::vector<DevicePair> pairs;
  std::optional<int64_t> last_sync_at;  // milliseconds since 1970
};

// Compact JSON of the records the client sends. Text that is not valid UTF-8 is written lossily.
std::string write_json(const UploadMeta& meta);
std::string write_json(const DeviceReport& report);

// ---- Client and requests ----

// Settings of the HTTP client. The defaults are the real ones; tests shrink the time limits.
struct HttpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest silence allowed while a request is under way; every byte received starts it again.
  std::chrono::milliseconds read_timeout{120'000};
  // A PEM file of certificate authorities trusted besides the system's store. For tests only; no
  // setting turns certificate checks off.
  std::optional<std::string> extra_ca_file;
  size_t max_answer_bytes = size_t{256} << 20;  // a JSON answer larger than this is refused
  size_t max_error_bytes = size_t{64} << 10;    // an error body is read up to this much
};

// The HTTP client that copies of an `ApiClient` share: one transfer thread and its connection pool.
class HttpClient;

struct ApiClient {
  std::string base_url;              // the server address without trailing "/"
  std::optional<std::string> token;  // the device token; none for the client that signs in
  std::shared_ptr<HttpClient> http;
};

// Builds a client; fails only when the HTTP client can't be built. The address is not examined
// here: a request to an address that is not http or https fails as `ApiError::Network`.
[[nodiscard]] Result<ApiClient> new_client(std::string_view base_url, std::optional<std::string> token,
                                           const HttpOptions& options = {});

enum class Method { Get, Post, Put, Delete };

// A request body that lives outside the request, in memory its caller reuses (upload parts), so
// it is sent without a copy: `bytes` stays valid while `owner` lives, and the request keeps
// `owner` until the transfer has ended.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;

  // Bytes that own themselves.
  static SharedBytes of(std::string text);
};

struct Response;

// What a paced reader of a streamed body answers to a chunk.
enum class ChunkTaken {
  Yes,    // taken whole
  Later,  // not taken: the transfer holds it and reads nothing more until resumed
  Stop,   // stop the transfer (a Network failure)
};

// A request under construction. Query parameters are appended in the order added, form-encoded.
struct Request {
  ApiClient client;
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A body held elsewhere, sent in the place of `body` when that is empty.
  std::optional<SharedBytes> shared_body;
  std::optional<std::chrono::milliseconds> timeout;  // a limit for the whole request
  bool identity = false;  // ask for the content unencoded (downloads), instead of gzip
  // When set, the body of a 2xx answer is handed over in chunks as it arrives, on the transfer
  // thread, instead of being collected; returning false stops the transfer (a Network failure).
  // Keep it short: it runs between the transfers of every copy of the client.
  std::function<bool(std::string_view)> on_chunk;
  // When set, called on the transfer thread with the status and headers of a 2xx answer just
  // before its first body chunk (not at all for an empty body); returning false stops the transfer.
  std::function<bool(const Response& head)> on_head;
  // Takes the place of `on_chunk` for a reader that may be full, so that the transfer thread never
  // waits for it and memory stays bounded: `Later` leaves the chunk with the transfer, which then
  // reads nothing more from the server (and does not count the wait as the server's silence) until
  // the function handed to `on_resumer` is called; the same bytes are then offered again. Runs on
  // the transfer thread and must neither block nor throw.
  std::function<ChunkTaken(std::string_view)> on_paced_chunk;
  // Called once on the transfer thread before any chunk, with the function that resumes a transfer
  // whose reader answered `Later`. That function may be called from any thread, also after the
  // transfer has ended (it then does nothing).
  std::function<void(std::function<void()> resume)> on_resumer;

  Request& query(std::string_view key, std::string_view value);
  Request& header(std::string name, std::string value);
  Request& json(std::string body);   // a JSON body with its content type
  Request& bytes(std::string body);  // a raw body as "application/octet-stream"
  Request& bytes(SharedBytes body);  // the same, sent from the caller's memory
};

// The answer: status, headers (names in lower case, in order) and the collected body.
struct Response {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_cut = false;  // an error body longer than the cap, kept only in part

  // The first header of that name (any case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The path with "space=sync" appended, after "?" or, when the path has a query already, "&".
std::string with_space_query(std::string_view path);
// Starts a request of `method` for the base address followed by `path`, carrying the token.
Request request(const ApiClient& client, Method method, std::string_view path);
// Form-encodes a query value: letters, digits, "*-._" stay, a space becomes "+", the rest %XX.
std::string form_encode(std::string_view value);
// Percent-encodes one path segment (an id): everything but letters, digits and "-._~" becomes %XX.
std::string path_segment(std::string_view value);

// Sends the request and collects the answer, whatever its status. Fails with `ApiError::Network`
// when no whole answer arrives. Cancelling the awaiting operation stops the transfer.
asio::awaitable<Result<Response>> send(Request req);
// The answer unchanged when its status is 200..299, else `ApiError::Http` read from its body.
Result<Response> check_response(Response response);
// The error of a non-2xx answer: the server's error object, or the defaults.
ApiError::Http read_error_body(uint16_t status, std::string_view body);

// Sends the request and decodes the answer as `T`: `ApiError::Http` for a status outside
// 200..299, `ApiError::Network` when sending fails or the body is not a `T`.
template <class T>
asio::awaitable<Result<T>> send_json(Request req) {
  Result<Response> r = co_await send(std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  Result<Response> ok = check_response(std::move(*r));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  Result<T> decoded = read_json<T>(ok->body);
  if (!decoded)
    co_return std::unexpected(network_error("error decoding response body", std::move(decoded.error())));
  co_return std::move(*decoded);
}

// Sends the request and drops a successful answer unread.
asio::awaitable<Status> send_checked(Request req);

// ---- Operations ----
// Each operation may be spawned as a job that outlives its caller's frame, so it takes what it keeps
// by value: its own copy of the client (which shares the HTTP client) and its own texts.

asio::awaitable<Result<LoginResponse>> login(ApiClient c, std::string username, std::string password,
                                             std::string device_name, std::optional<std::string> code);
asio::awaitable<Status> logout(ApiClient c);
asio::awaitable<Result<UserInfo>> me(ApiClient c);
asio::awaitable<Result<ServerInfo>> server_info(ApiClient c);

asio::awaitable<Result<ListPage>> list_page(ApiClient c, std::string path, std::optional<std::string> page);

// Bounds of one whole listing, far above any real tree (pages are asked for 1000 entries at a
// time): a server that keeps handing out fresh page tokens ends the listing with an error instead
// of taking the client's memory and time without end.
struct ListingLimits {
  size_t max_entries = 5'000'000;   // entries of the whole tree, the folder's own included
  size_t max_next_pages = 100'000;  // pages asked for with a next-page token, over all folders
  // Folders read at the same time (each one page after another); 0 counts as 1. Over a network
  // every answer costs a round trip, and a tree of many small folders would otherwise wait on each.
  size_t max_folders_at_once = 8;
};

// Receives a listing's entries, a batch at a time, in listing order; it may take them from the
// batch. An error it returns ends the listing with that error.
using ListingSink = std::function<Status(std::vector<Entry>& batch)>;

// The folder's own entry, then every entry below it, folder by folder, depth first (the subfolder
// found last comes first), whatever order the folders were read in: up to `max_folders_at_once`
// folders are read at a time. The entries go to `sink` as soon as the walk reaches them, a few
// thousand at a time, so that a large listing is never held whole; `sink` runs on the awaiting
// coroutine's executor, between two waits. The first failed page fails the whole listing, and so
// does a listing that goes past `limits` (an `ApiError::Io` condition, as soon as the page that
// crosses them is read) or a failed `sink`; the reads still running are then stopped and waited
// for, so that none outlives the call. What `sink` took before a failure stays taken.
asio::awaitable<Status> list_folder_into(ApiClient c, std::string path, ListingSink sink,
                                         ListingLimits limits = {});
// The same listing, collected whole.
asio::awaitable<Result<std::vector<Entry>>> list_folder(ApiClient c, std::string path,
                                                        ListingLimits limits = {});

// None when the server answers 404.
asio::awaitable<Result<std::optional<Entry>>> stat_path(ApiClient c, std::string path);
asio::awaitable<Result<std::optional<Entry>>> get_item(ApiClient c, std::string id);
// The item with the hash of its current content; none when the server answers 404.
asio::awaitable<Result<std::optional<Entry>>> item_hash(ApiClient c, std::string id);

// POSTs `json_body` to the file-space form of `path`; the `Item` answer's entry.
asio::awaitable<Result<Entry>> post_item(ApiClient c, std::string path, std::string json_body);
asio::awaitable<Result<Entry>> make_folder(ApiClient c, std::string parent_path, std::string name);
// The folder at `path`, creating every missing folder from the top down; "no root" when the path
// has no component and the server has no "/".
asio::awaitable<Result<Entry>> ensure_folder(ApiClient c, std::string path);
asio::awaitable<Result<Entry>> rename(ApiClient c, std::string id, std::string new_name);
// The moved item; "empty move response" when the server lists none.
asio::awaitable<Result<Entry>> move_item(ApiClient c, std::string id, std::string to_parent_path);
asio::awaitable<Status> delete_item(ApiClient c, std::string id);

// ---- The event stream ----

// The server's event stream once the server has answered it with success: the body arrives in
// pieces while the connection lasts. Dropping it drops the connection at once. Use it from the
// coroutine that opened it (or that coroutine's strand).
class EventStream {
 public:
  struct State;
  explicit EventStream(std::unique_ptr<State> state);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next piece of the body, as received; none once the server has ended the body; an
  // `ApiError::Network` carrying the transport's description when the connection broke, fell
  // silent or sent more than the reader keeps unread.
  asio::awaitable<Result<std::optional<std::string>>> next();

 private:
  std::unique_ptr<State> state_;
};

struct EventStreamLimits {
  std::chrono::milliseconds timeout{std::chrono::hours(24 * 365)};  // for the whole connection
  // Text received but not yet taken by `next`, beyond which the connection is dropped.
  size_t max_unread = size_t{4} << 20;
};

// Opens "/api/v1/events" in the file space with Accept "text/event-stream" and the stream's own
// time limit, and waits for the server's answer: the open stream for a status in 200..299, else
// the `ApiError` that `check_response` makes of the answer (`ApiError::Http` with status 401 for a
// refused token), or `ApiError::Network` when no answer came.
asio::awaitable<Result<EventStream>> open_events(ApiClient c, EventStreamLimits limits = {});

asio::awaitable<Result<std::string>> latest_cursor(ApiClient c);
asio::awaitable<Result<ChangesResponse>> changes(ApiClient c, std::string cursor);

asio::awaitable<Result<UploadSession>> begin_upload(ApiClient c, UploadMeta meta);
asio::awaitable<Result<UploadSession>> upload_status(ApiClient c, std::string upload_id);
asio::awaitable<Status> upload_part(ApiClient c, std::string upload_id, uint64_t part, SharedBytes bytes);
asio::awaitable<Result<Entry>> complete_upload(ApiClient c, std::string upload_id);
asio::awaitable<Result<Entry>> simple_upload(ApiClient c, UploadMeta meta, std::string content);
// None when the server does not hold content with the meta's hash ("content_not_found").
asio::awaitable<Result<std::optional<Entry>>> copy_upload(ApiClient c, UploadMeta meta);
asio::awaitable<Result<std::vector<std::string>>> known_hashes(ApiClient c, std::vector<std::string> hashes);
// Succeeds also when the server answers 404: the upload is gone anyway.
asio::awaitable<Status> cancel_upload(ApiClient c, std::string upload_id);

asio::awaitable<Result<SyncConflict>> report_conflict(ApiClient c, std::string item_id, std::string upload_id,
                                                      std::string device_id, std::string device_name,
                                                      std::optional<std::string> base_etag,
                                                      std::optional<std::string> remote_etag);
asio::awaitable<Result<std::vector<SyncConflict>>> list_conflicts(ApiClient c);
// `timeout`, when given, limits the whole request (the answer included).
asio::awaitable<Status> report_device(ApiClient c, std::string device_id, DeviceReport report,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// ---- Content download ----
// One server file's content into a partial file on disk, resumed when the partial file holds the
// start of the same version. Safe to run several downloads at once from any threads, each with its
// own partial file.

// Told the running size of the partial file after each write of the body. Runs on the task that
// awaits the download, between two writes, never after the download has finished; the transfer
// waits meanwhile (its memory stays bounded), so it should return quickly.
using DownloadProgress = std::function<void(uint64_t written)>;

struct DownloadOptions {
  // A limit for the whole request, body included. A stalled body fails sooner, at the client's
  // limit on silence.
  std::chrono::milliseconds total_timeout{std::chrono::hours(24)};
  // The file's size as listed, when known: the partial file never grows past it. A body that would
  // make it longer fails the download at once with `LongerThanListed` in the chain (an
  // `ApiError::Io`), and the partial file's content is dropped, as it is not the listed version.
  std::optional<uint64_t> max_size;
};

// Payload of the error of a download whose body was longer than the file's listed size.
struct LongerThanListed {
  uint64_t size = 0;  // the listed size
};

// The version (the normalised ETag) that the partial file at rel `part` of the pair folder `root`
// was begun for, which a download of that version resumes; none when the file has no such mark or
// can't be read. Blocking.
std::optional<std::string> part_version(const std::filesystem::path& root, std::string_view part);

// Fetches the content of file `item_id` into the partial file at rel `part` of the pair folder
// `root` (`localfs::part_rel` names it), opened and created beneath `root` only: never through a
// link, neither a folder on the way nor the file itself, and no folder is created. When the partial
// file already holds bytes begun for the version `etag` names, asks only for the rest and appends
// it; otherwise writes the whole content from byte 0. The body streams to disk through the
// blocking pool (the transfer thread only moves bytes) and is synced before success. Returns the
// answer's ETag, normalised (the empty text when it sent none).
//
// Failures: `ApiError::Http` for a status outside 200..299 (the partial file untouched, except
// that a 416 to a resumed request drops the partial file's content and downloads once more from
// byte 0); `ApiError::Network` when no answer comes or the body breaks off (the file keeps what
// arrived, and the next call resumes from there); `ApiError::Io` when the file can't be opened,
// written or synced, or when a partial answer does not continue the partial file (the file left
// alone). Cancelling the awaiting operation stops the transfer. The caller checks and places the
// file.
[[nodiscard]] asio::awaitable<Result<std::string>> download(ApiClient client, std::string item_id,
                                                            std::filesystem::path root, std::string part,
                                                            std::optional<std::string> etag,
                                                            DownloadProgress progress,
                                                            DownloadOptions options = {});

// The tag of an ETag header value: empty when there is none or it holds a byte outside 0x20..0x7E
// other than a tab; otherwise without every leading "W/" and without the double quotes at either end.
std::string normalize_etag(std::optional<std::string_view> header);

}  // namespace zunt::api
