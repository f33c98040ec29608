// The tables of the interface's JSON records, read with the strict reader, and the writers of the
// records the client sends.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/api_envelopes.hpp"
#include "json/json.hpp"

namespace zunt::api {

namespace {

using json::field;
using json::Need;
using json::Record;

// The JSON words for an entry's kind and the enum values they stand for. It comes before kEntry
// because objects in one source file are initialised in the order of their definitions, and
// json::word needs the finished table. A new kind needs a row here to be readable.
const json::Words<EntryKind> kKinds{{{"file", EntryKind::File}, {"dir", EntryKind::Dir}}, ""};

// Ties each JSON key to its C++ member; the two differ where the interface writes "parentId" or
// "type". Row order matters as well: an entry may also arrive as an array, whose values have no
// keys to find them by, so a row moved or inserted before the end changes which member a value
// lands in.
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

// Only id and username must be present: {"id": ..., "username": ...} is a whole user, as avatar
// and accent are defaulted. Both the login response and the current-user envelope read their user
// through this table, so a field made required here is required in both.
const Record<UserInfo> kUserInfo{"UserInfo",
                                 {
                                     field("id", &UserInfo::id),
                                     field("username", &UserInfo::username),
                                     field("avatar", &UserInfo::avatar, Need::defaulted),
                                     field("accent", &UserInfo::accent, Need::defaulted),
                                 }};

// A login may succeed without a token in the body, so callers have to check for one before using
// it. The user inside is read by the rules of kUserInfo, which must stay defined above.
const Record<LoginResponse> kLoginResponse{"LoginResponse",
                                           {
                                               field("user", &LoginResponse::user, json::record(kUserInfo)),
                                               field("token", &LoginResponse::token, Need::optional),
                                           }};

const Record<Features> kFeatures{"Features",
                                 {
                                     field("quickTransfers", &Features::quick_transfers, Need::defaulted),
                                 }};

// Features are defaulted at two levels: a server may leave out the whole "features" object, or
// send it without "quickTransfers". A new feature flag should be defaulted too, or servers that
// send "features" without it could no longer be read.
const Record<ServerInfo> kServerInfo{
    "ServerInfo",
    {
        field("version", &ServerInfo::version),
        field("partSize", &ServerInfo::part_size),
        field("features", &ServerInfo::features, json::record(kFeatures), Need::defaulted),
    }};

// Entry readers shared by the tables below, so that an entry obeys the same rules in a listing, a
// change or an envelope. They must stay after kEntry and before their first user, again because of
// the order of initialisation.
const json::ValueReader<Entry> kEntryValue = json::record(kEntry);
const json::ValueReader<std::vector<Entry>> kEntries = json::list(json::record(kEntry));

// A page holds the folder itself as a full entry beside the entries listed for it. "nextPage" may
// be missing, which is no error.
const Record<ListPage> kListPage{"ListPage",
                                 {
                                     field("dir", &ListPage::dir, kEntryValue),
                                     field("entries", &ListPage::entries, kEntries),
                                     field("nextPage", &ListPage::next_page, Need::optional),
                                 }};

// Changed items come as full entries, while deleted ones have a list of their own. None of the
// four fields is optional, so an answer with nothing new still has to carry both lists, the cursor
// and "hasMore".
const Record<ChangesResponse> kChanges{"ChangesResponse",
                                       {
                                           field("changes", &ChangesResponse::changes, kEntries),
                                           field("deleted", &ChangesResponse::deleted),
                                           field("cursor", &ChangesResponse::cursor),
                                           field("hasMore", &ChangesResponse::has_more),
                                       }};

// "resolution" and "resolvedAt" are optional each for itself: the table does not check that they
// come together, so code that finds one must still test the other.
const Record<SyncConflict> kSyncConflict{"SyncConflict",
                                         {
                                             field("id", &SyncConflict::id),
                                             field("itemId", &SyncConflict::item_id),
                                             field("path", &SyncConflict::path),
                                             field("resolution", &SyncConflict::resolution, Need::optional),
                                             field("resolvedAt", &SyncConflict::resolved_at, Need::optional),
                                         }};

// A shorter form of a conflict, with neither path nor time of resolution; code that needs those
// has to get them from a SyncConflict.
const Record<ConflictEvent> kConflictEvent{
    "ConflictEvent",
    {
        field("id", &ConflictEvent::id),
        field("itemId", &ConflictEvent::item_id),
        field("resolution", &ConflictEvent::resolution, Need::optional),
    }};

// Envelopes unwrap answers that hold their value under one key, here {"item": {...}}. The first
// argument is the record's own name and not a key: the JSON has no "Item" in it.
const Record<ItemEnvelope> kItemEnvelope{"Item", {field("item", &ItemEnvelope::item, kEntryValue)}};
const Record<PlacedItemEnvelope> kPlacedItemEnvelope{"Placed",
                                                     {field("item", &PlacedItemEnvelope::item, kEntryValue)}};
const Record<UploadSessionEnvelope> kUploadSessionEnvelope{
    "U", {field("upload", &UploadSessionEnvelope::upload, json::record(kUploadSession))}};
// Takes the same JSON shape as the two item envelopes above, one entry under "item". Only the C++
// type keeps the three apart, so reading one answer as another of them would not show up as an
// error.
const Record<CompletedUploadEnvelope> kCompletedUploadEnvelope{
    "Done", {field("item", &CompletedUploadEnvelope::item, kEntryValue)}};
const Record<MovedItemsEnvelope> kMovedItemsEnvelope{"Items",
                                                     {field("items", &MovedItemsEnvelope::items, kEntries)}};
const Record<KnownHashesEnvelope> kKnownHashesEnvelope{"Known",
                                                       {field("known", &KnownHashesEnvelope::known)}};
const Record<CurrentUserEnvelope> kCurrentUserEnvelope{
    "Me", {field("user", &CurrentUserEnvelope::user, json::record(kUserInfo))}};
const Record<ConflictListEnvelope> kConflictListEnvelope{
    "L", {field("conflicts", &ConflictListEnvelope::conflicts, json::list(json::record(kSyncConflict)))}};
const Record<LatestCursorEnvelope> kLatestCursorEnvelope{"C",
                                                         {field("cursor", &LatestCursorEnvelope::cursor)}};
// Shares its record name with the table above; the key, "conflict" against "cursor", is what tells
// the two answers apart.
const Record<CreatedConflictEnvelope> kCreatedConflictEnvelope{
    "C", {field("conflict", &CreatedConflictEnvelope::conflict, json::record(kSyncConflict))}};

using ordered = nlohmann::ordered_json;

}  // namespace

// The type appears only in the result, so it can't be deduced: callers write
// read_json<Entry>(text), and that argument picks the table. Each record read from outside this
// file needs such a specialisation beside its table, and a failed read comes back as the Result's
// error.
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
Result<ItemEnvelope> read_json<ItemEnvelope>(std::string_view t) {
  return json::read(t, kItemEnvelope);
}
template <>
Result<PlacedItemEnvelope> read_json<PlacedItemEnvelope>(std::string_view t) {
  return json::read(t, kPlacedItemEnvelope);
}
template <>
Result<UploadSessionEnvelope> read_json<UploadSessionEnvelope>(std::string_view t) {
  return json::read(t, kUploadSessionEnvelope);
}
template <>
Result<CompletedUploadEnvelope> read_json<CompletedUploadEnvelope>(std::string_view t) {
  return json::read(t, kCompletedUploadEnvelope);
}
template <>
Result<MovedItemsEnvelope> read_json<MovedItemsEnvelope>(std::string_view t) {
  return json::read(t, kMovedItemsEnvelope);
}
template <>
Result<KnownHashesEnvelope> read_json<KnownHashesEnvelope>(std::string_view t) {
  return json::read(t, kKnownHashesEnvelope);
}
template <>
Result<CurrentUserEnvelope> read_json<CurrentUserEnvelope>(std::string_view t) {
  return json::read(t, kCurrentUserEnvelope);
}
template <>
Result<ConflictListEnvelope> read_json<ConflictListEnvelope>(std::string_view t) {
  return json::read(t, kConflictListEnvelope);
}
template <>
Result<LatestCursorEnvelope> read_json<LatestCursorEnvelope>(std::string_view t) {
  return json::read(t, kLatestCursorEnvelope);
}
template <>
Result<CreatedConflictEnvelope> read_json<CreatedConflictEnvelope>(std::string_view t) {
  return json::read(t, kCreatedConflictEnvelope);
}

// Keys are written in the order of the assignments, since ordered_json keeps insertion order where
// the plain json type sorts them.
std::string write_json(const UploadMeta& meta) {
  ordered o = ordered::object();
  o["parentPath"] = meta.parent_path;
  o["name"] = meta.name;
  o["size"] = meta.size;
  o["mtime"] = meta.mtime;
  o["onConflict"] = meta.on_conflict;
  // Without a value the key is left out altogether, not sent as null: "sha256" then follows
  // "onConflict" directly.
  if (meta.if_match) o["ifMatch"] = *meta.if_match;
  o["sha256"] = meta.sha256;
  return json::dump_compact(o);
}

std::string write_json(const DeviceReport& report) {
  ordered o = ordered::object();
  o["name"] = report.name;
  o["os"] = report.os;
  o["appVersion"] = report.app_version;
  o["status"] = report.status;
  // Starts as an explicit array so that a report without pairs sends "pairs":[]; a
  // default-constructed value would be written as null.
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
  // Left out when the report has no time of a last sync, so "pairs" is then the last key.
  if (report.last_sync_at) o["lastSyncAt"] = *report.last_sync_at;
  return json::dump_compact(o);
}

}  // namespace zunt::api
