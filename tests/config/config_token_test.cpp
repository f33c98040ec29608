#include "config/config_token.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>
#else
#include <sys/stat.h>
#endif

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "support/env.hpp"
#include "support/real_windows.hpp"
#include "support/temp_dir.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

using zunt::test_support::ScopedEnv;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    state_ = root_ / "state";
    fs::create_directories(state_);
#ifndef _WIN32
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        { "XDG_DATA_HOME",
          base::path_to_utf8(root_ / "data") }});
#endif
  }
  void TearDown() override { env_.reset(); }

  std::string file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
#ifndef _WIN32
  static mode_t mode_of(const fs::path& path) { struct stat st { };
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }
#endif

  zunt::test_support::TempDir temp_{"zunt-token"};
  fs::path root_;
  fs::path state_;
  std::optional<ScopedEnv> env_;
};

TEST_F(TokenTest, WrittenTokenIsProtectedAndReadsBackExactly) {
  const std::string token = "dev_4f9c2b7e0a1d";
  ASSERT_TRUE(write_token(state_, token));

  const std::string on_disk = file(token_path(state_));
  EXPECT_EQ(std::string::npos, on_disk.find(token));
  EXPECT_EQ(std::string::npos, on_disk.find("4f9c2b"));
#ifdef _WIN32
  // Exactly the bytes the system's protection made of the token's, nothing of ours around them.
  DATA_BLOB in{static_cast<DWORD>(on_disk.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(on_disk.data()))};
  DATA_BLOB out{};
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(token, std::string(reinterpret_cast<const char*>(out.pbData), out.cbData));
  LocalFree(out.pbData);
#else
  EXPECT_EQ(0600u, mode_of(token_path(state_)));
  EXPECT_EQ(0700u, mode_of(root_ / "data" / "zunt-sync"));
  EXPECT_EQ(0600u, mode_of(root_ / "data" / "zunt-sync" / "token.key"));
#endif
  // The key lives outside the state folder: nothing there but the token itself.
  EXPECT_EQ(std::vector<fs::path>{token_path(state_)},
            std::vector<fs::path>(fs::directory_iterator(state_), fs::directory_iterator()));

  Result<std::string> read = read_token(state_);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(token, *read);

  // A second write reuses the key and makes a different blob (fresh nonce).
  ASSERT_TRUE(write_token(state_, token));
  EXPECT_NE(on_disk, file(token_path(state_)));
  EXPECT_EQ(token, read_token(state_).value());
}

#ifndef _WIN32
TEST_F(TokenTest, RewritingTightensAnOpenTokenFile) {
  put(token_path(state_), "old\n");
  chmod(token_path(state_).c_str(), 0644);
  ASSERT_TRUE(write_token(state_, "new"));
  EXPECT_EQ(0600u, mode_of(token_path(state_)));
  EXPECT_EQ("new", read_token(state_).value());
}
#endif

