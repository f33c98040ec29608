// login and logout, run as the built program against the fake server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/subcommands_fixture.hpp"
#include "state/state.hpp"
#include "support/links.hpp"
#include "support/real_windows.hpp"

namespace zunt::cli {
namespace {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

constexpr const char* kTwoFactorError =
    "Error: this account uses two-factor sign-in: run it again with --code <the code from your authenticator "
    "app>\n";

using LoginTest = SubcommandTest;

size_t login_requests(const FakeServer& server) {
  return server.requests("POST", "/api/v1/auth/login").size();
}

// Answers every sign-in with this user record and a fresh token, which lands in `issued`.
void answer_login_as(FakeServer& server, std::string user_json, std::string* issued = nullptr) {
  server.route(
      "POST", "/api/v1/auth/login",
      [user_json, issued](FakeServer& s, const RecordedRequest&, const std::vector<std::string>&) {
        std::string token = s.issue_token("Alice");
        if (issued != nullptr) *issued = token;
        return Reply::json(200, R"({"user":)" + user_json + R"(,"token":")" + token + R"("})");
      },
      false);
}

TEST_F(LoginTest, FirstSignInSavesSettingsThenAProtectedTokenThatLogoutRevokes) {
  std::string issued;
  answer_login_as(server_, R"({"id":7,"username":"Alice"})", &issued);

  ProgramRun r = login(server_.base_url());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Signed in as Alice on " + server_.base_url() + "\n", r.out);
  EXPECT_EQ("", r.err);
  ASSERT_EQ(1u, server_.journal().size());  // also orders the read of `issued` after the handler

  const config::AgentConfig saved = settings();
  EXPECT_EQ(server_.base_url(), saved.server_url);
  EXPECT_EQ("Alice", saved.username);
  EXPECT_EQ("Test PC", saved.device_name);  // from COMPUTERNAME
  EXPECT_TRUE(is_generated_id(saved.device_id)) << saved.device_id;
  EXPECT_TRUE(saved.pairs.empty());

  // The token file holds no readable copy of the token, and only its owner may read it.
  const std::optional<std::string> token_file = read(config::token_path(state_));
  ASSERT_TRUE(token_file.has_value());
  EXPECT_EQ(std::string::npos, token_file->find(issued));
#ifndef _WIN32  // POSIX modes; a Windows file takes its access rules from its folder
  struct stat st {};
  ASSERT_EQ(0, stat(config::token_path(state_).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif

  // logout reads the token back, revokes it on the server and leaves the settings alone.
  const std::optional<std::string> config_before = config_text();
  ASSERT_TRUE(server_.token_valid(issued));
  r = run({"logout"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Signed out\n", r.out);
  EXPECT_EQ("", r.err);
  const std::vector<RecordedRequest> logouts = server_.requests("POST", "/api/v1/auth/logout");
  ASSERT_EQ(1u, logouts.size());
  EXPECT_EQ("Bearer " + issued, logouts[0].header("authorization").value_or(""));
  EXPECT_FALSE(server_.token_valid(issued));
  EXPECT_FALSE(token_exists());
  EXPECT_EQ(config_before, config_text());
}

TEST_F(LoginTest, SecondSignInKeepsDeviceIdPairsAndSettingsAndTakesTheServersSpelling) {
  config::AgentConfig before = signed_in({config::PairConfig{.id = "p1",
                                                             .local_path = work_ / "docs",
                                                             .remote_path = "/Docs",
                                                             .mode = model::Mode::Backup,
                                                             .paused = true}});
  before.paused = true;
  before.order = model::TransferOrder::Newest;
  before.server_url = "http://old.invalid";
  ASSERT_TRUE(config::save_config(before, state_).has_value());
  // The server matches user names without regard to case and answers with its own spelling.
  answer_login_as(server_, R"({"id":7,"username":"Alice"})");

  const ProgramRun r = login(server_.base_url() + "///", "aLiCe", {"--device-name", "Laptop"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Signed in as Alice on " + server_.base_url() + "\n", r.out);

  config::AgentConfig expected = before;
  expected.server_url = server_.base_url();
  expected.username = "Alice";
  expected.device_name = "Laptop";
  EXPECT_EQ(expected, settings());
  EXPECT_TRUE(token_exists());
}

TEST_F(LoginTest, TwoFactorAnswerWritesNothingAndTheCodeThenSignsIn) {
  server_.add_user("Bob", kPassword, "123456");

  ProgramRun r = login(server_.base_url(), "Bob");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(kTwoFactorError, r.err);
  EXPECT_FALSE(fs::exists(state_));

  // The code goes out without white space at either end, Unicode spaces included.
  for (const char* typed : {" 123456 ", "\u3000123456\u00a0", "\t123456\u2003\n"}) {
    SCOPED_TRACE(typed);
    server_.clear_journal();
    r = login(server_.base_url(), "Bob", {"--code", typed});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Signed in as Bob on " + server_.base_url() + "\n", r.out);
    const std::vector<RecordedRequest> logins = server_.requests("POST", "/api/v1/auth/login");
    ASSERT_EQ(1u, logins.size());
    EXPECT_NE(std::string::npos, logins[0].body.find(R"("code":"123456")")) << logins[0].body;
    EXPECT_EQ("Bob", settings().username);
    EXPECT_TRUE(token_exists());
  }
}

// Texts from the server reach the terminal with their control characters escaped, as in the log;
// the settings keep them as the server sent them.
TEST_F(LoginTest, ServerTextsAreEscapedOnTheTerminal) {
  answer_login_as(server_, R"({"id":7,"username":"Al\u001b]0;owned\u0007ice\nSigned in as root"})");
  ProgramRun r = login(server_.base_url());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Signed in as Al\\u{1b}]0;owned\\u{7}ice\\nSigned in as root on " + server_.base_url() + "\n",
            r.out);
  EXPECT_EQ("Al\x1b]0;owned\x07ice\nSigned in as root", settings().username);

  {
    Result<state::StateDb> db = state::open_state_db(state_ / "state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(state::put_problem(*db, "p1", "a\rb",
                                   "refused: \xc2\x9b"
                                   "2J\x1b[31mred",
                                   1)
                    .has_value());
  }
  r = run({"status"});
  ASSERT_EQ(0, r.status) << r.err;
  const config::AgentConfig saved = settings();
  EXPECT_EQ("Test PC on " + server_.base_url() + " as Al\\u{1b}]0;owned\\u{7}ice\\nSigned in as root (" +
                saved.device_id +
                ")\n"
                "  can't sync: [p1] a\\rb: refused: \\u{9b}2J\\u{1b}[31mred\n",
            r.out);
}

// Every way a sign-in can fail: the error on standard error, nothing on standard output, no token,
// and config.json exactly as it was (missing, or the same bytes).
TEST_F(LoginTest, FailuresWriteNoTokenAndLeaveTheSettingsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<std::string(LoginTest&)> setup;  // returns the server address to sign in to
    std::string user;
    std::string error;  // standard error, or its beginning when `prefix`
    bool prefix = false;
    size_t login_requests = 1;  // sign-in requests that reached the server
    bool link = false;          // sets up a link, which Wine can't make: real Windows only
  };
  const std::string url = server_.base_url();
  const std::vector<Case> kCases = {
      {"wrong password", [&](LoginTest&) { return url; }, "Mallory", "Error: wrong user name or password\n"},
      {"two-factor",
       [&](LoginTest& t) {
         t.server_.add_user("Bob", kPassword, "1");
         return url;
       },
       "Bob", kTwoFactorError},
      {"unreachable server", [](LoginTest&) { return unreachable_url(); }, "Alice",
       "Error: can't reach the server: ", true, 0},
      {"broken config.json",
       [&](LoginTest& t) {
         write(t.state_ / "config.json", R"({"serverUrl": "http://x", "pairs": [)");
         return url;
       },
       "Alice",
       "Error: can't read the settings in " + path_text(state_ / "config.json") +
           ": fix or move the file, then sign in again\n\nCaused by:\n    ",
       true, 0},
      {"config.json without device id",
       [&](LoginTest& t) {
         write(t.state_ / "config.json", R"({"serverUrl": "http://x", "deviceName": "D", "pairs": []})");
         return url;
       },
       "Alice", "Error: can't read the settings in ", true, 0},
      {"settings can't be saved",
       [&](LoginTest& t) {
         // A state folder that is a link to nowhere: nothing to read, and it can't be created.
         test_support::create_link(t.root_ / "nowhere" / "state", t.state_);
         return url;
       },
       "Alice", "Error: ", true, 1, true},
      {"server's message with control characters",
       [&](LoginTest& t) {
         t.server_.fault(
             "POST", "/api/v1/auth/login",
             test::Fault{.status = 403,
                         .body = R"({"error":{"code":"no","message":"go\u001b]0;t\u0007 away\nnow"}})"});
         return url;
       },
       "Alice", "Error: go\\u{1b}]0;t\\u{7} away\\nnow\n"},
      {"answer without token",
       [&](LoginTest& t) {
         t.server_.route(
             "POST", "/api/v1/auth/login",
             [](FakeServer&, const RecordedRequest&, const std::vector<std::string>&) {
               return Reply::json(200, R"({"user":{"id":1,"username":"Alice"}})");
             },
             false);
         return url;
       },
       "Alice", "Error: the server didn't return a device token\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.link && test_support::under_wine()) continue;
    fs::remove_all(state_);
    server_.clear_journal();
    server_.clear_faults();
    const std::string server = c.setup(*this);
    const std::optional<std::string> before = config_text();

    const ProgramRun r = login(server, c.user);
    expect_refused(r, c.error, c.prefix);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(kPassword));
    EXPECT_EQ(c.login_requests, login_requests(server_));
    EXPECT_FALSE(token_exists());
    EXPECT_EQ(before, config_text());
  }
}

// The token key's folder (XDG_DATA_HOME) is Linux's alone: Windows protects the token with the
// user's own key, kept by the system.
constexpr const char* kNoTokenKeyFolder = "Windows keeps no token key in a folder that a test could block";

TEST_F(LoginTest, TokenThatCannotBeWrittenLeavesTheSavedSettings) {
#ifdef _WIN32
  GTEST_SKIP() << kNoTokenKeyFolder;
#endif
  // The token key can't be made under a data folder whose parent is a file.
  write(work_ / "blocker", "");
  const ProgramRun r =
      run({"login", "--server", server_.base_url(), "--username", "Alice", "--password", kPassword},
          {"XDG_DATA_HOME=" + path_text(work_ / "blocker" / "data")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ("Alice", settings().username);  // saved before the token
  EXPECT_FALSE(token_exists());
}

// A sign-in whose token can't be written, over a token file left by an earlier sign-in. A token
// belongs to the server that issued it: when the address changes it is gone before the new
// address is saved, so a later logout can't send it to the new server.
TEST_F(LoginTest, ATokenNeverStaysBesideAnotherServersAddress) {
#ifdef _WIN32
  GTEST_SKIP() << kNoTokenKeyFolder;
#endif
  struct Case {
    const char* name;
    std::optional<std::string> saved_url;  // the address saved before; none: no config.json
    bool token_is_folder = false;          // the old token can't be removed
    int status;                            // of the sign-in
    bool token_left;
    size_t logouts_here;  // logout requests that then reach this server
  };
  const std::string here = server_.base_url();
  const std::string elsewhere = unreachable_url();
  const Case kCases[] = {
      {"another server", elsewhere, false, 1, false, 0},
      {"no settings yet", std::nullopt, false, 1, false, 0},
      {"the same server", here, false, 1, true, 1},
      {"old token can't be removed", elsewhere, true, 1, true, 0},
  };
  write(work_ / "blocker", "");  // a data folder below a file: the token can't be protected
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    server_.clear_journal();
    if (c.saved_url) {
      config::AgentConfig before = signed_in();
      before.server_url = *c.saved_url;
      ASSERT_TRUE(config::save_config(before, state_).has_value());
    }
    if (c.token_is_folder) {
      write(config::token_path(state_) / "x", "");
    } else {
      write(config::token_path(state_), server_.issue_token("Alice"));
    }

    ProgramRun r = run({"login", "--server", here, "--username", "Alice", "--password", kPassword},
                       {"XDG_DATA_HOME=" + path_text(work_ / "blocker" / "data")});
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.token_left, fs::exists(config::token_path(state_)));
    if (c.token_is_folder) {
      EXPECT_TRUE(r.err.starts_with("Error: can't remove the token of the server signed in to before"))
          << r.err;
      EXPECT_EQ(*c.saved_url, settings().server_url);  // nothing saved
    } else {
      EXPECT_EQ(here, settings().server_url);
    }

    r = run({"logout"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.logouts_here, server_.requests("POST", "/api/v1/auth/logout").size());
  }
}

TEST_F(LoginTest, PasswordFromTheEnvironmentIsNeverPrintedOrLogged) {
  const ProgramRun r = run({"login", "--server", server_.base_url(), "--username", "Alice"},
                           {std::string("ZUNT_PASSWORD=") + kPassword, "ZUNT_SYNC_LOG=trace"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Signed in as Alice on " + server_.base_url() + "\n", r.out);
  EXPECT_EQ(std::string::npos, r.err.find(kPassword)) << r.err;
  EXPECT_NE(std::string::npos, server_.requests("POST", "/api/v1/auth/login").at(0).body.find(kPassword));
}

using LogoutTest = SubcommandTest;

// logout always deletes the token file and prints "Signed out"; it warns when a token was there but
// the server could not be told.
TEST_F(LogoutTest, DeletesTheTokenAndWarnsWhenTheServerWasNotTold) {
  struct Case {
    const char* name;
    std::function<void(LogoutTest&)> setup;
    size_t logout_requests;
    std::string warning;  // a text the warning holds; empty: no warning at all
  };
  const std::string kWarning =
      "Warning: signed out on this computer, but the server was not told, so the device "
      "token may still be valid there: ";
  auto token_file = [](LogoutTest& t) {
    write(config::token_path(t.state_), t.server_.issue_token("Alice") + "\n");
  };
  const std::vector<Case> kCases = {
      {"no token", [](LogoutTest& t) { t.signed_in(); }, 0, ""},
      {"empty token",
       [](LogoutTest& t) {
         t.signed_in();
         write(config::token_path(t.state_), " \n");
       },
       0, ""},
      {"unreachable server",
       [&](LogoutTest& t) {
         config::AgentConfig c = t.signed_in();
         c.server_url = unreachable_url();
         ASSERT_TRUE(config::save_config(c, t.state_).has_value());
         token_file(t);
       },
       0, kWarning + "can't reach the server: "},
      {"server error",
       [&](LogoutTest& t) {
         t.signed_in();
         token_file(t);
         t.server_.fault(
             "POST", "/api/v1/auth/logout",
             test::Fault{.status = 503, .body = R"({"error":{"code":"down","message":"try\u001blater"}})"});
       },
       1, kWarning + "try\\u{1b}later"},
      {"token refused already",
       [](LogoutTest& t) {
         t.signed_in();
         write(config::token_path(t.state_), "revoked-token");
       },
       1, ""},
      {"token but no settings", token_file, 0, kWarning + "the settings can't be read: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    server_.clear_journal();
    server_.clear_faults();
    c.setup(*this);
    const std::optional<std::string> before = config_text();

    const ProgramRun r = run({"logout"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Signed out\n", r.out);
    if (c.warning.empty()) {
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(kWarning)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.warning)) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
    EXPECT_EQ(c.logout_requests, server_.requests("POST", "/api/v1/auth/logout").size());
    EXPECT_EQ(c.logout_requests, server_.journal().size());  // nothing else was asked
    EXPECT_FALSE(token_exists());
    EXPECT_EQ(before, config_text());
  }
}

}  // namespace
}  // namespace zunt::cli
