#include "config/config_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "config/config_files.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : old_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zunt-token-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    state_ = root_ / "state";
    fs::create_directories(state_);
    env_.emplace(
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", (root_ / "data").string()}});
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(root_);
  }

  std::string file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }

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
  EXPECT_EQ(0600u, mode_of(token_path(state_)));
  EXPECT_EQ(0700u, mode_of(root_ / "data" / "zunt-sync"));
  EXPECT_EQ(0600u, mode_of(root_ / "data" / "zunt-sync" / "token.key"));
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

TEST_F(TokenTest, RewritingTightensAnOpenTokenFile) {
  put(token_path(state_), "old\n");
  chmod(token_path(state_).c_str(), 0644);
  ASSERT_TRUE(write_token(state_, "new"));
  EXPECT_EQ(0600u, mode_of(token_path(state_)));
  EXPECT_EQ("new", read_token(state_).value());
}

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

TEST_F(TokenTest, DeleteIgnoresAMissingFile) {
  ASSERT_TRUE(write_token(state_, "tok"));
  delete_token(state_);
  EXPECT_FALSE(fs::exists(token_path(state_)));
  delete_token(state_);
  delete_token(root_ / "nowhere");
}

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
      {"   ", "host", "My computer"},  // a blank COMPUTERNAME is the name taken
      {"\xff", "host", "host"},        // not text: as if unset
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
