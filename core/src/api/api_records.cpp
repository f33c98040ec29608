// The tables of the interface's JSON records, read with the strict reader, and the writers of the
// records the client sends.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "json/json.hpp"

namespace zunt::api {

namespace {

using json::field;
using json::Need;
using json::Record;

const json::Words<EntryKind> kKinds{{{"file", EntryKind::File}, {"dir", EntryKind::Dir}}, ""};

const Record<Entry> kEntry{"Entry",
                           {
                               field("id", &Entry::id),
                               field("parentId", &Entry::parent_id, Need::optional),
                               field("name", &Entry::name),
                               field("path", &Entry::path),
                               field("type", &Entry::kind, json::word(kKinds)),
                               field("size", &Entry::size),
                               field("mtime", &Entry::mtime),
                               field("etag", &Entry::etag),
                               // The array form may end before the hash.
                               field("hash", &Entry::hash, Need::defaulted),
                           }};

const Record<UploadSession> kUploadSession{"UploadSession",
                                           {
                                               field("id", &UploadSession::id),
                                               field("partSize", &UploadSession::part_size),
                                               field("partCount", &UploadSession::part_count),
                                               field("receivedParts", &UploadSession::received_parts),
                                           }};

const Record<UserInfo> kUserInfo{"UserInfo",
                                 {
                                     field("id", &UserInfo::id),
                                     field("username", &UserInfo::username),
                                     field("avatar", &UserInfo::avatar, Need::defaulted),
                                     field("accent", &UserInfo::accent, Need::defaulted),
                                 }};

const Record<LoginResponse> kLoginResponse{"LoginResponse",
                                           {
                                               field("user", &LoginResponse::user, json::record(kUserInfo)),
                                               field("token", &LoginResponse::token, Need::optional),
                                           }};

const Record<Features> kFeatures{"Features",
                                 {
                                     field("quickTransfers", &Features::quick_transfers, Need::defaulted),
                                 }};

const Record<ServerInfo> kServerInfo{
    "ServerInfo",
    {
        field("version", &ServerInfo::version),
        field("partSize", &ServerInfo::part_size),
        field("features", &ServerInfo::features, json::record(kFeatures), Need::defaulted),
    }};

const json::ValueReader<Entry> kEntryValue = json::record(kEntry);
const json::ValueReader<std::vector<Entry>> kEntries = json::list(json::record(kEntry));

const Record<ListPage> kListPage{"ListPage",
                                 {
                                     field("dir", &ListPage::dir, kEntryValue),
                                     field("entries", &ListPage::entries, kEntries),
                                     field("nextPage", &ListPage::next_page, Need::optional),
                                 }};

const Record<ChangesResponse> kChanges{"ChangesResponse",
                                       {
                                           field("changes", &ChangesResponse::changes, kEntries),
                                           field("deleted", &ChangesResponse::deleted),
                                           field("cursor", &ChangesResponse::cursor),
                                           field("hasMore", &ChangesResponse::has_more),
                                       }};

const Record<SyncConflict> kSyncConflict{"SyncConflict",
                                         {
                                             field("id", &SyncConflict::id),
                                             field("itemId", &SyncConflict::item_id),
                                             field("path", &SyncConflict::path),
                                             field("resolution", &SyncConflict::resolution, Need::optional),
                                             field("resolvedAt", &SyncConflict::resolved_at, Need::optional),
                                         }};

const Record<ConflictEvent> kConflictEvent{
    "ConflictEvent",
    {
        field("id", &ConflictEvent::id),
        field("itemId", &ConflictEvent::item_id),
        field("resolution", &ConflictEvent::resolution, Need::optional),
    }};

const Record<Item> kItem{"Item", {field("item", &Item::item, kEntryValue)}};
const Record<Placed> kPlaced{"Placed", {field("item", &Placed::item, kEntryValue)}};
const Record<U> kU{"U", {field("upload", &U::upload, json::record(kUploadSession))}};
const Record<Done> kDone{"Done", {field("item", &Done::item, kEntryValue)}};
const Record<Items> kItems{"Items", {field("items", &Items::items, kEntries)}};
const Record<Known> kKnown{"Known", {field("known", &Known::known)}};
const Record<Me> kMe{"Me", {field("user", &Me::user, json::record(kUserInfo))}};
const Record<L> kL{"L", {field("conflicts", &L::conflicts, json::list(json::record(kSyncConflict)))}};
const Record<CursorC> kCursorC{"C", {field("cursor", &CursorC::cursor)}};
const Record<ConflictC> kConflictC{"C",
                                   {field("conflict", &ConflictC::conflict, json::record(kSyncConflict))}};

using ordered = nlohmann::ordered_json;

std::string dump(const ordered& value) {
  try {
    // Invalid UTF-8 is written lossily rather than failing the whole body.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

template <>
Result<Entry> read_json<Entry>(std::string_view t) {
  return json::read(t, kEntry);
}
template <>
Result<UploadSession> read_json<UploadSession>(std::string_view t) {
  return json::read(t, kUploadSession);
}
template <>
Result<UserInfo> read_json<UserInfo>(std::string_view t) {
  return json::read(t, kUserInfo);
}
template <>
Result<LoginResponse> read_json<LoginResponse>(std::string_view t) {
  return json::read(t, kLoginResponse);
}
template <>
Result<Features> read_json<Features>(std::string_view t) {
  return json::read(t, kFeatures);
}
template <>
Result<ServerInfo> read_json<ServerInfo>(std::string_view t) {
  return json::read(t, kServerInfo);
}
template <>
Result<ListPage> read_json<ListPage>(std::string_view t) {
  return json::read(t, kListPage);
}
template <>
Result<ChangesResponse> read_json<ChangesResponse>(std::string_view t) {
  return json::read(t, kChanges);
}
template <>
Result<SyncConflict> read_json<SyncConflict>(std::string_view t) {
  return json::read(t, kSyncConflict);
}
template <>
Result<ConflictEvent> read_json<ConflictEvent>(std::string_view t) {
  return json::read(t, kConflictEvent);
}
template <>
Result<Item> read_json<Item>(std::string_view t) {
  return json::read(t, kItem);
}
template <>
Result<Placed> read_json<Placed>(std::string_view t) {
  return json::read(t, kPlaced);
}
template <>
Result<U> read_json<U>(std::string_view t) {
  return json::read(t, kU);
}
template <>
Result<Done> read_json<Done>(std::string_view t) {
  return json::read(t, kDone);
}
template <>
Result<Items> read_json<Items>(std::string_view t) {
  return json::read(t, kItems);
}
template <>
Result<Known> read_json<Known>(std::string_view t) {
  return json::read(t, kKnown);
}
template <>
Result<Me> read_json<Me>(std::string_view t) {
  return json::read(t, kMe);
}
template <>
Result<L> read_json<L>(std::string_view t) {
  return json::read(t, kL);
}
template <>
Result<CursorC> read_json<CursorC>(std::string_view t) {
  return json::read(t, kCursorC);
}
template <>
Result<ConflictC> read_json<ConflictC>(std::string_view t) {
  return json::read(t, kConflictC);
}

std::string write_json(const UploadMeta& meta) {
  ordered o = ordered::object();
  o["parentPath"] = meta.parent_path;
  o["name"] = meta.name;
  o["size"] = meta.size;
  o["mtime"] = meta.mtime;
  o["onConflict"] = meta.on_conflict;
  if (meta.if_match) o["ifMatch"] = *meta.if_match;
  o["sha256"] = meta.sha256;
  return dump(o);
}

std::string write_json(const DeviceReport& report) {
  ordered o = ordered::object();
  o["name"] = report.name;
  o["os"] = report.os;
  o["appVersion"] = report.app_version;
  o["status"] = report.status;
  ordered pairs = ordered::array();
  for (const DevicePair& p : report.pairs) {
    ordered po = ordered::object();
    po["localPath"] = p.local_path;
    po["remotePath"] = p.remote_path;
    po["mode"] = p.mode;
    po["status"] = p.status;
    pairs.push_back(std::move(po));
  }
  o["pairs"] = std::move(pairs);
  if (report.last_sync_at) o["lastSyncAt"] = *report.last_sync_at;
  return dump(o);
}

}  // namespace zunt::api
