// The fake server's state (tree, accounts, change feed, uploads, conflicts, device reports) and its
// built-in routes of "/api/v1".
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace zunt::test {

namespace {

using nlohmann::json;

// The result has no trailing slash except for the root: "/a/b" gives "/a", while "/a", "/" and a
// text without any slash all give "/". add_folder recurses through this, so its walk upwards ends
// at the root.
std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The root is handled apart because its path already ends in the separator: "/" and "a" give "/a",
// where the general form would give "//a".
std::string join(std::string_view parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : std::string(parent) + "/" + std::string(name);
}

// True for the path itself and for what lies below it. The character after the prefix must be a
// slash, so "/ab" is not under "/a" while "/a/b" is. The root needs its own case, since its prefix
// already ends in that slash.
bool under(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return true;
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// The third argument of parse turns exceptions off, so malformed text, an empty body included,
// comes back as a discarded value. Arrays and bare values are refused as well, which lets the
// handlers look up keys without checking the type again.
std::optional<json> parse_body(const RecordedRequest& req) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both give an empty string, so callers can't tell them
// apart; opt_str is for the fields where absence has a meaning, such as "ifMatch" and "code".
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Reply bad_request(std::string_view why) { return Reply::error(400, "bad_request", why); }

// `entry` is JSON text already, usually from entry_json, and is pasted in as it stands: parsing it
// into a json object would sort its keys again. `key` is not escaped, so it has to be a plain
// word.
Reply item_reply(const std::string& key, const std::string& entry) {
  return Reply::json(200, "{\"" + key + "\":" + entry + "}");
}

// The resolution keys are left out while the conflict is open, so a client sees from their absence
// that nobody has decided yet. The upload session, the device and the etags stay internal.
json conflict_json(const ConflictState& c) {
  json j = {{"id", c.id}, {"itemId", c.item_id}, {"path", c.path}};
  if (c.resolution) j["resolution"] = *c.resolution;
  if (c.resolved_at) j["resolvedAt"] = *c.resolved_at;
  return j;
}

}  // namespace

// ---- state ----

std::string FakeServer::new_id() { return "i" + std::to_string(++next_id_); }
std::string FakeServer::new_etag() { return "e" + std::to_string(++next_etag_); }

// A change holds just the id and not the item's state; the changes route reads the item when it
// answers. Sequence numbers rise by one in the order of appending, which the binary search in that
// route depends on.
void FakeServer::log_change(const std::string& id) { changes_.push_back({++seq_, false, id}); }
void FakeServer::log_delete(const std::string& id) { changes_.push_back({++seq_, true, id}); }

// Both lookups throw std::out_of_range when the path is unknown, so callers use this only after a
// successful move or a check of their own.
Node& FakeServer::node_at(std::string_view path) { return nodes_.at(by_path_.at(std::string(path))); }

const Node& FakeServer::root() const {
  std::lock_guard lock(mu_);
  return nodes_.at("root");
}

const Node& FakeServer::add_folder(std::string_view path) {
  std::lock_guard lock(mu_);
  // An existing path ends the recursion at once, with no new etag and no change logged. The root
  // has to be in the index for a chain of missing parents to end here.
  if (auto it = by_path_.find(std::string(path)); it != by_path_.end()) return nodes_.at(it->second);
  // Parents are created first, so they get lower ids and come earlier in the change feed than what
  // they contain. The reference stays valid while more nodes are added, because std::map doesn't
  // move its elements.
  const Node& parent = add_folder(parent_of(path));
  Node n;
  n.id = new_id();
  n.parent_id = parent.id;
  n.name = name_of(path);
  n.path = std::string(path);
  n.dir = true;
  n.mtime = 1'700'000'000'000;
  n.etag = new_etag();
  by_path_[n.path] = n.id;
  children_[n.parent_id][n.name] = n.id;
  log_change(n.id);
  // std::move is just a cast here, so n.id can still be read for the key; the contents move when
  // the assignment runs. The returned reference is good until the item is removed.
  return nodes_[n.id] = std::move(n);
}

const Node& FakeServer::put_file(std::string_view path, std::string content, int64_t mtime) {
  std::lock_guard lock(mu_);
  const Node& parent = add_folder(parent_of(path));
  std::string parent_id = parent.id;
  std::string hash = sha256_hex(content);
  // The content is copied into the known contents before it is moved into the node. It stays there
  // after the file is replaced or removed, so a later copy upload can still name its hash.
  known_content_[hash] = content;
  if (auto it = by_path_.find(std::string(path)); it != by_path_.end()) {
    // Replacing keeps the id, the name and the parent, so clients see the same item with a new
    // etag. The etag rises even when the new content equals the old.
    Node& n = nodes_.at(it->second);
    n.hash = std::move(hash);
    n.content = std::move(content);
    n.mtime = mtime;
    n.etag = new_etag();
    log_change(n.id);
    return n;
  }
  Node n;
  n.id = new_id();
  n.parent_id = parent_id;
  n.name = name_of(path);
  n.path = std::string(path);
  n.hash = std::move(hash);
  n.content = std::move(content);
  n.mtime = mtime;
  n.etag = new_etag();
  by_path_[n.path] = n.id;
  children_[n.parent_id][n.name] = n.id;
  log_change(n.id);
  return nodes_[n.id] = std::move(n);
}

// Gives a copy taken under the lock, so the caller can keep it while the server goes on changing
// the tree; later changes don't show in it.
std::optional<Node> FakeServer::find(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = by_path_.find(std::string(path));
  if (it == by_path_.end()) return std::nullopt;
  return nodes_.at(it->second);
}

std::optional<Node> FakeServer::find_id(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(std::string(id));
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeServer::subtree_ids(const std::string& id) const {
  const std::string& top = nodes_.at(id).path;
  std::vector<std::string> out;
  // The root is handled apart because adding a slash to it would give "//", which is the start of
  // no ordinary path. The whole index is its subtree, the root itself included.
  if (top == "/") {
    for (const auto& [p, nid] : by_path_) out.push_back(nid);
    return out;
  }
  // The item, then what lies below it: the paths that start with "top/" sort together, right
  // after it among the paths that can be below it, so a range of the path index holds them.
  out.push_back(id);
  const std::string prefix = top + "/";
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->second);
  return out;
}

bool FakeServer::remove(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = by_path_.find(std::string(path));
  if (it == by_path_.end() || it->second == "root") return false;
  // The ids are gathered as copies before anything is erased, since the loop takes entries out of
  // the very index that subtree_ids walks. `path` may be a view of the removed node's own path, as
  // in the delete route, so it must not be read once the loop has begun.
  for (const std::string& id : subtree_ids(it->second)) {
    const Node& n = nodes_.at(id);
    // The item comes before its descendants, so when a child's turn comes its parent's entry in
    // children_ is already gone. Looking it up with find skips that case, where operator[] would
    // create the entry anew.
    if (auto siblings = children_.find(n.parent_id); siblings != children_.end())
      siblings->second.erase(n.name);
    children_.erase(id);
    by_path_.erase(n.path);
    nodes_.erase(id);
    // Each item of the subtree gets a deletion of its own, so removing a folder with two files
    // logs three.
    log_delete(id);
  }
  return true;
}

// Rewrites the paths of an item and of all below it. children_ needs no change here, as it links
// ids and names; the moved item's own link is left to `move`.
void FakeServer::reindex_subtree(const std::string& id, const std::string& new_path) {
  // A copy, because the loop below rewrites this node's path first and still needs the length of
  // the old one for the rest.
  std::string old_path = nodes_.at(id).path;
  std::vector<std::string> ids = subtree_ids(id);
  // The old keys are dropped while the nodes still hold their old paths, which are what finds
  // those keys.
  for (const std::string& sid : ids) by_path_.erase(nodes_.at(sid).path);
  for (const std::string& sid : ids) {
    Node& n = nodes_.at(sid);
    // What follows the old path is kept: moving "/a" to "/x/y" turns "/a/b.txt" into "/x/y/b.txt",
    // and for the item itself the rest is empty.
    n.path = new_path + n.path.substr(old_path.size());
    by_path_[n.path] = sid;
  }
}

bool FakeServer::move(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  auto it = by_path_.find(std::string(from));
  // A target equal to the source counts as taken, so renaming an item to its present name fails
  // too.
  if (it == by_path_.end() || it->second == "root" || by_path_.count(std::string(to)) != 0) return false;
  auto parent = by_path_.find(parent_of(to));
  // A folder can't go into itself: "/a" to "/a/b/c" would cut the subtree off from the root.
  // Unlike put_file, a move doesn't create missing parents.
  if (parent == by_path_.end() || under(std::string(to), from)) return false;
  // The id is copied since reindexing erases the entry `it` points to. The `parent` iterator
  // survives, because the new parent lies outside the moved subtree. `from` may be a view of the
  // node's own path, which reindexing rewrites, so it is not to be read from here on.
  std::string id = it->second;
  reindex_subtree(id, std::string(to));
  Node& n = nodes_.at(id);
  // The old link has to go before parent_id and name are overwritten, as those two fields are what
  // finds it.
  children_[n.parent_id].erase(n.name);
  n.parent_id = parent->second;
  n.name = name_of(to);
  children_[n.parent_id][n.name] = id;
  // Just the moved item gets a new etag and a change in the feed. What lies below it has new paths
  // but the same etags, so a client has to derive those paths from the folder's change.
  n.etag = new_etag();
  log_change(id);
  return true;
}

std::vector<Node> FakeServer::nodes() const {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [p, id] : by_path_) out.push_back(nodes_.at(id));
  return out;
}

std::string FakeServer::entry_json(const Node& n) const {
  json j = json::object();
  j["id"] = n.id;
  // The root has no parent and gives null here, so the key is present for all items.
  j["parentId"] = n.parent_id.empty() ? json(nullptr) : json(n.parent_id);
  j["name"] = n.name;
  j["path"] = n.path;
  j["type"] = n.dir ? "dir" : "file";
  j["size"] = n.size();
  j["mtime"] = n.mtime;
  j["etag"] = n.etag;
  if (!n.dir) j["hash"] = n.hash;
  // Key order as a server would write it: declared order, not sorted.
  nlohmann::ordered_json o;
  for (const char* k : {"id", "parentId", "name", "path", "type", "size", "mtime", "etag", "hash"}) {
    // Folders have no "hash" in `j`, so the key is skipped for them and not written as null.
    if (j.contains(k)) o[k] = j[k];
  }
  // A name that is not valid UTF-8 gets replacement characters; with the default handler dump
  // would throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

void FakeServer::add_known_content(std::string content) {
  std::lock_guard lock(mu_);
  // The hash is worked out before the assignment empties `content`, so the key belongs to the text
  // that is stored.
  known_content_[sha256_hex(content)] = std::move(content);
}

std::string FakeServer::cursor() const {
  std::lock_guard lock(mu_);
  return std::to_string(seq_);
}

void FakeServer::reset_history() {
  std::lock_guard lock(mu_);
  // Only the floor moves, and the list of changes stays. With the sequence at 7, cursor 7 is still
  // accepted and gives an empty answer, while 6 gets the 410.
  history_floor_ = seq_;
}

std::optional<UploadState> FakeServer::upload(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(std::string(id));
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<UploadState> FakeServer::uploads() const {
  std::lock_guard lock(mu_);
  std::vector<UploadState> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

std::vector<ConflictState> FakeServer::conflicts() const {
  std::lock_guard lock(mu_);
  return conflicts_;
}

// An unknown id is ignored, and a conflict that is already resolved takes the new resolution and
// time. This touches no files; settle_conflict is the one that does.
void FakeServer::resolve_conflict(std::string_view id, std::string resolution, int64_t at) {
  std::lock_guard lock(mu_);
  for (ConflictState& c : conflicts_) {
    if (c.id == id) {
      c.resolution = std::move(resolution);
      c.resolved_at = at;
    }
  }
}

bool FakeServer::settle_conflict(std::string_view id, std::string resolution) {
  std::lock_guard lock(mu_);
  // Just an open conflict is found, so settling the same one twice gives false the second time and
  // leaves the files alone.
  auto c = std::find_if(conflicts_.begin(), conflicts_.end(),
                        [&](const ConflictState& x) { return x.id == id && !x.resolution; });
  if (c == conflicts_.end()) return false;
  auto u = uploads_.find(c->upload_id);
  auto item = nodes_.find(c->item_id);
  // With keep_bodies_ off the parts are hashes and not content, so there is nothing to put in a
  // file. All the checks come before the first change, so a false result leaves the state as it
  // was.
  if (u == uploads_.end() || item == nodes_.end() || !keep_bodies_) return false;
  std::string content;
  for (uint64_t n = 0; n < u->second.part_count; ++n) {
    auto part = u->second.parts.find(n);
    // A missing part is passed over, as the hash check below then fails. An empty upload has one
    // part that need not have been sent, and it passes with empty content.
    if (part != u->second.parts.end()) content += part->second;
  }
  if (sha256_hex(content) != u->second.sha256) return false;
  const int64_t mtime = u->second.mtime;
  // The item's present path is used and not the one recorded with the conflict, so a file renamed
  // or moved since then is still the one that is settled.
  const std::string path = item->second.path;
  if (resolution == "computer") {
    put_file(path, std::move(content), mtime);
  } else if (resolution != "server") {
    const std::string name = name_of(path);
    const size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name and not an extension, so ".profile" has none. The
    // last dot counts: "a.tar.gz" from device "Desk" becomes "a.tar (Desk).gz".
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    put_file(join(parent_of(path), stem + " (" + c->device_name + ")" + ext), std::move(content), mtime);
  }
  // The session goes for all choices, "server" included, where its content is simply dropped.
  uploads_.erase(u);
  resolve_conflict(id, std::move(resolution));
  return true;
}

std::optional<std::string> FakeServer::device_report(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  auto it = device_reports_.find(std::string(device_id));
  if (it == device_reports_.end()) return std::nullopt;
  return it->second;
}

void FakeServer::set_part_size(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Applies to sessions started from now on, since each session keeps the part size it began with.
  // It must be above zero, as the part count is found by dividing by it.
  part_size_ = bytes;
}

void FakeServer::set_quick_transfers(bool on) {
  std::lock_guard lock(mu_);
  quick_transfers_ = on;
}

void FakeServer::set_page_size(size_t entries) {
  std::lock_guard lock(mu_);
  // At least one entry, since a page of none would name its own offset as the next page and a
  // client would ask for it without end.
  page_size_ = std::max<size_t>(entries, 1);
}

void FakeServer::set_keep_bodies(bool on) {
  std::lock_guard lock(mu_);
  keep_bodies_ = on;
}

Account& FakeServer::add_user(std::string username, std::string password,
                              std::optional<std::string> two_factor_code) {
  std::lock_guard lock(mu_);
  Account& a = accounts_[username];
  // The account is already in the map when its size is read, so the first user gets id 1.
  a.id = static_cast<int64_t>(accounts_.size());
  a.username = std::move(username);
  a.password = std::move(password);
  a.two_factor_code = std::move(two_factor_code);
  // The reference stays valid as more users are added, so a test can set the recovery codes or the
  // avatar through it. The lock is released on return, so changes made while requests are running
  // need `mutex()`.
  return a;
}

// The device name is taken but not kept. The user name isn't checked against the accounts, and the
// "me" route looks it up with at(), so it should belong to a user that was added.
std::string FakeServer::issue_token(std::string_view username, std::string) {
  std::lock_guard lock(mu_);
  std::string token =
      "tok-" + std::string(username) + "-" + std::to_string(tokens_.size() + 1) + "-" +
      sha256_hex(std::to_string(next_id_ + tokens_.size()) + std::string(username)).substr(0, 16);
  tokens_[token] = std::string(username);
  return token;
}

void FakeServer::revoke_token(std::string_view token) {
  std::lock_guard lock(mu_);
  tokens_.erase(std::string(token));
}

bool FakeServer::token_valid(std::string_view token) const {
  std::lock_guard lock(mu_);
  return tokens_.count(std::string(token)) != 0;
}

std::optional<std::string> FakeServer::bearer(const RecordedRequest& req) const {
  std::optional<std::string> auth = req.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  // Seven is the length of "Bearer " with its space. The scheme is matched by exact case, and
  // header names are recorded in lower case, which is why the lookup above uses "authorization".
  std::string token = auth->substr(7);
  if (!token_valid(token)) return std::nullopt;
  return token;
}

// Places a file of `content` as `name` in `parent_path`, as uploads do. On failure fills `error`.
bool FakeServer::place_file(const std::string& parent_path, const std::string& name, std::string content,
                            int64_t mtime, const std::string& on_conflict,
                            const std::optional<std::string>& if_match, Reply& error,
                            std::string& placed_id) {
  // Takes no lock itself and counts on the caller to hold it, as the route handlers do. Unlike
  // put_file it doesn't create the folder, so a missing one is an error.
  auto parent = by_path_.find(parent_path);
  if (parent == by_path_.end() || !nodes_.at(parent->second).dir) {
    error = Reply::error(404, "not_found", "the folder does not exist");
    return false;
  }
  std::string path = join(parent_path, name);
  auto existing = by_path_.find(path);
  if (existing != by_path_.end()) {
    Node& n = nodes_.at(existing->second);
    // The etag is checked before anything else about the existing item. For a file at "e5",
    // "ifMatch" of "e4" gives 412 and "e5" replaces it whatever `on_conflict` says.
    if (if_match && *if_match != n.etag) {
      error = Reply::error(412, "precondition_failed", "the file changed on the server");
      return false;
    }
    // Without "ifMatch" just "overwrite" replaces; any other value, an empty one included, gives
    // 409. A folder is never replaced by a file, even when its etag matches.
    if (n.dir || (on_conflict != "overwrite" && !if_match)) {
      error = Reply::error(409, "name_taken", "an item of that name exists");
      return false;
    }
  } else if (if_match) {
    // An "ifMatch" means the client expects a file to replace, so its absence is a failed
    // condition and no new file is made.
    error = Reply::error(412, "precondition_failed", "the file is gone from the server");
    return false;
  }
  // `placed_id` is set on success alone; callers use it to read the stored item for their answer.
  placed_id = put_file(path, std::move(content), mtime).id;
  return true;
}

// ---- routes ----

void FakeServer::install_routes() {
  using P = const std::vector<std::string>&;
  using R = const RecordedRequest&;

  route(
      "POST", "/api/v1/auth/login",
      [](FakeServer& s, R req, P) {
        auto body = parse_body(req);
        if (!body) return bad_request("the body is not a JSON object");
        auto it = s.accounts_.find(str(*body, "username"));
        // An unknown user and a wrong password give the same answer, so the client can't tell
        // which of the two was wrong.
        if (it == s.accounts_.end() || it->second.password != str(*body, "password")) {
          return Reply::error(401, "invalid_credentials", "wrong user name or password");
        }
        Account& a = it->second;
        if (a.two_factor_code) {
          std::optional<std::string> code = opt_str(*body, "code");
          // The password was right at this point, and this separate code tells the client to ask
          // for the second factor and send the whole login again.
          if (!code)
            return Reply::error(401, "two_factor_required", "enter the code from your authenticator app");
          auto rc = std::find(a.recovery_codes.begin(), a.recovery_codes.end(), *code);
          if (rc != a.recovery_codes.end()) {
            // `a` refers to the stored account, so the erasure lasts and the same recovery code
            // fails at the next login.
            a.recovery_codes.erase(rc);
          } else if (*code != *a.two_factor_code) {
            return Reply::error(401, "invalid_code", "that code is not right");
          }
        }
        std::string token = s.issue_token(a.username, str(*body, "deviceName"));
        json user = {{"id", a.id}, {"username", a.username}};
        if (a.avatar) user["avatar"] = *a.avatar;
        return Reply::json(200, json{{"user", user}, {"token", token}}.dump());
      },
      false);

  route("POST", "/api/v1/auth/logout", [](FakeServer& s, R req, P) {
    // Ends the token that made the request; other tokens of the same user go on working.
    if (auto t = s.bearer(req)) s.revoke_token(*t);
    return Reply::empty(204);
  });

  route("GET", "/api/v1/me", [](FakeServer& s, R req, P) {
    // Both dereferences rely on the token check made for routes with `auth` on. Registering this
    // route without it would leave an empty optional here.
    std::string user = s.tokens_.at(*s.bearer(req));
    const Account& a = s.accounts_.at(user);
    json u = {{"id", a.id}, {"username", a.username}};
    if (a.avatar) u["avatar"] = *a.avatar;
    return Reply::json(200, json{{"user", u}}.dump());
  });

  route("GET", "/api/v1/info", [](FakeServer& s, R, P) {
    return Reply::json(200, json{{"version", "1.4.0-test"},
                                 {"partSize", s.part_size_},
                                 {"features", {{"quickTransfers", s.quick_transfers_}}}}
                                .dump());
  });

  route("GET", "/api/v1/files", [](FakeServer& s, R req, P) {
    std::string path = req.param("path").value_or("/");
    auto it = s.by_path_.find(path);
    if (it == s.by_path_.end() || !s.nodes_.at(it->second).dir) {
      return Reply::error(404, "not_found", "no such folder");
    }
    size_t limit = s.page_size_;
    // The client's limit can lower the page size but not raise it: with pages of 1000,
    // "limit=5000" gives 1000 and "limit=20" gives 20. Zero, negative numbers and text without
    // digits give 1.
    if (auto l = req.param("limit")) limit = std::min<size_t>(limit, std::max(1, std::atoi(l->c_str())));
    size_t offset = 0;
    if (auto p = req.param("page")) {
      if (!p->starts_with("p")) return bad_request("bad page token");
      // The token is "p" and an offset, so "p200" starts at the 201st child. It is a position in
      // the folder as it is now, so items added or removed between two pages shift what the next
      // one holds.
      offset = std::strtoull(p->c_str() + 1, nullptr, 10);
    }
    // Children in path order: they share the folder's path, so their names give that order.
    static const std::map<std::string, std::string> kNone;
    // A folder that has had no children may have no entry, and find leaves it so where operator[]
    // would add one. The shared empty map gives the reference something to bind to.
    auto found = s.children_.find(it->second);
    const auto& children = found == s.children_.end() ? kNone : found->second;
    std::string entries = "[";
    auto child = children.begin();
    // The offset is capped because advancing an iterator beyond the end is undefined; an offset
    // past the last child gives an empty page.
    std::advance(child, std::min(offset, children.size()));
    for (size_t i = offset; child != children.end() && i < offset + limit; ++i, ++child) {
      if (entries.size() > 1) entries += ",";
      entries += s.entry_json(s.nodes_.at(child->second));
    }
    entries += "]";
    std::string body = "{\"dir\":" + s.entry_json(s.nodes_.at(it->second)) + ",\"entries\":" + entries;
    // The key appears just when something is left: 2500 children in pages of 1000 give "p1000",
    // then "p2000", then no next page.
    if (offset + limit < children.size()) body += ",\"nextPage\":\"p" + std::to_string(offset + limit) + "\"";
    return Reply::json(200, body + "}");
  });

  route("GET", "/api/v1/files/stat", [](FakeServer& s, R req, P) {
    auto it = s.by_path_.find(req.param("path").value_or(""));
    if (it == s.by_path_.end()) return Reply::error(404, "not_found", "nothing at that path");
    return item_reply("item", s.entry_json(s.nodes_.at(it->second)));
  });

  route("GET", "/api/v1/items/{}", [](FakeServer& s, R, P p) {
    auto it = s.nodes_.find(p[0]);
    if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
    return item_reply("item", s.entry_json(it->second));
  });

  route("POST", "/api/v1/items/{}/hash", [](FakeServer& s, R, P p) {
    auto it = s.nodes_.find(p[0]);
    if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
    if (it->second.dir) return Reply::error(409, "not_a_file", "folders have no hash");
    // put_file has already worked out the hash, so this answers at once with the same entry as a
    // plain lookup.
    return item_reply("item", s.entry_json(it->second));
  });

  route("POST", "/api/v1/files/mkdir", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body) return bad_request("the body is not a JSON object");
    std::string parent = str(*body, "parentPath");
    std::string name = str(*body, "name");
    auto pit = s.by_path_.find(parent);
    if (pit == s.by_path_.end() || !s.nodes_.at(pit->second).dir) {
      return Reply::error(404, "not_found", "the parent folder does not exist");
    }
    // A slash would let the joined path name something deeper than a direct child of the parent.
    if (name.empty() || name.find('/') != std::string::npos) return bad_request("bad name");
    // add_folder would hand back the existing item without a word, so the clash has to be found
    // here first.
    if (s.by_path_.count(join(parent, name)) != 0)
      return Reply::error(409, "name_taken", "an item of that name exists");
    return item_reply("item", s.entry_json(s.add_folder(join(parent, name))));
  });

  route("POST", "/api/v1/files/rename", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body) return bad_request("the body is not a JSON object");
    auto it = s.nodes_.find(str(*body, "id"));
    if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
    std::string name = str(*body, "name");
    if (name.empty() || name.find('/') != std::string::npos) return bad_request("bad name");
    std::string to = join(parent_of(it->second.path), name);
    // Any refusal by `move` ends up here as 409, including a rename to the present name or of the
    // root.
    if (!s.move(it->second.path, to)) return Reply::error(409, "name_taken", "an item of that name exists");
    return item_reply("item", s.entry_json(s.node_at(to)));
  });

  route("POST", "/api/v1/files/move", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body || !body->contains("ids") || !(*body)["ids"].is_array()) return bad_request("bad body");
    std::string to_parent = str(*body, "toParentPath");
    if (s.by_path_.count(to_parent) == 0)
      return Reply::error(404, "not_found", "the target folder does not exist");
    std::string items = "[";
    // The ids are handled in turn with no way back: when the second of two is unknown the answer
    // is 404, but the first has already moved and its change is in the feed.
    for (const json& id : (*body)["ids"]) {
      if (!id.is_string()) return bad_request("bad id");
      auto it = s.nodes_.find(id.get<std::string>());
      if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
      std::string to = join(to_parent, it->second.name);
      if (!s.move(it->second.path, to)) return Reply::error(409, "name_taken", "an item of that name exists");
      if (items.size() > 1) items += ",";
      items += s.entry_json(s.node_at(to));
    }
    return Reply::json(200, "{\"items\":" + items + "]}");
  });

  route("POST", "/api/v1/files/delete", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body || !body->contains("ids") || !(*body)["ids"].is_array()) return bad_request("bad body");
    for (const json& id : (*body)["ids"]) {
      if (!id.is_string()) return bad_request("bad id");
      auto it = s.nodes_.find(id.get<std::string>());
      // Removing a folder takes its contents along, so an id inside a folder listed earlier in the
      // same request is no longer found and gives 404, with the earlier deletions kept.
      if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
      s.remove(it->second.path);
    }
    return Reply::empty(204);
  });

  route("GET", "/api/v1/changes/latest", [](FakeServer& s, R, P) {
    return Reply::json(200, json{{"cursor", std::to_string(s.seq_)}}.dump());
  });

  route("GET", "/api/v1/changes", [](FakeServer& s, R req, P) {
    std::string text = req.param("cursor").value_or("");
    // strtoull would accept leading spaces and signs and would stop at the first odd character, so
    // the text is checked to be digits alone.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return bad_request("bad cursor");
    uint64_t cursor = std::strtoull(text.c_str(), nullptr, 10);
    // A cursor is the sequence number of the last change seen. One beyond the present end can't
    // have come from this feed, so it gets the same answer as one from before the floor, and the
    // client has to start over.
    if (cursor < s.history_floor_ || cursor > s.seq_) {
      return Reply::error(410, "history_reset", "the change history behind that cursor is gone");
    }
    size_t limit = 1000;
    if (auto l = req.param("limit")) limit = std::max(1, std::atoi(l->c_str()));
    std::string changed = "[";
    json deleted = json::array();
    uint64_t last = cursor;
    size_t taken = 0;
    bool more = false;
    // The feed is in sequence order: start at the first change after the cursor.
    auto from = std::partition_point(s.changes_.begin(), s.changes_.end(),
                                     [&](const Change& c) { return c.seq <= cursor; });
    for (auto c_it = from; c_it != s.changes_.end(); ++c_it) {
      const Change& c = *c_it;
      // Tested before the change is taken, so `more` means that at least one is left: three
      // changes with a limit of 3 give false, four give true.
      if (taken == limit) {
        more = true;
        break;
      }
      ++taken;
      // The cursor passes over changes that add nothing to the answer as well, so the client
      // doesn't get them again.
      last = c.seq;
      if (c.deleted) {
        deleted.push_back(c.id);
      } else if (auto it = s.nodes_.find(c.id); it != s.nodes_.end()) {
        if (changed.size() > 1) changed += ",";
        changed += s.entry_json(it->second);
      }
    }
    return Reply::json(200, "{\"changes\":" + changed + "],\"deleted\":" + deleted.dump() + ",\"cursor\":\"" +
                                std::to_string(last) + "\",\"hasMore\":" + (more ? "true" : "false") + "}");
  });

  route("POST", "/api/v1/uploads", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body) return bad_request("the body is not a JSON object");
    UploadState u;
    u.parent_path = str(*body, "parentPath");
    u.name = str(*body, "name");
    u.size = body->value("size", uint64_t{0});
    u.mtime = body->value("mtime", int64_t{0});
    u.on_conflict = str(*body, "onConflict");
    u.if_match = opt_str(*body, "ifMatch");
    u.sha256 = str(*body, "sha256");
    auto parent = s.by_path_.find(u.parent_path);
    // Only the folder is checked now. A taken name or an outdated "ifMatch" comes up when the
    // session is completed, as the tree may change in between.
    if (parent == s.by_path_.end()) return Reply::error(404, "not_found", "the folder does not exist");
    u.id = "up" + std::to_string(++s.next_id_);
    u.part_size = s.part_size_;
    // The division rounds up: 10 bytes in parts of 4 make (10 + 3) / 4 = 3 parts, and 8 bytes make
    // 2. An empty file would have none, so the count is raised to one empty part.
    u.part_count = std::max<uint64_t>(1, (u.size + u.part_size - 1) / u.part_size);
    s.uploads_[u.id] = u;
    return Reply::json(200, json{{"upload",
                                  {{"id", u.id},
                                   {"partSize", u.part_size},
                                   {"partCount", u.part_count},
                                   {"receivedParts", json::array()}}}}
                                .dump());
  });

  route("GET", "/api/v1/uploads/{}", [](FakeServer& s, R, P p) {
    auto it = s.uploads_.find(p[0]);
    if (it == s.uploads_.end()) return Reply::error(404, "not_found", "no such upload");
    const UploadState& u = it->second;
    json parts = json::array();
    // The parts are keyed by number, so the list is in rising order whatever order they came in; a
    // client that resumes sends the numbers that are not in it.
    for (const auto& [n, bytes] : u.parts) parts.push_back(n);
    return Reply::json(200, json{{"upload",
                                  {{"id", u.id},
                                   {"partSize", u.part_size},
                                   {"partCount", u.part_count},
                                   {"receivedParts", parts}}}}
                                .dump());
  });

  route("PUT", "/api/v1/uploads/{}/parts/{}", [](FakeServer& s, R req, P p) {
    auto it = s.uploads_.find(p[0]);
    if (it == s.uploads_.end()) return Reply::error(404, "not_found", "no such upload");
    UploadState& u = it->second;
    if (p[1].empty() || p[1].find_first_not_of("0123456789") != std::string::npos)
      return bad_request("bad part");
    uint64_t n = std::strtoull(p[1].c_str(), nullptr, 10);
    // Parts count from 0, so a session of 3 parts takes 0, 1 and 2.
    if (n >= u.part_count) return bad_request("no such part");
    // All parts are full but the last, which holds the rest: for 10 bytes in parts of 4, part 0
    // expects min(4, 10 - 0) = 4 and part 2 expects min(4, 10 - 8) = 2. The inner min keeps the
    // unsigned subtraction from going below zero.
    uint64_t expected = std::min(u.part_size, u.size - std::min(u.size, n * u.part_size));
    if (req.body.size() != expected) return bad_request("the part has the wrong length");
    // Sending a part again replaces the earlier one, so a client may repeat it after a lost
    // answer.
    u.parts[n] = s.keep_bodies_ ? req.body : sha256_hex(req.body);
    return Reply::empty(204);
  });

  route("POST", "/api/v1/uploads/{}/complete", [](FakeServer& s, R, P p) {
    auto it = s.uploads_.find(p[0]);
    if (it == s.uploads_.end()) return Reply::error(404, "not_found", "no such upload");
    UploadState u = it->second;
    std::string content;
    for (uint64_t n = 0; n < u.part_count; ++n) {
      auto part = u.parts.find(n);
      if (part == u.parts.end()) {
        // An empty file can be completed without sending its one empty part.
        if (u.size == 0) break;
        return Reply::error(409, "parts_missing", "some parts have not arrived");
      }
      content += part->second;
    }
    // With bodies not kept, the joined text is made of part hashes and this check is where the
    // completion fails.
    if (sha256_hex(content) != u.sha256)
      return Reply::error(422, "hash_mismatch", "the content does not match its hash");
    Reply error;
    std::string id;
    // On failure the session stays with all its parts. A client can then report a conflict that
    // names it, and settle_conflict takes the content from there.
    if (!s.place_file(u.parent_path, u.name, std::move(content), u.mtime, u.on_conflict, u.if_match, error,
                      id)) {
      return error;
    }
    s.uploads_.erase(u.id);
    return item_reply("item", s.entry_json(s.nodes_.at(id)));
  });

  route("DELETE", "/api/v1/uploads/{}", [](FakeServer& s, R, P p) {
    if (s.uploads_.erase(p[0]) == 0) return Reply::error(404, "not_found", "no such upload");
    return Reply::empty(204);
  });

  route("PUT", "/api/v1/uploads/simple", [](FakeServer& s, R req, P) {
    std::string sha = req.param("sha256").value_or("");
    // The body is checked before the tree is touched, so a damaged upload leaves no trace. An
    // absent "sha256" fails here too.
    if (sha256_hex(req.body) != sha)
      return Reply::error(422, "hash_mismatch", "the content does not match its hash");
    // Compared as text, so the size has to be written in plain decimal: "7" matches seven bytes,
    // while "07" or a missing value doesn't.
    if (std::to_string(req.body.size()) != req.param("size").value_or("")) {
      return Reply::error(422, "size_mismatch", "the content does not match its size");
    }
    Reply error;
    std::string id;
    int64_t mtime = std::strtoll(req.param("mtime").value_or("0").c_str(), nullptr, 10);
    if (!s.place_file(req.param("parentPath").value_or(""), req.param("name").value_or(""), req.body, mtime,
                      req.param("onConflict").value_or("fail"), req.param("ifMatch"), error, id)) {
      return error;
    }
    return item_reply("item", s.entry_json(s.nodes_.at(id)));
  });

  route("POST", "/api/v1/uploads/copy", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body) return bad_request("the body is not a JSON object");
    // Found by hash alone, whether or not a file still has that content. A 404 with this code
    // tells the client that it has to send the bytes itself.
    auto content = s.known_content_.find(str(*body, "sha256"));
    if (content == s.known_content_.end()) {
      return Reply::error(404, "content_not_found", "the server does not hold that content");
    }
    Reply error;
    std::string id;
    // The content is passed by value, so the stored copy stays available for further copies.
    if (!s.place_file(str(*body, "parentPath"), str(*body, "name"), content->second,
                      body->value("mtime", int64_t{0}), str(*body, "onConflict"), opt_str(*body, "ifMatch"),
                      error, id)) {
      return error;
    }
    return item_reply("item", s.entry_json(s.nodes_.at(id)));
  });

  route("POST", "/api/v1/uploads/known", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body || !body->contains("hashes") || !(*body)["hashes"].is_array()) return bad_request("bad body");
    json known = json::array();
    for (const json& h : (*body)["hashes"]) {
      // Entries that are not strings are passed over without an error, and the answer keeps the
      // order of the request.
      if (h.is_string() && s.known_content_.count(h.get<std::string>()) != 0) known.push_back(h);
    }
    return Reply::json(200, json{{"known", known}}.dump());
  });

  route("POST", "/api/v1/sync/conflicts", [](FakeServer& s, R req, P) {
    auto body = parse_body(req);
    if (!body) return bad_request("the body is not a JSON object");
    ConflictState c;
    c.item_id = str(*body, "itemId");
    auto it = s.nodes_.find(c.item_id);
    if (it == s.nodes_.end()) return Reply::error(404, "not_found", "no such item");
    // Resolved conflicts stay in the list, so its size plus one gives an unused id.
    c.id = "c" + std::to_string(s.conflicts_.size() + 1);
    c.path = it->second.path;
    // The session isn't looked up here; if it doesn't exist, settle_conflict gives false later.
    c.upload_id = str(*body, "uploadId");
    c.device_id = str(*body, "deviceId");
    c.device_name = str(*body, "deviceName");
    c.base_etag = opt_str(*body, "baseEtag");
    c.remote_etag = opt_str(*body, "remoteEtag");
    s.conflicts_.push_back(c);
    return Reply::json(200, json{{"conflict", conflict_json(c)}}.dump());
  });

  route("GET", "/api/v1/sync/conflicts", [](FakeServer& s, R req, P) {
    // Just the exact value "1" asks for the resolved ones too; an absent parameter compares
    // unequal and lists the open ones.
    bool all = req.param("all") == "1";
    json list = json::array();
    for (const ConflictState& c : s.conflicts_) {
      if (all || !c.resolution) list.push_back(conflict_json(c));
    }
    return Reply::json(200, json{{"conflicts", list}}.dump());
  });

  route("PUT", "/api/v1/sync/devices/{}", [](FakeServer& s, R req, P p) {
    if (!parse_body(req)) return bad_request("the body is not a JSON object");
    // The body is parsed only to check that it is an object, and is kept as the raw text, so a
    // test sees exactly what the device sent. A new report replaces the last one.
    s.device_reports_[p[0]] = req.body;
    return Reply::empty(204);
  });
}

}  // namespace zunt::test