TEST_F(TokenTest, PlainTextFilesStillRead) {
  struct Case {
    std::string bytes;
    std::string token;
  };
  const Case kCases[] = {
      {"tok\n", "tok"}, {"  tok \r\n", "tok"},
      {"   ", ""},      {"\xe2\x80\x83tok\xc2\xa0", "tok"},  // Unicode spaces at both ends
      {"a b", "a b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    put(token_path(state_), c.bytes);
    Result<std::string> read = read_token(state_);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(c.token, *read);
  }
}

TEST_F(TokenTest, UnreadableTokensAskToSignIn) {
  const std::string kNotSignedIn = "not signed in: run `zunt-sync login` first";
  {
    Result<std::string> missing = read_token(state_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(kNotSignedIn, missing.error().message());
    ASSERT_NE(nullptr, missing.error().find<IoError>());
    EXPECT_EQ(ENOENT, missing.error().find<IoError>()->code);
    EXPECT_EQ(2u, missing.error().chain().size());
  }
  put(token_path(state_), "\xff\xfe garbage \x80");
  Result<std::string> garbage = read_token(state_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ((std::vector<std::string>{kNotSignedIn, "stream did not contain valid UTF-8"}),
            garbage.error().chain());
}

#ifdef _WIN32
TEST_F(TokenTest, ATamperedBlobIsNotAToken) {
  ZUNT_REAL_WINDOWS_ONLY("Wine's data protection does not detect tampering");
  ASSERT_TRUE(write_token(state_, std::string(64, 't')));
  std::string blob = file(token_path(state_));
  blob[blob.size() / 2] ^= 0x01;
  EXPECT_FALSE(unprotect(blob));
  put(token_path(state_), blob);
  EXPECT_FALSE(read_token(state_));
}
#else
TEST_F(TokenTest, BlobOfAnotherKeyIsNotAToken) {
  ASSERT_TRUE(write_token(state_, std::string(64, 't')));
  // Another user's key: the blob no longer decrypts, is read as plain bytes, and those are not text.
  fs::remove(root_ / "data" / "zunt-sync" / "token.key");
  ASSERT_TRUE(protect("x"));  // makes a fresh key
  Result<std::string> read = read_token(state_);
  ASSERT_FALSE(read);
  EXPECT_EQ("stream did not contain valid UTF-8", read.error().source()->message());

  // A tampered blob fails the same way rather than giving altered text.
  ASSERT_TRUE(write_token(state_, std::string(64, 't')));
  std::string blob = file(token_path(state_));
  blob[blob.size() / 2] ^= 0x01;
  EXPECT_FALSE(unprotect(blob));
}

TEST_F(TokenTest, ADamagedKeyIsNeverReplaced) {
  const fs::path key = root_ / "data" / "zunt-sync" / "token.key";
  fs::create_directories(key.parent_path());
  put(key, "short");
  Status written = write_token(state_, "tok");
  ASSERT_FALSE(written);
  EXPECT_NE(std::string::npos, written.error().to_string().find("damaged"));
  EXPECT_EQ("short", file(key));
  EXPECT_FALSE(fs::exists(token_path(state_)));
}
#endif

TEST_F(TokenTest, DeleteIgnoresAMissingFileAndRemoveReportsOtherFailures) {
  ASSERT_TRUE(write_token(state_, "tok"));
  delete_token(state_);
  EXPECT_FALSE(fs::exists(token_path(state_)));
  delete_token(state_);
  delete_token(root_ / "nowhere");

  ASSERT_TRUE(write_token(state_, "tok"));
  EXPECT_TRUE(remove_token(state_));
  EXPECT_FALSE(fs::exists(token_path(state_)));
  EXPECT_TRUE(remove_token(state_));
  EXPECT_TRUE(remove_token(root_ / "nowhere"));
  fs::create_directories(token_path(state_) / "x");
  Status refused = remove_token(state_);
  ASSERT_FALSE(refused);
  EXPECT_NE(nullptr, refused.error().find<IoError>());
}

// Holds two writers at their flush until both have written, so that their saves always overlap.
std::barrier<>* g_both_written = nullptr;

// Two writers save their own value of the same file over and over, each save overlapping the
// other's. Every save must succeed, and the file must always read back whole as one of the two.
TEST_F(TokenTest, OverlappingSavesEachSucceedAndLeaveOneWholeFile) {
  AgentConfig settings[2] = {new_agent_config("https://a.example", "ann", "Desk"),
                             new_agent_config("https://b.example", "bo", std::string(300, 'x'))};
  const std::string tokens[2] = {"short-token", std::string(500, 'T')};
  struct Case {
    const char* name;
    std::function<Status(int writer)> save;
    std::function<int()> holds;  // 0 or 1: whose value the file holds; -1: neither, or unreadable
  };
  const Case kCases[] = {
      {"config.json", [&](int w) { return save_config(settings[w], state_); },
       [&] {
         Result<AgentConfig> c = load_config(state_);
         return !c ? -1 : *c == settings[0] ? 0 : *c == settings[1] ? 1 : -1;
       }},
      {"token", [&](int w) { return write_token(state_, tokens[w]); },
       [&] {
         Result<std::string> t = read_token(state_);
         return !t ? -1 : *t == tokens[0] ? 0 : *t == tokens[1] ? 1 : -1;
       }},
  };
  ASSERT_TRUE(protect("x"));  // the key exists before the writers race, so each save flushes once
  const base::FileCalls saved_calls = base::file_calls();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    fs::create_directories(state_);
    constexpr int kRounds = 40;
    std::barrier<> both_written(2);
    g_both_written = &both_written;
    static const base::FileCalls real = base::file_calls();
    base::file_calls().flush = [](base::NativeFile file, const fs::path& path) {
      g_both_written->arrive_and_wait();
      return real.flush(file, path);
    };
    int failures[2] = {0, 0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) failures[w] += c.save(w) ? 0 : 1;
        // A save that failed before its flush leaves the other writer one flush ahead: it must
        // not wait for ever for a partner that is done.
        both_written.arrive_and_drop();
      });
    }
    for (std::thread& t : writers) t.join();
    base::file_calls() = saved_calls;
    g_both_written = nullptr;

    EXPECT_EQ(0, failures[0]);
    EXPECT_EQ(0, failures[1]);
    EXPECT_NE(-1, c.holds());
    // No temporary file is left behind.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(state_), fs::directory_iterator()));
  }
}

#ifndef _WIN32
TEST(KeyFolderTest, FollowsTheDataHomeRules) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    fs::path folder;
  };
  const Case kCases[] = {
      {"/d", "/h", "/d/zunt-sync"},
      {"relative", "/h", "/h/.local/share/zunt-sync"},  // relative values are ignored
      {"", "/h", "/h/.local/share/zunt-sync"},
      {std::nullopt, "/h", "/h/.local/share/zunt-sync"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    ScopedEnv env({{"XDG_DATA_HOME", c.data_home}, {"HOME", c.home}});
    EXPECT_EQ(c.folder, key_folder());
  }
}
#endif

TEST(IdentifierTest, SixteenHexDigitsOfAVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_device_id();
    ASSERT_EQ(16u, id.size()) << id;
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
    EXPECT_EQ('4', id[12]) << id;
    seen.insert(id);
  }
  EXPECT_EQ(50u, seen.size());
}

TEST(DeviceNameTest, ComputerNameThenHostName) {
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string name;
  };
  const Case kCases[] = {
      {"Desk", "host", "Desk"},
      {" Desk ", std::nullopt, " Desk "},  // surrounding white space is kept
      {std::nullopt, "host", "host"},
      {"   ", "host", "My computer"},                      // a blank COMPUTERNAME is the name taken
      {test_support::not_unicode_text(), "host", "host"},  // not text: as if unset
      {std::nullopt, "\t", "My computer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"COMPUTERNAME", c.computer}, {"HOSTNAME", c.host}});
    EXPECT_EQ(c.name, default_device_name());
  }
  // With neither variable, the host's own name, and never an empty one.
  ScopedEnv env({{"COMPUTERNAME", std::nullopt}, {"HOSTNAME", std::nullopt}});
  EXPECT_FALSE(is_blank(default_device_name()));
}

}  // namespace
}  // namespace zunt::config
