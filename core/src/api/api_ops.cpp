// The server operations: one coroutine per request kind, and the two compositions (whole folder
// listings, folder creation along a path).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/api_envelopes.hpp"
#include "json/json.hpp"
#include "rt/rt.hpp"

namespace zunt::api {

namespace {

using nlohmann::json;

// Bodies built from named values: nlohmann's default object keeps its keys sorted by byte order.
std::string compact(const json& value) { return zunt::json::dump_compact(value); }

Request file_request(const ApiClient& c, Method m, std::string_view path) {
  return request(c, m, with_space_query(path));
}

// An entry, none for 404, the error otherwise.
Result<std::optional<Entry>> none_on_404(Result<Entry> r) {
  if (r) return std::optional<Entry>(std::move(*r));
  if (http_status(r.error()) == 404) return std::optional<Entry>();
  return std::unexpected(std::move(r.error()));
}

template <class Envelope>
asio::awaitable<Result<Entry>> item_of(Request req) {
  Result<Envelope> r = co_await send_json<Envelope>(std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->item);
}

std::string trim_white(std::string_view s) {
  auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t b = 0, e = s.size();
  while (b < e && white(s[b])) ++b;
  while (e > b && white(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

asio::awaitable<Result<LoginResponse>> login(ApiClient c, std::string username, std::string password,
                                             std::string device_name, std::optional<std::string> code) {
  json body = json::object();
  body["client"] = "device";
  if (code) {
    std::string trimmed = trim_white(*code);
    if (!trimmed.empty()) body["code"] = trimmed;
  }
  body["deviceName"] = std::string(device_name);
  body["password"] = std::string(password);
  body["username"] = std::string(username);
  ApiClient anonymous = c;  // signing in never carries a token
  anonymous.token.reset();
  co_return co_await send_json<LoginResponse>(
      request(anonymous, Method::Post, "/api/v1/auth/login").json(compact(body)));
}

asio::awaitable<Status> logout(ApiClient c) {
  co_return co_await send_checked(request(c, Method::Post, "/api/v1/auth/logout"));
}

asio::awaitable<Result<UserInfo>> me(ApiClient c) {
  Result<CurrentUserEnvelope> r =
      co_await send_json<CurrentUserEnvelope>(request(c, Method::Get, "/api/v1/me"));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->user);
}

asio::awaitable<Result<ServerInfo>> server_info(ApiClient c) {
  co_return co_await send_json<ServerInfo>(request(c, Method::Get, "/api/v1/info"));
}

asio::awaitable<Result<ListPage>> list_page(ApiClient c, std::string path, std::optional<std::string> page) {
  Request req = file_request(c, Method::Get, "/api/v1/files");
  req.query("path", path).query("limit", "1000");
  if (page) req.query("page", *page);
  co_return co_await send_json<ListPage>(std::move(req));
}

namespace {

// What the reads of one listing count together, so that its bounds hold over every folder read at
// the same time. Atomic, as a job's strand promises nothing about its thread.
struct ListingCounts {
  std::atomic<size_t> entries{1};  // the listed folder's own entry
  std::atomic<size_t> next_pages{0};
};

// Every page of one folder, in page order; the folder's own entry only for the listed folder.
struct FolderRead {
  std::string folder;
  std::optional<Entry> dir;
  std::vector<Entry> entries;
};

// Reads one folder page by page, counting what it reads against the listing's bounds as each page
// comes.
asio::awaitable<Result<FolderRead>> read_folder(ApiClient c, std::string folder, std::string top,
                                                ListingLimits limits, std::shared_ptr<ListingCounts> counts) {
  FolderRead read;
  read.folder = folder;
  std::optional<std::string> token;
  // A server that hands back a page token it gave before would keep this loop going for ever.
  std::set<std::string> tokens_seen;
  for (;;) {
    Result<ListPage> page = co_await list_page(c, folder, token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!token && folder == top) read.dir = std::move(page->dir);
    const size_t listed = counts->entries.fetch_add(page->entries.size()) + page->entries.size();
    read.entries.insert(read.entries.end(), std::make_move_iterator(page->entries.begin()),
                        std::make_move_iterator(page->entries.end()));
    if (listed > limits.max_entries) {
      co_return std::unexpected(io_condition(
          fmt::format("the server's listing of '{}' holds more than {} items", top, limits.max_entries)));
    }
    if (!page->next_page) co_return read;
    if (!tokens_seen.insert(*page->next_page).second) {
      co_return std::unexpected(
          io_condition(fmt::format("the server's listing of '{}' does not advance", folder)));
    }
    if (counts->next_pages.fetch_add(1) + 1 > limits.max_next_pages) {
      co_return std::unexpected(io_condition(fmt::format(
          "the server's listing of '{}' did not end within {} further pages", top, limits.max_next_pages)));
    }
    token = std::move(page->next_page);
  }
}

// Puts the folders' entries in the order of a walk that reads one folder at a time from a stack:
// the listed folder's own entry, then each folder's entries as it is taken from the stack, its
// subfolders pushed as they come, a folder taken again skipped. That order does not depend on the
// order in which the reads finished. The walk goes on as far as the reads that finished let it, and
// it names the folders it will reach first among those not read yet, so that the reads keep ahead
// of it and only the few folders read ahead of it wait here, never the whole listing.
class ListingOrder {
 public:
  explicit ListingOrder(std::string top) : stack_{std::move(top)} {}

  // Takes a finished folder and appends to `out` every entry the walk reaches now.
  void add(FolderRead read, std::vector<Entry>& out) {
    std::string folder = read.folder;
    waiting_.emplace(std::move(folder), std::move(read));
    walk(out, false);
  }

  // Appends the rest once every read finished: a folder on the stack that never came was placed
  // already (listed twice) or never read.
  void finish(std::vector<Entry>& out) { walk(out, true); }

  // Up to `n` folders that no read has `started`, in the order the walk will reach them: the
  // subfolders of a folder that waits here come before the folders below it on the stack.
  std::vector<std::string> next_unread(size_t n, const std::set<std::string, std::less<>>& started) const {
    std::vector<std::string> out;
    std::set<std::string_view> seen;  // a folder listed inside itself is looked at once
    for (size_t i = stack_.size(); i-- > 0 && out.size() < n;) {
      std::vector<std::string_view> todo{stack_[i]};
      while (!todo.empty() && out.size() < n) {
        const std::string_view folder = todo.back();
        todo.pop_back();
        if (!seen.insert(folder).second) continue;
        if (auto it = waiting_.find(folder); it != waiting_.end()) {
          for (const Entry& e : it->second.entries) {
            if (e.kind == EntryKind::Dir) todo.push_back(e.path);
          }
        } else if (!started.contains(folder)) {
          out.emplace_back(folder);
        }
      }
    }
    return out;
  }

 private:
  void walk(std::vector<Entry>& out, bool last) {
    while (!stack_.empty()) {
      auto it = waiting_.find(stack_.back());
      if (it == waiting_.end()) {
        if (!last && !placed_.contains(stack_.back())) return;  // not read yet
        stack_.pop_back();
        continue;
      }
      stack_.pop_back();
      FolderRead read = std::move(it->second);
      waiting_.erase(it);
      placed_.insert(read.folder);
      if (read.dir) out.push_back(std::move(*read.dir));
      for (Entry& e : read.entries) {
        if (e.kind == EntryKind::Dir) stack_.push_back(e.path);
        out.push_back(std::move(e));
      }
    }
  }

  std::map<std::string, FolderRead, std::less<>> waiting_;  // read, not reached by the walk yet
  std::set<std::string, std::less<>> placed_;
  std::vector<std::string> stack_;
};

// A listing hands its entries on in batches of at least this many (the last one may be smaller).
constexpr size_t kListingBatch = 4096;

}  // namespace

asio::awaitable<Status> list_folder_into(ApiClient c, std::string path, ListingSink sink,
                                         ListingLimits limits) {
  const size_t at_once = std::max<size_t>(1, limits.max_folders_at_once);
  auto counts = std::make_shared<ListingCounts>();
  rt::Executor ex = co_await asio::this_coro::executor;
  rt::JoinSet<Result<FolderRead>> reads(ex, "the listing stopped unexpectedly: ");
  ListingOrder order(path);
  std::vector<Entry> ready;
  // A server that lists a folder inside itself, or one folder in two, would keep the listing going
  // for ever; each folder is read once. One that hands out fresh folders without end is stopped by
  // the limits.
  std::set<std::string, std::less<>> started;
  for (;;) {
    if (reads.size() < at_once) {
      for (std::string& folder : order.next_unread(at_once - reads.size(), started)) {
        started.insert(folder);
        reads.spawn(read_folder(c, std::move(folder), path, limits, counts));
      }
    }
    std::optional<Result<FolderRead>> next = co_await reads.next();
    if (!next) break;
    Status handed = *next ? Status{} : Status(std::unexpected(std::move(next->error())));
    if (handed) {
      order.add(std::move(**next), ready);
      if (ready.size() >= kListingBatch) {
        handed = sink(ready);
        ready.clear();
      }
    }
    if (!handed) {
      // No read goes on behind the caller's back.
      reads.cancel_all();
      for (;;) {
        std::optional<Result<FolderRead>> stopped = co_await reads.next();
        if (!stopped) break;
      }
      co_return handed;
    }
  }
  order.finish(ready);
  if (!ready.empty()) co_return sink(ready);
  co_return Status{};
}

asio::awaitable<Result<std::vector<Entry>>> list_folder(ApiClient c, std::string path, ListingLimits limits) {
  std::vector<Entry> out;
  ListingSink collect = [&out](std::vector<Entry>& batch) {
    out.insert(out.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    return Status{};
  };
  Status listed = co_await list_folder_into(std::move(c), std::move(path), std::move(collect), limits);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return out;
}

asio::awaitable<Result<std::optional<Entry>>> stat_path(ApiClient c, std::string path) {
  Request req = file_request(c, Method::Get, "/api/v1/files/stat");
  req.query("path", path);
  co_return none_on_404(co_await item_of<ItemEnvelope>(std::move(req)));
}

asio::awaitable<Result<std::optional<Entry>>> get_item(ApiClient c, std::string id) {
  co_return none_on_404(
      co_await item_of<ItemEnvelope>(file_request(c, Method::Get, "/api/v1/items/" + path_segment(id))));
}

asio::awaitable<Result<std::optional<Entry>>> item_hash(ApiClient c, std::string id) {
  co_return none_on_404(co_await item_of<PlacedItemEnvelope>(
      file_request(c, Method::Post, "/api/v1/items/" + path_segment(id) + "/hash")));
}

asio::awaitable<Result<Entry>> post_item(ApiClient c, std::string path, std::string json_body) {
  co_return co_await item_of<ItemEnvelope>(file_request(c, Method::Post, path).json(std::move(json_body)));
}

asio::awaitable<Result<Entry>> make_folder(ApiClient c, std::string parent_path, std::string name) {
  json body = {{"name", std::string(name)}, {"onConflict", "fail"}, {"parentPath", std::string(parent_path)}};
  co_return co_await post_item(c, "/api/v1/files/mkdir", compact(body));
}

asio::awaitable<Result<Entry>> ensure_folder(ApiClient c, std::string path) {
  Result<std::optional<Entry>> whole = co_await stat_path(c, path);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  if (*whole) co_return std::move(**whole);

  std::string current = "/";
  std::optional<Entry> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;
    std::string next = current == "/" ? "/" + std::string(component) : current + "/" + std::string(component);

    Result<std::optional<Entry>> found = co_await stat_path(c, next);
    if (!found) co_return std::unexpected(std::move(found.error()));
    Entry taken;
    if (*found) {
      taken = std::move(**found);
    } else {
      Result<Entry> made = co_await make_folder(c, current, component);
      if (made) {
        taken = std::move(*made);
      } else if (http_status(made.error()) == 409) {
        // Someone made it meanwhile: take theirs.
        Result<std::optional<Entry>> again = co_await stat_path(c, next);
        if (!again) co_return std::unexpected(std::move(again.error()));
        if (!*again) co_return std::unexpected(std::move(made.error()));
        taken = std::move(**again);
      } else {
        co_return std::unexpected(std::move(made.error()));
      }
    }
    current = taken.path;  // the server's own spelling of the path
    last = std::move(taken);
  }
  if (last) co_return std::move(*last);

  Result<std::optional<Entry>> root = co_await stat_path(c, "/");
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!*root) co_return std::unexpected(io_condition("no root"));
  co_return std::move(**root);
}

asio::awaitable<Result<Entry>> rename(ApiClient c, std::string id, std::string new_name) {
  json body = {{"id", std::string(id)}, {"name", std::string(new_name)}};
  co_return co_await post_item(c, "/api/v1/files/rename", compact(body));
}

asio::awaitable<Result<Entry>> move_item(ApiClient c, std::string id, std::string to_parent_path) {
  json body = {{"ids", json::array({std::string(id)})},
               {"onConflict", "fail"},
               {"toParentPath", std::string(to_parent_path)}};
  Result<MovedItemsEnvelope> r = co_await send_json<MovedItemsEnvelope>(
      file_request(c, Method::Post, "/api/v1/files/move").json(compact(body)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->items.empty()) co_return std::unexpected(io_condition("empty move response"));
  co_return std::move(r->items.front());
}

asio::awaitable<Status> delete_item(ApiClient c, std::string id) {
  json body = {{"ids", json::array({std::string(id)})}};
  co_return co_await send_checked(file_request(c, Method::Post, "/api/v1/files/delete").json(compact(body)));
}

asio::awaitable<Result<std::string>> latest_cursor(ApiClient c) {
  Result<LatestCursorEnvelope> r =
      co_await send_json<LatestCursorEnvelope>(file_request(c, Method::Get, "/api/v1/changes/latest"));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->cursor);
}

asio::awaitable<Result<ChangesResponse>> changes(ApiClient c, std::string cursor) {
  Request req = file_request(c, Method::Get, "/api/v1/changes");
  req.query("cursor", cursor).query("limit", "1000");
  co_return co_await send_json<ChangesResponse>(std::move(req));
}

asio::awaitable<Result<UploadSession>> begin_upload(ApiClient c, UploadMeta meta) {
  Result<UploadSessionEnvelope> r = co_await send_json<UploadSessionEnvelope>(
      file_request(c, Method::Post, "/api/v1/uploads").json(write_json(meta)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->upload);
}

asio::awaitable<Result<UploadSession>> upload_status(ApiClient c, std::string upload_id) {
  Result<UploadSessionEnvelope> r = co_await send_json<UploadSessionEnvelope>(
      file_request(c, Method::Get, "/api/v1/uploads/" + path_segment(upload_id)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->upload);
}

asio::awaitable<Status> upload_part(ApiClient c, std::string upload_id, uint64_t part, SharedBytes bytes) {
  std::string path = fmt::format("/api/v1/uploads/{}/parts/{}", path_segment(upload_id), part);
  co_return co_await send_checked(file_request(c, Method::Put, path).bytes(std::move(bytes)));
}

asio::awaitable<Result<Entry>> complete_upload(ApiClient c, std::string upload_id) {
  co_return co_await item_of<CompletedUploadEnvelope>(
      file_request(c, Method::Post, "/api/v1/uploads/" + path_segment(upload_id) + "/complete"));
}

asio::awaitable<Result<Entry>> simple_upload(ApiClient c, UploadMeta meta, std::string content) {
  Request req = file_request(c, Method::Put, "/api/v1/uploads/simple");
  req.query("parentPath", meta.parent_path)
      .query("name", meta.name)
      .query("size", std::to_string(meta.size))
      .query("mtime", std::to_string(meta.mtime < 1 ? 0 : meta.mtime))
      .query("onConflict", meta.on_conflict)
      .query("sha256", meta.sha256);
  if (meta.if_match) req.query("ifMatch", *meta.if_match);
  co_return co_await item_of<PlacedItemEnvelope>(std::move(req.bytes(std::move(content))));
}

asio::awaitable<Result<std::optional<Entry>>> copy_upload(ApiClient c, UploadMeta meta) {
  Result<Entry> r = co_await item_of<PlacedItemEnvelope>(
      file_request(c, Method::Post, "/api/v1/uploads/copy").json(write_json(meta)));
  if (r) co_return std::optional<Entry>(std::move(*r));
  if (http_code(r.error()) == "content_not_found") co_return std::optional<Entry>();
  co_return std::unexpected(std::move(r.error()));
}

asio::awaitable<Result<std::vector<std::string>>> known_hashes(ApiClient c, std::vector<std::string> hashes) {
  json body = {{"hashes", hashes}};
  Result<KnownHashesEnvelope> r = co_await send_json<KnownHashesEnvelope>(
      file_request(c, Method::Post, "/api/v1/uploads/known").json(compact(body)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->known);
}

asio::awaitable<Status> cancel_upload(ApiClient c, std::string upload_id) {
  Status s =
      co_await send_checked(file_request(c, Method::Delete, "/api/v1/uploads/" + path_segment(upload_id)));
  if (!s && http_status(s.error()) == 404) co_return Status{};  // gone anyway
  co_return s;
}

asio::awaitable<Result<SyncConflict>> report_conflict(ApiClient c, std::string item_id, std::string upload_id,
                                                      std::string device_id, std::string device_name,
                                                      std::optional<std::string> base_etag,
                                                      std::optional<std::string> remote_etag) {
  json body = json::object();
  if (base_etag && !base_etag->empty()) body["baseEtag"] = std::string(*base_etag);
  body["deviceId"] = std::string(device_id);
  body["deviceName"] = std::string(device_name);
  body["itemId"] = std::string(item_id);
  if (remote_etag) body["remoteEtag"] = std::string(*remote_etag);
  body["uploadId"] = std::string(upload_id);
  Result<CreatedConflictEnvelope> r = co_await send_json<CreatedConflictEnvelope>(
      request(c, Method::Post, "/api/v1/sync/conflicts").json(compact(body)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->conflict);
}

asio::awaitable<Result<std::vector<SyncConflict>>> list_conflicts(ApiClient c) {
  Request req = request(c, Method::Get, "/api/v1/sync/conflicts");
  req.query("all", "1");
  Result<ConflictListEnvelope> r = co_await send_json<ConflictListEnvelope>(std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->conflicts);
}

asio::awaitable<Status> report_device(ApiClient c, std::string device_id, DeviceReport report,
                                      std::optional<std::chrono::milliseconds> timeout) {
  Request req = request(c, Method::Put, "/api/v1/sync/devices/" + path_segment(device_id));
  req.json(write_json(report));
  req.timeout = timeout;
  co_return co_await send_checked(std::move(req));
}

}  // namespace zunt::api
