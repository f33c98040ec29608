// The one-key envelopes in which the server wraps several answers, with their readers. Private to
// the API module: operations unwrap them, callers see only what they carry. The record names in
// the reading tables (and so in the readers' messages) are the server's own: "Item", "U", "C", ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"

namespace zunt::api {

// "Item": the item a look-up or a folder creation names.
struct ItemEnvelope {
  Entry item;
};
// "Placed": the item as placed, with the hash of its content.
struct PlacedItemEnvelope {
  Entry item;
};
// "U": an upload session.
struct UploadSessionEnvelope {
  UploadSession upload;
};
// "Done": the item a completed upload made.
struct CompletedUploadEnvelope {
  Entry item;
};
// "Items": the items a move moved.
struct MovedItemsEnvelope {
  std::vector<Entry> items;
};
// "Known": the hashes whose content the server holds.
struct KnownHashesEnvelope {
  std::vector<std::string> known;
};
// "Me": the signed-in user.
struct CurrentUserEnvelope {
  UserInfo user;
};
// "L": the open conflicts.
struct ConflictListEnvelope {
  std::vector<SyncConflict> conflicts;
};
// The two envelopes the server calls "C": the feed's end, and a created conflict.
struct LatestCursorEnvelope {
  std::string cursor;
};
struct CreatedConflictEnvelope {
  SyncConflict conflict;
};

template <>
Result<ItemEnvelope> read_json<ItemEnvelope>(std::string_view text);
template <>
Result<PlacedItemEnvelope> read_json<PlacedItemEnvelope>(std::string_view text);
template <>
Result<UploadSessionEnvelope> read_json<UploadSessionEnvelope>(std::string_view text);
template <>
Result<CompletedUploadEnvelope> read_json<CompletedUploadEnvelope>(std::string_view text);
template <>
Result<MovedItemsEnvelope> read_json<MovedItemsEnvelope>(std::string_view text);
template <>
Result<KnownHashesEnvelope> read_json<KnownHashesEnvelope>(std::string_view text);
template <>
Result<CurrentUserEnvelope> read_json<CurrentUserEnvelope>(std::string_view text);
template <>
Result<ConflictListEnvelope> read_json<ConflictListEnvelope>(std::string_view text);
template <>
Result<LatestCursorEnvelope> read_json<LatestCursorEnvelope>(std::string_view text);
template <>
Result<CreatedConflictEnvelope> read_json<CreatedConflictEnvelope>(std::string_view text);

}  // namespace zunt::api
