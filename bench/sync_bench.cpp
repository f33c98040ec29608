// The first sync of a folder of small files to the in-process test server on loopback, as
// `zunt-sync run --once` runs it (`engine::start_engine` and `engine::run_once` in this process:
// connect, scan, hash, plan, upload, record), against the same bytes sent as plain PUTs to the
// simple-upload route by a minimal libcurl client (one easy handle, keep-alive, one request at a
// time, each file read and hashed as it is sent). Each run syncs into a new server folder with a
// new state folder; prints every run, the best of each side and their ratio.
//
// ZUNT_BENCH_FILES (default 10000) files of 4 KiB of random bytes, spread over ZUNT_BENCH_FOLDERS
// subfolders (default 0: all in the pair's root; the PUT side then makes the same folders first).
// ZUNT_BENCH_RUNS runs (default 3). The files are made in a temporary folder (ZUNT_BENCH_DIR,
// default /var/tmp), removed afterwards.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bench_support.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "rt/rt.hpp"
#include "support/fake_server.hpp"

namespace {

using zunt::bench::discard;
using zunt::bench::seconds_since;
using zunt::bench::sha256_hex;

namespace fs = std::filesystem;
using namespace zunt;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 4096;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

int64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat " + path.string());
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct Tree {
  std::vector<std::string> folders;  // rels
  std::vector<std::string> files;    // rels
};

Tree make_tree(const fs::path& root, uint64_t files, uint64_t folders) {
  Tree tree;
  fs::create_directories(root);
  for (uint64_t i = 0; i < folders; ++i) {
    tree.folders.push_back(fmt::format("d{:03}", i));
    fs::create_directories(root / tree.folders.back());
  }
  std::mt19937 random(17);
  std::string content(kFileSize, '\0');
  for (uint64_t i = 0; i < files; ++i) {
    for (char& c : content) c = static_cast<char>(random());
    const std::string name = fmt::format("f{:05}", i);
    tree.files.push_back(folders == 0 ? name : tree.folders[i % folders] + "/" + name);
    std::ofstream(root / tree.files.back(), std::ios::binary) << content;
    // Dated a minute back, so that no pass takes them for files still being written.
    const timespec back{.tv_sec = ::time(nullptr) - 60, .tv_nsec = 0};
    const timespec times[2] = {back, back};
    if (::utimensat(AT_FDCWD, (root / tree.files.back()).c_str(), times, 0) != 0) die("utimensat");
  }
  return tree;
}

// A PUT (or POST) through `curl` that must answer 200.
void perform(CURL* curl, const std::string& url, std::string_view body, const std::string& what) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) die(fmt::format("curl {}: {} {}", what, int(code), status));
}

std::string escaped(CURL* curl, const std::string& text) {
  char* e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// The folders, then every file as a plain PUT to the simple-upload route, one at a time.
void upload_with_curl(const std::string& base_url, const std::string& token, const fs::path& root,
                      const std::string& remote, const Tree& tree) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  for (const std::string& folder : tree.folders) {
    const std::string body =
        fmt::format(R"({{"name":"{}","onConflict":"fail","parentPath":"{}"}})", folder, remote);
    curl_slist* json = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    json = curl_slist_append(json, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
    perform(curl, base_url + "/api/v1/files/mkdir?space=sync", body, "mkdir " + folder);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_slist_free_all(json);
  }
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  std::string content(kFileSize + 1, '\0');
  for (const std::string& rel : tree.files) {
    const fs::path path = root / rel;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + rel);
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kFileSize)) die("read " + rel);
    const std::string_view bytes(content.data(), kFileSize);
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? remote : remote + "/" + rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string url = fmt::format(
        "{}/api/v1/uploads/"
        "simple?space=sync&parentPath={}&name={}&size={}&mtime={}&onConflict=fail&sha256={}",
        base_url, escaped(curl, parent), name, kFileSize, mtime_ms(path), sha256_hex(bytes));
    perform(curl, url, bytes, "PUT " + rel);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// The calling thread's time on a processor and waiting for one, in seconds (the scheduler's own
// counts): shows whether a slow run was starved by a loaded machine.
std::pair<double, double> thread_times() {
  std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", ::gettid()));
  double run_ns = 0, wait_ns = 0;
  in >> run_ns >> wait_ns;
  return {run_ns / 1e9, wait_ns / 1e9};
}

