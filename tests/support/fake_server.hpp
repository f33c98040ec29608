// An in-process stand-in for the file server, for tests: HTTP/1.1 (optionally over TLS) on a
// loopback port chosen by the system, with a file tree, accounts and device tokens, the change
// feed, upload sessions, conflicts and device reports. Every request is kept in a journal, and
// per-route fault switches make a route answer with a given status and body, drop the connection,
// cut the body short or stall.
//
// The server runs on a thread of its own. Every public member may be called from any thread; route
// handlers run on the server's thread with the state lock held, so they may call the public members
// (the lock is recursive). New routes are added with `route`; a route added later wins over an
// earlier one for the same method and pattern, so tests can replace any built-in answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zunt::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query (absolute form when it came through a proxy)
  std::string path;    // the target's path, without scheme, host and query; not decoded
  std::string query;   // the raw query text after "?", or empty
  Headers headers;     // names in lower case, in the order received
  std::string body;
  uint64_t connection = 0;  // the TCP connection that carried it, counted from 1

  std::optional<std::string> header(std::string_view name) const;
  // Query parameters decoded from form encoding, in order.
  std::vector<std::pair<std::string, std::string>> query_params() const;
  std::optional<std::string> param(std::string_view name) const;
};

// The answer to one request.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  // When not empty, the body is sent in these pieces with chunked encoding, one write each, and
  // `body` is ignored; with `hold_open` the connection then stays open until the server stops.
  std::vector<std::string> chunks;
  bool hold_open = false;
  // With `chunks`: after them, close the connection without the last chunk (a body broken off).
  bool break_off = false;
  // With `chunks` and `hold_open`: called on the server's thread, lock held, every few milliseconds
  // while the connection stays open; what it gives is sent as further chunks.
  std::function<std::vector<std::string>()> follow;

  static Reply json(unsigned status, std::string body);
  // {"error":{"code":...,"message":...}}
  static Reply error(unsigned status, std::string_view code, std::string_view message);
  static Reply empty(unsigned status = 204);
};

// What a route does instead of its own answer.
struct Fault {
  std::optional<unsigned> status;  // answer with this status and `body`
  std::string body;
  std::string content_type = "application/json";
  bool drop = false;                  // close the connection without answering
  std::optional<size_t> truncate_at;  // send the headers of the whole body, then this many bytes, then close
  bool reset = false;                 // with truncate_at: reset the connection instead of closing it
  // With truncate_at: after those bytes keep the connection open, sending nothing more (a body that
  // stalls midway), until `release_stalls` or the server stops; then close it.
  bool hold = false;
  std::chrono::milliseconds stall{0};  // wait this long first (or until `release_stalls`)
  // With stall: the route runs first, so its change is made on the server, and then its answer
  // waits (an answer held up on its way back).
  bool stall_after = false;
  int times = -1;  // requests it applies to; -1: until cleared
};

// One item of the tree.
struct Node {
  std::string id;
  std::string parent_id;  // empty for the root
  std::string name;
  std::string path;
  bool dir = false;
  int64_t mtime = 0;
  std::string etag;
  std::string content;  // files only
  std::string hash;     // files only: SHA-256 of the content, lower-case hex

  uint64_t size() const { return dir ? 0 : content.size(); }
};

struct Account {
  int64_t id = 0;
  std::string username;
  std::string password;
  std::optional<std::string> two_factor_code;  // the code the account's authenticator shows
  std::vector<std::string> recovery_codes;     // each usable once
  std::optional<std::string> avatar;
};

struct UploadState {
  std::string id;
  std::string parent_path;
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string on_conflict;
  std::optional<std::string> if_match;
  std::string sha256;
  uint64_t part_size = 0;
  uint64_t part_count = 0;
  std::map<uint64_t, std::string> parts;
};

struct ConflictState {
  std::string id;
  std::string item_id;
  std::string path;
  std::string upload_id;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> base_etag;
  std::optional<std::string> remote_etag;
  std::optional<std::string> resolution;
  std::optional<int64_t> resolved_at;
};

struct ServerOptions {
  // TLS with this certificate chain and key (PEM); plain HTTP when empty.
  std::string cert_pem;
  std::string key_pem;
  // Compress answers with gzip when the request accepts it.
  bool gzip = false;
};

class FakeServer {
 public:
  // params: the texts that stood for the "{}" of the route's pattern, in order.
  using Handler =
      std::function<Reply(FakeServer&, const RecordedRequest&, const std::vector<std::string>& params)>;

