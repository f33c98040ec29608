// The settings file "config.json": its records read through the strict JSON reader, written
// pretty-printed in declaration order, and replaced whole on every save.

#include "config/config.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "json/json.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

// The reader of a path stored as text.
json::ValueReader<fs::path> path_reader() {
  // The text is read into a string of its own first, so `out` changes only when the read succeeds.
  return [](json::Reader& r, fs::path& out) -> Status {
    std::string text;
    if (Status s = r.read_string(text); !s) return s;
    out = base::path_from_utf8(text);
    return {};
  };
}

// Adapts a reader that returns its value to the form a record's field takes, which fills `out` and
// returns a Status. On failure `out` keeps what it had.
template <class E>
json::ValueReader<E> enum_reader(Result<E> (*read)(json::Reader&)) {
  return [read](json::Reader& r, E& out) -> Status {
    Result<E> value = read(r);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  };
}

// The keys of the root object in declaration order, which is also the array form's order.
constexpr std::array<std::string_view, 7> kAgentKeys = {"serverUrl", "username", "deviceId", "deviceName",
                                                        "pairs",     "paused",   "order"};

// Built on the first call and kept until the program ends, so the reference stays good and no
// other static depends on the order of start-up. `write_pair_config` spells the same keys again: a
// field added here must be added there too, or a save would drop it.
const json::Record<PairConfig>& pair_table() {
  static const json::Record<PairConfig> table{
      "PairConfig",
      {
          json::field("id", &PairConfig::id),
          json::field("localPath", &PairConfig::local_path, path_reader()),
          json::field("remotePath", &PairConfig::remote_path),
          json::field("mode", &PairConfig::mode, enum_reader(&read_mode), json::Need::defaulted),
          json::field("firstSync", &PairConfig::first_sync, enum_reader(&read_first_sync),
                      json::Need::defaulted),
          json::field("paused", &PairConfig::paused, json::Need::defaulted),
      }};
  return table;
}

// The keys are taken by position, so a key put in the middle of `kAgentKeys` shifts the indices
// here. `format_config` spells the keys out by itself and must be kept in step as well.
const json::Record<AgentConfig>& agent_table() {
  static const json::Record<AgentConfig> table{
      "AgentConfig",
      {
          json::field(kAgentKeys[0], &AgentConfig::server_url),
          json::field(kAgentKeys[1], &AgentConfig::username, json::Need::defaulted),
          json::field(kAgentKeys[2], &AgentConfig::device_id),
          json::field(kAgentKeys[3], &AgentConfig::device_name),
          json::field(kAgentKeys[4], &AgentConfig::pairs, json::list(json::record(pair_table())),
                      json::Need::defaulted),
          json::field(kAgentKeys[5], &AgentConfig::paused, json::Need::defaulted),
          json::field(kAgentKeys[6], &AgentConfig::order, enum_reader(&read_order), json::Need::defaulted),
      }};
  return table;
}

