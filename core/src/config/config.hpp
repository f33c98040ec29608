// The client's settings: the records of `config.json`, their JSON form, loading and saving, the
// words of the pair modes, first-sync policies and transfer orders, and the values the client makes
// up for itself (device name, identifiers).
//
// Every function is safe to call from any thread; load and save do no locking of their own, so two
// processes saving the same state folder at once leave one of the two whole files.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace zunt::json {
class Reader;
}

namespace zunt::config {

// One folder pair. The fields are written to `config.json` in this order.
struct PairConfig {
  std::string id;
  std::filesystem::path local_path;  // "localPath": the absolute local folder
  std::string remote_path;           // "remotePath": the server folder, starting with "/"
  model::Mode mode = model::Mode::TwoWay;
  model::FirstSync first_sync = model::FirstSync::Merge;
  bool paused = false;  // the pair does not sync while set
  bool operator==(const PairConfig&) const = default;
};

// The root of `config.json`. The fields are written in this order.
struct AgentConfig {
  std::string server_url;  // "serverUrl": without a trailing "/"
  std::string username;    // as the server spelled it at sign-in
  std::string device_id;
  std::string device_name;
  std::vector<PairConfig> pairs;  // in configuration order, the order passes visit them
  bool paused = false;            // the whole engine starts paused
  model::TransferOrder order = model::TransferOrder::Path;
  bool operator==(const AgentConfig&) const = default;
};

// ---- Words of the enumerations ----

// The words in declaration order; the first is the default.
inline constexpr std::array<std::string_view, 2> kModeWords = {"two-way", "backup"};
inline constexpr std::array<std::string_view, 3> kFirstSyncWords = {"merge", "computer-wins", "server-wins"};
inline constexpr std::array<std::string_view, 3> kOrderWords = {"path", "newest", "smallest"};

std::string_view word(model::Mode mode);
std::string_view word(model::FirstSync first_sync);
std::string_view word(model::TransferOrder order);
// The value of an exact word (case-sensitive, no abbreviation); none for any other text.
std::optional<model::Mode> mode_from_word(std::string_view word);
std::optional<model::FirstSync> first_sync_from_word(std::string_view word);
std::optional<model::TransferOrder> order_from_word(std::string_view word);

// Reads the next JSON value as the enumeration: a string holding one of the words, or an object
// whose only key is one of the words with the value null. An unknown word fails with "unknown
// variant `x`, expected ..." and any other value with the reader's invalid-type message, each with
// the position.
[[nodiscard]] Result<model::Mode> read_mode(json::Reader& reader);
[[nodiscard]] Result<model::FirstSync> read_first_sync(json::Reader& reader);
[[nodiscard]] Result<model::TransferOrder> read_order(json::Reader& reader);

// Set the key "mode", "firstSync" or "order" of `object` to the value's word.
void write_mode_field(nlohmann::ordered_json& object, model::Mode mode);
void write_first_sync_field(nlohmann::ordered_json& object, model::FirstSync first_sync);
void write_order_field(nlohmann::ordered_json& object, model::TransferOrder order);

// ---- The JSON layer of the records ----

// Index of a key of the root object among the fields of AgentConfig (declaration order), or none
// for a key to skip.
std::optional<size_t> agent_config_field_index(std::string_view key);
// Read a record (an object, or an array of the field values in declaration order) from `reader`.
[[nodiscard]] Result<AgentConfig> read_agent_config(json::Reader& reader);
[[nodiscard]] Result<PairConfig> read_pair_config(json::Reader& reader);
// Reads the "pairs" array; the first element that fails fails the whole read.
[[nodiscard]] Result<std::vector<PairConfig>> read_pair_list(json::Reader& reader);
// The pair as a JSON object with its keys in declaration order. Fails with "path contains invalid
// UTF-8 characters" when the local folder can't be written as text.
[[nodiscard]] Result<nlohmann::ordered_json> write_pair_config(const PairConfig& pair);

// Parses the whole text of a settings file (nothing but white space may follow the root).
[[nodiscard]] Result<AgentConfig> parse_config(std::string_view text);
// The text of a settings file: pretty-printed with two spaces, keys in declaration order, no line
// break after the final "}".
[[nodiscard]] Result<std::string> format_config(const AgentConfig& config);

// ---- The settings file ----

// Reads "config.json" in `state`. A file error comes back as it is (the "not found" error for a
// missing file, "stream did not contain valid UTF-8" for text that is not UTF-8); a parse error as the
// reader's message with its position. Adds no context of its own.
[[nodiscard]] Result<AgentConfig> load_config(const std::filesystem::path& state);

// Writes `config` to "config.json" in `state`, creating the folder and its parents. The text goes to
// a temporary file of this save's own, is flushed to disk and is then renamed over "config.json":
// on any failure the old file stays as it was, and two saves at once leave one of the two whole
// files.
[[nodiscard]] Status save_config(const AgentConfig& config, const std::filesystem::path& state);

// The settings of a first sign-in: `server` without any trailing "/", a new device id, no pairs.
AgentConfig new_agent_config(std::string_view server, std::string username, std::string device_name);

// ---- The device token ----
// The file "token" in the state folder, kept encrypted for the current user (AES-256-GCM under a
// per-user key kept outside the state folder); a file that does not decrypt is read as plain text.
// Safe to call from several threads and processes: the token file is replaced in one rename.

// The state folder joined with "token".
std::filesystem::path token_path(const std::filesystem::path& state);

// The token without white space at either end (it may be empty). Fails with "not signed in: run
// `zunt-sync login` first" over the cause: the file error, or "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_token(const std::filesystem::path& state);

// Encrypts `token` and writes it as the whole token file, mode 0600, creating the per-user key on
// first use. Returns the file error as it is; the old token file stays when writing fails.
[[nodiscard]] Status write_token(const std::filesystem::path& state, std::string_view token);

// Removes the token file; every error, a missing file included, is ignored.
void delete_token(const std::filesystem::path& state);

// Removes the token file and flushes the folder, so that the removal holds before whatever the
// caller writes next. A missing file (or state folder) is no error; any other failure is returned.
[[nodiscard]] Status remove_token(const std::filesystem::path& state);

// ---- Values the client makes up ----

// COMPUTERNAME, else HOSTNAME, else the host's name; "My computer" when the name taken is blank.
std::string default_device_name();

// The first 16 lower-case hexadecimal digits of a fresh random version-4 UUID. A failure of the
// system's random source ends the program.
std::string new_device_id();

// ---- Text helpers ----

// `text` without Unicode white space at either end. REQUIRES: json::is_utf8(text).
std::string_view trim_unicode_space(std::string_view text);
// Whether `text` holds only Unicode white space. REQUIRES: json::is_utf8(text).
bool is_blank(std::string_view text);

}  // namespace zunt::config