// One first sync of `root` into the server folder `remote`, with a new state folder; the time of
// `run_once` alone.
double first_sync(rt::Runtime& runtime, const std::string& base_url, const std::string& token,
                  const fs::path& root, const std::string& remote, const fs::path& state) {
  config::AgentConfig settings;
  settings.server_url = base_url;
  settings.username = "ann";
  settings.device_id = "bench";
  settings.device_name = "Bench PC";
  settings.pairs = {config::PairConfig{.id = "p", .local_path = root, .remote_path = remote}};
  Result<engine::StartedEngine> started =
      engine::start_engine(runtime, std::move(settings), token, engine::new_engine_options(state));
  if (!started) die("start: " + started.error().to_string());
  const auto [run_before, wait_before] = thread_times();
  const Clock::time_point start = Clock::now();
  const Status done = runtime.block_on(engine::run_once(*started->engine));
  const double took = seconds_since(start);
  const auto [run_after, wait_after] = thread_times();
  if (!done) die("run --once: " + done.error().to_string());
  const engine::Status summary = engine::summarize_status(*started->engine);
  fmt::print("    sync: {} (uploads {}); its main task ran {:.2f} s and waited {:.2f} s for a processor\n",
             summary.detail, summary.uploads, run_after - run_before, wait_after - wait_before);
  return took;
}

void check_server(test::FakeServer& server, const std::string& remote, const Tree& tree) {
  for (const std::string& rel : tree.files) {
    std::optional<test::Node> node = server.find(remote + "/" + rel);
    if (!node || node->content.size() != kFileSize)
      die(fmt::format("{}/{} missing on the server", remote, rel));
  }
}

}  // namespace

int main() {
  log::init_logging();  // ZUNT_SYNC_LOG, as for the program
  (void)test::unset_proxy_environment();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");
  const uint64_t files = env_number("ZUNT_BENCH_FILES", 10'000);
  const uint64_t folders = env_number("ZUNT_BENCH_FOLDERS", 0);
  const uint64_t runs = std::max<uint64_t>(1, env_number("ZUNT_BENCH_RUNS", 3));
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  const fs::path dir =
      fs::path(base != nullptr ? base : "/var/tmp") / fmt::format("zunt-sync-bench-{}", getpid());
  {
    Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build();
    if (!runtime) die(runtime.error().to_string());
    test::FakeServer server;
    server.add_user("ann", "pw");
    const std::string token = server.issue_token("ann", "Bench PC");
    const Tree tree = make_tree(dir / "local", files, folders);

    double best_curl = 1e9, best_sync = 1e9;
    for (uint64_t run = 0; run < runs; ++run) {
      const std::string put_folder = fmt::format("/put_{}", run), sync_folder = fmt::format("/sync_{}", run);
      server.add_folder(put_folder);
      server.add_folder(sync_folder);
      Clock::time_point start = Clock::now();
      upload_with_curl(server.base_url(), token, dir / "local", put_folder, tree);
      const double curl_s = seconds_since(start);
      const double sync_s = first_sync(**runtime, server.base_url(), token, dir / "local", sync_folder,
                                       dir / fmt::format("state_{}", run));
      if (std::getenv("ZUNT_BENCH_JOURNAL") != nullptr) {
        std::map<std::string, int> counts;
        std::set<uint64_t> connections;
        for (const test::RecordedRequest& r : server.journal()) {
          ++counts[r.method + " " + r.path];
          connections.insert(r.connection);
        }
        for (const auto& [what, n] : counts) fmt::print("    {} x {}\n", n, what);
        fmt::print("    connections: {}\n", connections.size());
      }
      check_server(server, put_folder, tree);
      check_server(server, sync_folder, tree);
      server.clear_journal();
      fmt::print("run {}: plain PUTs {:.3f} s, first sync {:.3f} s, ratio {:.2f}\n", run, curl_s, sync_s,
                 sync_s / curl_s);
      best_curl = std::min(best_curl, curl_s);
      best_sync = std::min(best_sync, sync_s);
    }
    fmt::print("{} files of {} bytes in {} folders, best of {}:\n", files, kFileSize, folders, runs);
    fmt::print("  plain PUTs, one at a time:  {:.3f} s ({:.0f} files/s)\n", best_curl, files / best_curl);
    fmt::print(
        "  first sync (run --once):    {:.3f} s ({:.0f} files/s), ratio to PUTs {:.2f} (goal <= 1.5)\n",
        best_sync, files / best_sync, best_sync / best_curl);
    (*runtime)->shutdown();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
