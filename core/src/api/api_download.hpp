// The content download: one server file's content into a partial file on disk, resumed when the
// partial file holds the start of the same version.
//
// Safe to run several downloads at once from any threads, each with its own partial file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"

namespace zunt::api {

// Told the running size of the partial file after each write of the body. Runs on the task that
// awaits the download, between two writes, never after the download has finished; the transfer
// waits meanwhile (its memory stays bounded), so it should return quickly.
using DownloadProgress = std::function<void(uint64_t written)>;

struct DownloadOptions {
  // A limit for the whole request, body included. A stalled body fails sooner, at the client's
  // limit on silence.
  std::chrono::milliseconds total_timeout{std::chrono::hours(24)};
};

// The extended attribute that names the version a partial file was begun for.
inline constexpr const char* kPartEtagAttr = "user.zunt-sync.etag";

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
