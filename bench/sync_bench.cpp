// The first sync of a folder of small files, as a user runs it: the built zunt-sync program's
// `run --once` (connect, scan, hash, plan, upload, record) against the in-process test server on
// loopback, set against the same bytes sent as plain PUTs to the simple-upload route by a minimal
// libcurl client in this process (one easy handle, keep-alive, one request at a time, each file
// read and hashed as it is sent). The two run turn about, each into a new server folder, the
// program each time with a new state folder; each pair gives the ratio of wall times. Prints the
// medians, the program's processor time per file and its peak memory (per file, and above the
// peak of `status`, the program's floor), with the load.
//
// ZUNT_BENCH_FILES: the counts of files of 4 KiB of random bytes, separated by commas (default
// 10000; ZUNT_BENCH_LARGE: 10000,50000), spread over ZUNT_BENCH_FOLDERS subfolders (default 0: all
// in the pair's root; the PUT side then makes the same folders first). ZUNT_BENCH_PAIRS pairs
// (default 5). The files are made in a temporary folder (ZUNT_BENCH_DIR, default /dev/shm),
// removed afterwards. ZUNT_BENCH_PROGRAM runs another build of zunt-sync.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace zunt;
using namespace zunt::bench;

constexpr size_t kFileSize = 4096;

int64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat " + path.string());
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct Files {
  std::vector<std::string> folders;  // rels
  std::vector<std::string> files;    // rels
};

Files make_files(const fs::path& root, uint64_t files, uint64_t folders) {
  Files tree;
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
                      const std::string& remote, const Files& tree) {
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

double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void check_server(test::FakeServer& server, const std::string& remote, const Files& tree) {
  for (const std::string& rel : tree.files) {
    std::optional<test::Node> node = server.find(remote + "/" + rel);
    if (!node || node->size() != kFileSize) die(fmt::format("{}/{} missing on the server", remote, rel));
  }
}

std::vector<uint64_t> counts(bool large) {
  const char* text = std::getenv("ZUNT_BENCH_FILES");
  std::string list = text != nullptr && *text != '\0' ? text : large ? "10000,50000" : "10000";
  std::vector<uint64_t> out;
  for (size_t pos = 0; pos < list.size();) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    if (comma > pos) out.push_back(std::strtoull(list.substr(pos, comma - pos).c_str(), nullptr, 10));
    pos = comma + 1;
  }
  return out;
}

void measure(test::FakeServer& server, const std::string& token, const fs::path& dir, uint64_t files,
             uint64_t folders, uint64_t pairs) {
  const fs::path local = dir / fmt::format("local{}", files);
  const Files tree = make_files(local, files, folders);
  Finished floor;
  const double load_before = load_now();
  std::vector<double> ratios, cpu_per_file, peaks, put_cpu;
  for (uint64_t i = 0; i < pairs; ++i) {
    const std::string put_folder = fmt::format("/put_{}_{}", files, i);
    const std::string sync_folder = fmt::format("/sync_{}_{}", files, i);
    server.add_folder(put_folder);
    server.add_folder(sync_folder);
    const Client client(dir / fmt::format("client_{}_{}", files, i));
    client.set_up(server.base_url(), local, sync_folder);
    if (i == 0) floor = client.must_run({"status"});
    double put_wall = 0, put_processor = 0;
    Finished run;
    auto puts = [&] {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu();
      upload_with_curl(server.base_url(), token, local, put_folder, tree);
      put_processor = thread_cpu() - cpu_start;
      put_wall = seconds_since(start);
    };
    if (i % 2 == 0) {
      puts();
      run = client.run_once();
    } else {
      run = client.run_once();
      puts();
    }
    check_server(server, put_folder, tree);
    check_server(server, sync_folder, tree);
    // The next pair starts from an empty server, so that memory stays flat.
    server.remove(put_folder);
    server.remove(sync_folder);
    server.clear_journal();
    fs::remove_all(client.dir());
    fmt::print(
        "pair {}: first sync {:.3f} s (processor {:.3f} s, peak {} KiB), plain PUTs {:.3f} s (processor "
        "{:.3f} s)\n",
        i, run.wall, run.cpu, run.peak_kib, put_wall, put_processor);
    ratios.push_back(run.wall / put_wall);
    cpu_per_file.push_back(run.cpu * 1000.0 / static_cast<double>(files));
    put_cpu.push_back(put_processor * 1000.0 / static_cast<double>(files));
    peaks.push_back(static_cast<double>(run.peak_kib));
  }
  const double load_after = load_now();
  const double peak = median(peaks);
  fmt::print(
      "first sync of {} files of {} bytes in {} folders, median of {} pairs, load {:.1f} before and {:.1f} "
      "after:\n",
      files, kFileSize, folders, pairs, load_before, load_after);
  fmt::print("  processor per file: {:.3f} ms (goal: at most 0.3); the plain PUTs: {:.3f} ms\n",
             median(cpu_per_file), median(put_cpu));
  fmt::print("  wall time / plain PUTs: {:.2f} (goal: at most 1.2)\n", median(ratios));
  fmt::print("  peak {:.0f} KiB, `status` alone {} KiB: {:.0f} bytes per file above it\n", peak,
             floor.peak_kib,
             (peak - static_cast<double>(floor.peak_kib)) * 1024.0 / static_cast<double>(files));
  fs::remove_all(local);
}

}  // namespace

int main() {
  (void)test::unset_proxy_environment();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");
  const bool large = std::getenv("ZUNT_BENCH_LARGE") != nullptr;
  const uint64_t folders = env_number("ZUNT_BENCH_FOLDERS", 0);
  const uint64_t pairs = std::max<uint64_t>(1, env_number("ZUNT_BENCH_PAIRS", 5));
  const fs::path dir = make_bench_dir("sync-bench");
  {
    test::FakeServer server;
    server.add_user("demo", "demo-password");
    server.set_keep_bodies(false);
    const std::string token = server.issue_token("demo", "Bench PC");
    for (uint64_t files : counts(large)) measure(server, token, dir, files, folders, pairs);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
