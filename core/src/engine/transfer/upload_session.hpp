// Uploads through a server session: the file goes up in numbered parts, at most three at a time,
// and the session is completed once every part is on the server. Sessions are stored per pair and
// rel, so a later upload of the same content sends only the parts the server does not hold yet.
//
// Private to the engine module.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/act/outcome.hpp"
#include "engine/detect/scope.hpp"
#include "rt/rt.hpp"

namespace zunt::engine {

namespace asio = boost::asio;
struct PairSync;

// The largest part the client reads into memory; a session cut into larger parts is refused, so
// an upload holds at most three such buffers whatever the file's size.
inline constexpr uint64_t kMaxPartSize = 256ull << 20;

// A local file's size and modification time (ms since 1970, 0 before).
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `rel` of the pair folder `root`, read without passing through a
// symbolic link.
[[nodiscard]] Result<FileStamp> read_stamp(const std::filesystem::path& root, std::string_view rel);

// The parts of the session the server does not hold, ascending.
std::vector<uint64_t> missing_part_numbers(const api::UploadSession& session);

// Refuses a session that can't carry a file of `size` bytes: a part size of 0 or above
// kMaxPartSize, or a part count other than the parts the size needs (one for an empty file).
[[nodiscard]] zunt::Status check_session(const api::UploadSession& session, uint64_t size);

// Called from the part steps with the byte count of each part that reached the server.
using PartProgress = std::function<void(uint64_t)>;

// Sends the session's missing parts of the file at `rel` of `root`, at most three at a time inside
// the calling task, each read only when its step starts (on `blocking`). A step finds `interrupt`
// set before it touches the file and fails with Interrupted. The first failure ends the stream;
// steps still running are abandoned.
asio::awaitable<zunt::Status> upload_parts(api::ApiClient api, asio::thread_pool& blocking,
                                           std::filesystem::path root, std::string rel,
                                           api::UploadSession session, uint64_t size,
                                           std::shared_ptr<std::atomic<bool>> interrupt,
                                           PartProgress progress);

// The session for an upload described by `meta`: the stored one (`stored_id`) when the server
// still knows it and it fits the size, else a new one. None with the problem FolderMissing when
// the server has no parent folder.
using OpenedSession = std::variant<api::UploadSession, outcomes::Problem>;
asio::awaitable<Result<OpenedSession>> open_session(api::ApiClient api, std::optional<std::string> stored_id,
                                                    api::UploadMeta meta);

// Sends the file at `rel` of the pair through a session, resuming the stored one when it was
// started for the same hash and size, and checks that the file kept its size and time meanwhile.
// The session's parts are all on the server when it answers a SentSession; problems are
// FolderMissing and ChangedWhileUploading. `hash` is computed when absent.
using UploadFileResult = std::variant<SentSession, outcomes::Problem>;
asio::awaitable<Result<UploadFileResult>> upload_file(PairSync& sync, std::string rel,
                                                      std::string on_conflict,
                                                      std::optional<std::string> if_match,
                                                      std::optional<std::string> hash);

// Completes a session whose parts are all on the server and records the file. 412 (the server's
// file changed since) reports a conflict with the session; 409 and 422 (refused) cancel the session,
// ask for the server's changes and give the server's message as a problem; 404 (the session is gone)
// drops the stored session and gives the message as a problem; anything else fails and keeps it.
asio::awaitable<ActionOutcome> complete_upload(PairSync& sync, std::string rel, SentSession sent,
                                               int64_t mtime, std::optional<std::string> item_id,
                                               const LocalComparison& comparison);

}  // namespace zunt::engine