// The index of the word is cast straight to the enum, so each word list must follow the
// enumerators' values from 0: an index of 2 becomes the enumerator with value 2. A list in another
// order would read without error and give the wrong setting.
template <class E, size_t N>
Result<E> read_enum(json::Reader& r, const std::array<std::string_view, N>& words,
                    std::string_view expecting) {
  const std::vector<std::string_view> list(words.begin(), words.end());
  Result<size_t> index = json::detail::read_word(r, list, expecting);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace

Result<model::Mode> read_mode(json::Reader& reader) {
  return read_enum<model::Mode>(reader, kModeWords, "enum Mode");
}
Result<model::FirstSync> read_first_sync(json::Reader& reader) {
  return read_enum<model::FirstSync>(reader, kFirstSyncWords, "enum FirstSync");
}
Result<model::TransferOrder> read_order(json::Reader& reader) {
  return read_enum<model::TransferOrder>(reader, kOrderWords, "enum TransferOrder");
}

// The position of `key` in `kAgentKeys`: "pairs" gives 4. The match is exact, upper and lower case
// included, and an unknown key gives nothing.
std::optional<size_t> agent_config_field_index(std::string_view key) {
  for (size_t i = 0; i < kAgentKeys.size(); ++i) {
    if (kAgentKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Fills a default AgentConfig through the table, from where `reader` stands. When a field fails,
// the partly filled record is dropped and only the error leaves.
Result<AgentConfig> read_agent_config(json::Reader& reader) {
  AgentConfig config;
  if (Status s = json::record(agent_table())(reader, config); !s)
    return std::unexpected(std::move(s.error()));
  return config;
}

Result<PairConfig> read_pair_config(json::Reader& reader) {
  PairConfig pair;
  if (Status s = json::record(pair_table())(reader, pair); !s) return std::unexpected(std::move(s.error()));
  return pair;
}

// One bad record fails the whole list; the pairs read before it are not returned.
Result<std::vector<PairConfig>> read_pair_list(json::Reader& reader) {
  std::vector<PairConfig> pairs;
  if (Status s = json::list(json::record(pair_table()))(reader, pairs); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return pairs;
}

Result<nlohmann::ordered_json> write_pair_config(const PairConfig& pair) {
  const std::string local = base::path_to_utf8(pair.local_path);
  // A Linux path may hold bytes that are not UTF-8, which JSON text can't carry. Replacing them
  // would make the saved settings name another folder, so the write fails instead.
  if (!json::is_utf8(local)) return fail("path contains invalid UTF-8 characters");
  // An ordered object keeps its keys as they are first assigned, so the order of the lines below
  // is the order in the file.
  json::Value out = json::Value::object();
  out["id"] = pair.id;
  out["localPath"] = local;
  out["remotePath"] = pair.remote_path;
  write_mode_field(out, pair.mode);
  write_first_sync_field(out, pair.first_sync);
  out["paused"] = pair.paused;
  return out;
}

Result<AgentConfig> parse_config(std::string_view text) { return json::read(text, agent_table()); }

// Goes through the fields in the order of `kAgentKeys`. One pair that can't be written fails the
// whole text, so a save never silently leaves a pair out.
Result<std::string> format_config(const AgentConfig& config) {
  json::Value out = json::Value::object();
  out["serverUrl"] = config.server_url;
  out["username"] = config.username;
  out["deviceId"] = config.device_id;
  out["deviceName"] = config.device_name;
  json::Value pairs = json::Value::array();
  for (const PairConfig& pair : config.pairs) {
    Result<json::Value> written = write_pair_config(pair);
    if (!written) return std::unexpected(std::move(written.error()));
    pairs.push_back(std::move(*written));
  }
  out["pairs"] = std::move(pairs);
  out["paused"] = config.paused;
  write_order_field(out, config.order);
  return json::dump_pretty(out);
}

// A failed read, for a missing file too, goes back to the caller as it is; no default settings are
// made up here.
Result<AgentConfig> load_config(const fs::path& state) {
  Result<std::string> text = base::read_file(state / "config.json");
  if (!text) return std::unexpected(std::move(text.error()));
  // Checked over the whole file before parsing, so a bad byte anywhere gives this message rather
  // than an error from the parser.
  if (!json::is_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return parse_config(*text);
}

Status save_config(const AgentConfig& config, const fs::path& state) {
  // The text is made before anything touches the disk, so a record that can't be written leaves
  // no trace at all.
  Result<std::string> text = format_config(config);
  if (!text) return std::unexpected(std::move(text.error()));
  // The settings name the server and every synced folder: for this user alone.
  if (Status made = base::create_private_folder(state); !made) return made;
  // The folder has to be there first, as the file goes into it. The mode is octal: read and write
  // for the owner, nothing for others.
  return base::replace_file(state / "config.json", *text, 0600);
}

// Settings for a device not set up before; nothing is saved here. Every slash at the end of
// `server` goes, so "host//" is kept as "host". The device id is made anew on each call, so the
// result must be saved for the device to keep its id. Fields not set here keep their defaults.
AgentConfig new_agent_config(std::string_view server, std::string username, std::string device_name) {
  while (server.ends_with('/')) server.remove_suffix(1);
  AgentConfig config;
  config.server_url = std::string(server);
  config.username = std::move(username);
  config.device_id = new_device_id();
  config.device_name = std::move(device_name);
  return config;
}

}  // namespace zunt::config
