/*
 * Tests how agent settings move between memory and JSON text: saving to and loading from
 * config.json, parsing text directly, and the words that stand for the enum values. Tests that
 * touch the disk share a fixture giving them a temporary state folder; they write or save a file
 * there, load it, and compare values, exact bytes or error text. Failures and call order are
 * tested by replacing entries in the process-wide table behind base::file_calls(), which has to be
 * put back before other code relies on it. The last tests need no folder and call the settings
 * constructor, the JSON readers and the word lookups directly.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "json/json.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and a copy of the file calls taken before its body can replace them.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = temp_.path(); }
  // Runs even when a failed ASSERT leaves the test body early, so a replaced file call can't leak
  // into the next test.
  void TearDown() override { base::file_calls() = saved_calls_; }

  // Reads in binary mode, so byte comparisons see line endings exactly as stored. A file that
  // can't be opened gives an empty string, the same as an empty file.
  std::string file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream is a temporary: it is closed, and its text written out, by the end of the
  // statement, so a load on the next line sees the whole file. Existing content is replaced.
  void put_config(std::string_view text) { std::ofstream(state_ / "config.json", std::ios::binary) << text; }
  // The names in `dir`, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      out.push_back(base::path_to_utf8(e.path().filename()));
    // Directory iteration has no specified order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  zunt::test_support::TempDir temp_{"zunt-config"};
  fs::path state_;
  // A copy, not a reference: it must keep the original calls while a test changes the table.
  base::FileCalls saved_calls_ = base::file_calls();
};

// Uses values other than the defaults for paused and order, plus quotes, backslashes and non-ASCII
// letters, so a field dropped or wrongly escaped on the way through JSON shows up as a difference.
AgentConfig sample() {
  AgentConfig c;
  c.server_url = "https://zunt.example";
  c.username = "Ann";
  c.device_id = "0123456789abcdef";
  c.device_name = "Ann's \"Desk\" ÄÖ";
  c.pairs = {
      PairConfig{"p1", "/home/ann/Docs", "/Documents", model::Mode::TwoWay, model::FirstSync::Merge, false},
      PairConfig{"p2", "C:\\Users\\ann\\Pics", "/Pictures", model::Mode::Backup, model::FirstSync::ServerWins,
                 true},
  };
  c.paused = true;
  c.order = model::TransferOrder::Smallest;
  return c;
}

TEST_F(ConfigTest, SavedFileLayout) {
  AgentConfig c = sample();
  c.pairs.resize(1);
  ASSERT_TRUE(save_config(c, state_));
  // Compared as whole text, which pins the key order, the two-space indent, non-ASCII letters
  // written as themselves, and the lack of a newline after the last brace.
  EXPECT_EQ(R"({
  "serverUrl": "https://zunt.example",
  "username": "Ann",
  "deviceId": "0123456789abcdef",
  "deviceName": "Ann's \"Desk\" ÄÖ",
  "pairs": [
    {
      "id": "p1",
      "localPath": "/home/ann/Docs",
      "remotePath": "/Documents",
      "mode": "two-way",
      "firstSync": "merge",
      "paused": false
    }
  ],
  "paused": true,
  "order": "smallest"
})",
            file(state_ / "config.json"));
}

TEST_F(ConfigTest, MissingOptionalKeysTakeDefaultsAndAreWrittenBack) {
  // The keys are deliberately out of declared order: in object form they are matched by name, so
  // only the missing ones, such as username and order, take defaults.
  put_config(R"({"deviceName": "D", "serverUrl": "s", "deviceId": "i",
                 "pairs": [{"id": "p", "localPath": "/l", "remotePath": "/r"}]})");
  Result<AgentConfig> c = load_config(state_);
  ASSERT_TRUE(c) << c.error().to_string();
  AgentConfig expected{"s", "", "i", "D", {PairConfig{"p", "/l", "/r"}}, false, model::TransferOrder::Path};
  EXPECT_EQ(expected, *c);

  // This time pairs is missing too. It must come back as an explicit empty list, just as the
  // missing username becomes an empty string.
  put_config(R"({"serverUrl": "s", "deviceId": "i", "deviceName": "D"})");
  ASSERT_TRUE(save_config(load_config(state_).value(), state_));
  EXPECT_EQ(R"({
  "serverUrl": "s",
  "username": "",
  "deviceId": "i",
  "deviceName": "D",
  "pairs": [],
  "paused": false,
  "order": "path"
})",
            file(state_ / "config.json"));
}

TEST_F(ConfigTest, LoadSaveLoadSaveIsByteIdentical) {
  // Unknown keys anywhere are read past and are gone after the first save; escapes survive.
  put_config(
      "{\"serverUrl\":\"https://z\",\"x\":{\"deep\":[1,2,{\"y\":null}]},\"deviceId\":\"i\","
      "\"deviceName\":\"tab\\tnew\\nline \\u0001 \\\\ \\\" é\",\"pairs\":[{\"id\":\"p\",\"extra\":true,"
      "\"localPath\":\"C:\\\\a\\\\b\",\"remotePath\":\"/"
      "r\",\"mode\":{\"backup\":null}}],\"order\":\"newest\"}");
  Result<AgentConfig> first = load_config(state_);
  ASSERT_TRUE(first) << first.error().to_string();
  // The file holds C:\\a\\b with JSON's doubled backslashes; reading halves them to C:\a\b, and
  // the save below has to double them again.
  EXPECT_EQ(fs::path("C:\\a\\b"), first->pairs[0].local_path);
  // The input gave the mode as an object with the word as its key and null as its value, a form
  // accepted besides the plain string.
  EXPECT_EQ(model::Mode::Backup, first->pairs[0].mode);
  EXPECT_EQ("tab\tnew\nline \x01 \\ \" é", first->device_name);

  ASSERT_TRUE(save_config(*first, state_));
  const std::string saved = file(state_ / "config.json");
  EXPECT_EQ(std::string::npos, saved.find("extra"));
  EXPECT_NE(std::string::npos, saved.find(R"("localPath": "C:\\a\\b")"));
  EXPECT_EQ('}', saved.back());

  Result<AgentConfig> second = load_config(state_);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(save_config(*second, state_));
  // The first save may reorder keys and fill in defaults, so it is not compared with the input.
  // From then on the text must be stable: loading and saving again changes no byte.
  EXPECT_EQ(saved, file(state_ / "config.json"));

  ASSERT_TRUE(save_config(sample(), state_));
  EXPECT_EQ(sample(), load_config(state_).value());
}

TEST_F(ConfigTest, ReaderMessagesCarryTheirPosition) {
  struct Case {
    std::string text;
    // Compared in full, position included. Empty marks the case that is checked by the start of
    // its message instead.
    std::string message;
  };
  // Far deeper than any read value may nest: skipping it must neither fail nor exhaust the stack.
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  // Lines and columns count from 1, and the column is that of the last character consumed. In the
  // first case the closing brace that reveals the missing key is character 35; in the `biggest`
  // case the word with its quotes fills columns 65 to 73, so 73 is reported. In the last case the
  // list opens at 11 and the pair at 12; the offending third bracket at 13 is not yet consumed,
  // hence 12.
  const Case kCases[] = {
      {R"({"serverUrl": "s", "deviceId": "i"})", "missing field `deviceName` at line 1 column 35"},
      {"{\"serverUrl\": \"s\",\n \"deviceId\": \"i\", \"deviceName\": \"d\", \"pairs\": [{\"id\": \"p\"}]}",
       "missing field `localPath` at line 2 column 58"},
      {R"({"serverUrl": "s", "serverUrl": "t"})", "duplicate field `serverUrl` at line 1 column 30"},
      {R"({"serverUrl": "s", "deviceId": "i", "deviceName": "d", "paused": false, "paused": true})",
       "duplicate field `paused` at line 1 column 80"},
      {R"({"serverUrl": "s", "deviceId": "i", "deviceName": "d", "pairs": [{"id": "p", "localPath": "/l",)"
       R"( "remotePath": "/r", "mode": "Backup"}]})",
       "unknown variant `Backup`, expected `two-way` or `backup` at line 1 column 132"},
      {R"({"serverUrl": "s", "deviceId": "i", "deviceName": "d", "order": "biggest"})",
       "unknown variant `biggest`, expected one of `path`, `newest`, `smallest` at line 1 column 73"},
      {R"({"serverUrl": 5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"serverUrl": "s", "deviceId": "i", "deviceName": "d", "paused": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 70"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"s\", \"u\"]", "invalid length 2, expected struct AgentConfig with 7 elements at line 1 column 10"},
      {"\"text\"", "invalid type: string \"text\", expected struct AgentConfig at line 1 column 6"},
      {R"({"serverUrl": "s", "deviceId": "i", "deviceName": "d"} x)",
       "trailing characters at line 1 column 56"},
      {"{\"x\": " + too_deep + "}", ""},
      // A pair in array form whose first field is not text; the records nest three levels at most, so
      // the reader's recursion limit can't be reached through them.
      {"{\"pairs\": " + too_deep + "}", "invalid type: sequence, expected a string at line 1 column 12"},
  };
  for (const Case& c : kCases) {
    // Cut to 120 characters because the two deeply nested texts are over 200,000 long and would
    // swamp a failure report.
    SCOPED_TRACE(c.text.substr(0, 120));
    Result<AgentConfig> read = parse_config(c.text);
    if (c.message.empty()) {
      // Only the missing required key is reported: the deep unknown value itself was fine.
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message().starts_with("missing field `serverUrl`")) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(c.message, read.error().message());
  }
}

// In array form a value's position decides its field, and optional fields at the end may be left
// out: here 5 of 7 settings and 4 of 6 pair fields are given. Leaving out a required one fails
// with the number of elements found, so a pair without its third field, the remote path, reports
// length 2.
TEST_F(ConfigTest, ArrayFormInDeclaredOrder) {
  Result<AgentConfig> c = parse_config(R"(["s", "u", "i", "d", [["p", "/l", "/r", "backup"]]])");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ("u", c->username);
  ASSERT_EQ(1u, c->pairs.size());
  EXPECT_EQ((PairConfig{"p", "/l", "/r", model::Mode::Backup}), c->pairs[0]);
  Result<AgentConfig> short_pair = parse_config(R"(["s", "u", "i", "d", [["p", "/l"]]])");
  ASSERT_FALSE(short_pair);
  EXPECT_TRUE(short_pair.error().message().starts_with(
      "invalid length 2, expected struct PairConfig with 6 elements"))
      << short_pair.error().message();
}

TEST_F(ConfigTest, FileErrorsComeBackAsTheyAre) {
  Result<AgentConfig> missing = load_config(state_);
  ASSERT_FALSE(missing);
  ASSERT_NE(nullptr, missing.error().find<IoError>());
  EXPECT_EQ(ENOENT, missing.error().find<IoError>()->code);
  // One link in the chain means the load adds no context of its own around the system error.
  EXPECT_EQ(1u, missing.error().chain().size());

  // The byte 0xff can't occur in UTF-8, so this fails the text check and carries no line or
  // column.
  put_config("{\"serverUrl\": \"\xff\"}");
  Result<AgentConfig> not_text = load_config(state_);
  ASSERT_FALSE(not_text);
  EXPECT_EQ("stream did not contain valid UTF-8", not_text.error().message());

  // A byte order mark is valid UTF-8, so it passes the text check; it is not skipped, and the
  // parser rejects it with a position.
  put_config("\xef\xbb\xbf{\"serverUrl\": \"s\", \"deviceId\": \"i\", \"deviceName\": \"d\"}");
  Result<AgentConfig> bom = load_config(state_);
  ASSERT_FALSE(bom);
  EXPECT_NE(std::string::npos, bom.error().message().find(" at line 1 column ")) << bom.error().message();
}

// The settings name the server and every synced folder: the state folder the save makes and the
// file are their user's alone (the parents keep the usual mode); a folder that exists keeps its own.
TEST_F(ConfigTest, SaveCreatesTheFolderWithItsParents) {
  const fs::path nested = state_ / "a" / "b" / "Zunt Sync";
#ifdef _WIN32
  // The access rules of the folder are base's private folder's (shown there).
  ASSERT_TRUE(save_config(sample(), nested));
  EXPECT_EQ(sample(), load_config(nested).value());
  EXPECT_EQ(std::vector<std::string>{"config.json"}, names(nested));  // no temporary file left
  // Joining an empty name adds a trailing separator, so the path's own file name is empty. The
  // save must still treat it as the same folder.
  ASSERT_TRUE(save_config(sample(), nested / ""));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, names(nested));
#else
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  // Fixes the mask so the expected modes don't depend on who runs the test: parents made with the
  // usual 0777 become 0777 & ~022 = 0755.
  const mode_t old_umask = umask(022);
  ASSERT_TRUE(save_config(sample(), nested));
  EXPECT_EQ(sample(), load_config(nested).value());
  EXPECT_EQ(std::vector<std::string>{"config.json"}, names(nested));  // no temporary file left
  EXPECT_EQ(0755u, mode(state_ / "a" / "b"));
  EXPECT_EQ(0700u, mode(nested));
  EXPECT_EQ(0600u, mode(nested / "config.json"));

  // 0750 differs from the 0700 a new folder gets, so a save that reset the mode of an existing
  // folder would be noticed. The path is also given with a trailing separator.
  fs::permissions(nested, fs::perms(0750));
  ASSERT_TRUE(save_config(sample(), nested / ""));
  umask(old_umask);
  EXPECT_EQ(0750u, mode(nested));
  EXPECT_EQ(0600u, mode(nested / "config.json"));
#endif
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileByteIdentical) {
  ASSERT_TRUE(save_config(sample(), state_));
  const std::string before = file(state_ / "config.json");
  AgentConfig changed = sample();
  changed.device_name = "changed";

  // Checks the folder listing as well as the bytes, since a failed save must also leave no
  // temporary file behind.
  auto expect_unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(before, file(state_ / "config.json"));
    EXPECT_EQ(std::vector<std::string>{"config.json"}, names(state_));
  };

  AgentConfig bad_path = changed;
  bad_path.pairs[0].local_path = fs::path("/home") / zunt::test_support::not_unicode_name();
  Status s = save_config(bad_path, state_);
  ASSERT_FALSE(s);
  EXPECT_EQ("path contains invalid UTF-8 characters", s.error().message());
  expect_unchanged("path not UTF-8");

  // From here on, one file call at a time is made to fail, each at a later stage of the save. The
  // real calls are restored in between so that each failure is tested alone.
  base::file_calls().write = [](base::NativeFile, std::string_view) -> Result<size_t> {
    return std::unexpected(io_error(ENOSPC));
  };
  s = save_config(changed, state_);
  ASSERT_FALSE(s);
  EXPECT_EQ(ENOSPC, s.error().find<IoError>()->code);
  base::file_calls() = saved_calls_;
  expect_unchanged("disk full");

  base::file_calls().flush = [](base::NativeFile, const fs::path&) -> Status {
    return std::unexpected(io_error(EIO));
  };
  EXPECT_FALSE(save_config(changed, state_));
  base::file_calls() = saved_calls_;
  expect_unchanged("flush failed");

  // The latest point of failure: by now the new content is written and flushed under its temporary
  // name, which the save has to remove again.
  base::file_calls().rename = [](const fs::path&, const fs::path&) -> Status {
    return std::unexpected(io_error(EXDEV));
  };
  EXPECT_FALSE(save_config(changed, state_));
  base::file_calls() = saved_calls_;
  expect_unchanged("rename failed");

  // A state folder that is a file can't hold the settings.
  std::ofstream(state_ / "plain") << "x";
  // Comes last because the extra file "plain" would make expect_unchanged's folder listing fail.
  EXPECT_FALSE(save_config(changed, state_ / "plain"));
}

// The calls a save makes, in order, as "fsync <name>" or "rename <from> <to>".
std::vector<std::string> g_calls;

TEST_F(ConfigTest, TemporaryFileIsFlushedBeforeItReplacesTheOldOne) {
  g_calls.clear();
  // Copied before the table is changed. Going through base::file_calls() inside a replacement
  // would call the replacement itself again, without end.
  static const base::FileCalls real = base::file_calls();
  base::file_calls().flush = [](base::NativeFile file, const fs::path& path) {
    g_calls.push_back("fsync " + base::path_to_utf8(path.filename()));
    return real.flush(file, path);
  };
  base::file_calls().rename = [](const fs::path& from, const fs::path& to) {
    g_calls.push_back("rename " + base::path_to_utf8(from.filename()) + " " +
                      base::path_to_utf8(to.filename()));
    return real.rename(from, to);
  };
  ASSERT_TRUE(save_config(sample(), state_));
  // Guards the two index accesses below; further calls after the rename are allowed.
  ASSERT_GE(g_calls.size(), 2u);
  // The temporary file sits beside the settings, under a name of this save's own.
  const std::string temp = g_calls[0].substr(std::string("fsync ").size());
  // "config.json." is 12 characters and ".tmp" is 4, so a length of 32 leaves 16 for the part that
  // sets this save's file apart.
  EXPECT_TRUE(temp.starts_with("config.json.") && temp.ends_with(".tmp") && temp.size() == 32) << temp;
  // The rename must come after the flush and move that same file; otherwise a crash could leave
  // config.json naming content that never reached the disk.
  EXPECT_EQ("rename " + temp + " config.json", g_calls[1]);
}

TEST(NewAgentConfigTest, TrimsEveryTrailingSlashAndMakesANewDeviceId) {
  // Only slashes at the end go; the two after "https:" stay.
  const AgentConfig a = new_agent_config("https://z.example///", "ann", "Desk");
  const AgentConfig b = new_agent_config("https://z.example", "ann", "Desk");
  EXPECT_EQ("https://z.example", a.server_url);
  EXPECT_EQ("https://z.example", b.server_url);
  EXPECT_EQ("ann", a.username);
  EXPECT_EQ("Desk", a.device_name);
  EXPECT_TRUE(a.pairs.empty());
  EXPECT_FALSE(a.paused);
  EXPECT_EQ(model::TransferOrder::Path, a.order);
  EXPECT_EQ(16u, a.device_id.size());
  EXPECT_NE(a.device_id, b.device_id);
}

TEST(EnumWordsTest, EveryValueRoundTripsThroughJson) {
  // These lists are written by hand: a new enum value is covered only once it is added here.
  for (model::Mode m : {model::Mode::TwoWay, model::Mode::Backup}) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    write_mode_field(o, m);
    // If the writer used another key, operator[] would insert null under "mode", and the read
    // below would then fail to give the word back.
    const std::string text = o["mode"].dump();
    json::Reader r(text);
    EXPECT_EQ(m, read_mode(r).value()) << text;
  }
  for (model::FirstSync f :
       {model::FirstSync::Merge, model::FirstSync::ComputerWins, model::FirstSync::ServerWins}) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    write_first_sync_field(o, f);
    const std::string text = o["firstSync"].dump();
    json::Reader r(text);
    EXPECT_EQ(f, read_first_sync(r).value()) << text;
  }
  for (model::TransferOrder t :
       {model::TransferOrder::Path, model::TransferOrder::Newest, model::TransferOrder::Smallest}) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    write_order_field(o, t);
    const std::string text = o["order"].dump();
    json::Reader r(text);
    EXPECT_EQ(t, read_order(r).value()) << text;
  }
}

// Words match by case and in full, so neither "Computer-Wins" nor the prefix "computer" is
// accepted. The object form needs null as its value.
TEST(EnumWordsTest, WordsAreExact) {
  struct Case {
    const char* text;
    const char* message;  // empty: reads as computer-wins
  };
  const Case kCases[] = {
      {R"("computer-wins")", ""},
      {R"({"computer-wins": null})", ""},
      {R"("Computer-Wins")",
       "unknown variant `Computer-Wins`, expected one of `merge`, `computer-wins`, `server-wins`"},
      {R"("computer")",
       "unknown variant `computer`, expected one of `merge`, `computer-wins`, `server-wins`"},
      {R"({"computer-wins": 1})", "invalid type: integer `1`, expected unit"},
      {"7", "invalid type: integer `7`, expected enum FirstSync"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    Result<model::FirstSync> read = read_first_sync(r);
    if (*c.message == '\0') {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(model::FirstSync::ComputerWins, *read);
    } else {
      ASSERT_FALSE(read);
      // Only the start is compared, so whatever follows the expected text, such as a position,
      // doesn't matter here.
      EXPECT_TRUE(read.error().message().starts_with(c.message)) << read.error().message();
    }
  }
  EXPECT_EQ(std::nullopt, mode_from_word("Backup"));
  EXPECT_EQ(model::Mode::Backup, mode_from_word("backup"));
  // Indexes count from 0 in declared order: serverUrl, username, deviceId, deviceName, pairs gives
  // 4. The array form uses the same order, so moving a field would change how such text is read.
  EXPECT_EQ(4u, agent_config_field_index("pairs"));
  EXPECT_EQ(std::nullopt, agent_config_field_index("Pairs"));
}

}  // namespace
}  // namespace zunt::config