  // Starts listening on 127.0.0.1 at a port the system picks. Throws when it can't.
  explicit FakeServer(ServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;

  // ---- routes, faults and the journal ----

  // `pattern` is a path in which "{}" matches one segment. `auth`: requests need a valid token.
  void route(std::string method, std::string pattern, Handler handler, bool auth = true);
  // Faults apply to one method and exact path (no query); a later fault replaces an earlier one.
  // Method "*" with path "*" is a fault for every request that has no fault of its own (a server
  // gone away, say).
  void fault(std::string method, std::string path, Fault f);
  void clear_faults();
  // Every request waiting in a stall goes on at once, and every body held midway is cut off.
  void release_stalls();
  // How many times `release_stalls` was called.
  uint64_t stall_releases() const;
  std::vector<RecordedRequest> journal() const;
  // The journal's requests for one path, or those whose path starts with "/api/v1/..." for "*".
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_journal();
  // Called for every request as it is recorded, before its fault or route is looked up: a test can
  // change the world (a local file, a fault for a path it learns only now) at an exact point.
  using Watcher = std::function<void(FakeServer&, const RecordedRequest&)>;
  void watch(Watcher watcher);
  uint64_t connections() const;

  // ---- accounts and tokens ----

  Account& add_user(std::string username, std::string password,
                    std::optional<std::string> two_factor_code = {});
  // A device token for the user, as a sign-in would hand out.
  std::string issue_token(std::string_view username, std::string device_name = "test device");
  void revoke_token(std::string_view token);
  bool token_valid(std::string_view token) const;
  // The token of the request's "Authorization: Bearer" header, when it is valid.
  std::optional<std::string> bearer(const RecordedRequest& req) const;

  // ---- the tree ----

  const Node& root() const;
  // Creates the folder and its missing parents; the existing folder when there is one.
  const Node& add_folder(std::string_view path);
  // Creates or replaces a file (missing parents are created); bumps its etag and logs a change.
  const Node& put_file(std::string_view path, std::string content, int64_t mtime = 1'700'000'000'000);
  // None when nothing is at that path.
  std::optional<Node> find(std::string_view path) const;
  std::optional<Node> find_id(std::string_view id) const;
  // Removes an item with everything under it and logs the deletions.
  bool remove(std::string_view path);
  // Renames or moves an item (and its subtree); fails when the target is taken.
  bool move(std::string_view from, std::string_view to);
  // Every item, in path order.
  std::vector<Node> nodes() const;
  // The answer's JSON of an item.
  std::string entry_json(const Node& n) const;

  // ---- content, change feed, uploads, conflicts, devices ----

  // Content the server holds without any file (for copy uploads and known hashes).
  void add_known_content(std::string content);
  // The current end of the change feed.
  std::string cursor() const;
  // Drops the history: every cursor before now is answered with 410.
  void reset_history();
  std::optional<UploadState> upload(std::string_view id) const;
  std::vector<UploadState> uploads() const;
  std::vector<ConflictState> conflicts() const;
  void resolve_conflict(std::string_view id, std::string resolution, int64_t at = 1'700'000'000'000);
  // Resolves the conflict and does with the files what the user's choice asks: "computer" puts the
  // version in the conflict's upload session in place of the server's file, "server" keeps the
  // server's file, and anything else keeps both, the session's version beside the file as
  // "{stem} ({device name}){extension}". The session is gone afterwards. False when there is no
  // such open conflict or its session is not whole.
  bool settle_conflict(std::string_view id, std::string resolution);
  // The body of the last report of that device, or none.
  std::optional<std::string> device_report(std::string_view device_id) const;

  // Settings that tests change.
  void set_part_size(uint64_t bytes);
  void set_quick_transfers(bool on);
  // Listing pages hold at most this many entries (besides the client's own `limit`).
  void set_page_size(size_t entries);
  // Off: request bodies are not kept in the journal, and an upload part is kept only as its SHA-256,
  // so that a benchmark can send a very large file without the server holding it. A session then
  // can't be completed (its content is unknown).
  void set_keep_bodies(bool on);

  std::recursive_mutex& mutex() const { return mu_; }

  struct Impl;

 private:
  friend struct Impl;
  void install_routes();
  Reply dispatch(const RecordedRequest& req);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  void record(RecordedRequest req);
  Node& node_at(std::string_view path);  // lock held, path exists
  std::string new_id();
  std::string new_etag();
  void log_change(const std::string& id);
  void log_delete(const std::string& id);
  void reindex_subtree(const std::string& id, const std::string& new_path);
  std::vector<std::string> subtree_ids(const std::string& id) const;
  bool place_file(const std::string& parent_path, const std::string& name, std::string content, int64_t mtime,
                  const std::string& on_conflict, const std::optional<std::string>& if_match, Reply& error,
                  std::string& placed_id);

  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool auth = true;
  };
  struct Change {
    uint64_t seq = 0;
    bool deleted = false;
    std::string id;
  };

  ServerOptions options_;
  mutable std::recursive_mutex mu_;
  std::vector<Route> routes_;
  std::map<std::string, Fault> faults_;  // "METHOD path"
  std::vector<RecordedRequest> journal_;
  Watcher watcher_;
  uint64_t connections_ = 0;
  uint64_t stall_releases_ = 0;

  std::map<std::string, Account> accounts_;           // by user name
  std::map<std::string, std::string> tokens_;         // token -> user name
  std::map<std::string, Node> nodes_;                 // by id
  std::map<std::string, std::string> by_path_;        // path -> id
  std::map<std::string, std::string> known_content_;  // hash -> content
  std::vector<Change> changes_;
  // folder id -> child name -> child id, so that a listing reads only the folder's own children
  std::map<std::string, std::map<std::string, std::string>> children_;
  uint64_t seq_ = 0;
  uint64_t history_floor_ = 0;
  std::map<std::string, UploadState> uploads_;
  std::vector<ConflictState> conflicts_;
  std::map<std::string, std::string> device_reports_;
  uint64_t next_id_ = 0;
  uint64_t next_etag_ = 0;
  uint64_t part_size_ = 4 << 20;
  bool quick_transfers_ = true;
  size_t page_size_ = 1000;
  bool keep_bodies_ = true;

  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Unsets the proxy variables (and their exceptions), since a proxy from the environment would take
// loopback requests elsewhere; returns true so that a test file can call it from a static
// initialiser. Tests that want a proxy set their own afterwards.
bool unset_proxy_environment();
// Sets or removes one environment variable of this process, on every platform.
void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

}  // namespace zunt::test
