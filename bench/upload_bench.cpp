// Uploads through the transfer jobs against the in-process test server on loopback, in one run:
//
// - 2,000 files of 4 KiB sent as simple-upload jobs on the transfer pool (32 at a time, as a pair
//   sync runs them, and one at a time), against the same bytes sent as plain PUTs to the same
//   route by a minimal libcurl client (one easy handle, keep-alive, one request at a time). Each
//   side reads and hashes every file as it sends it. Prints the best of three runs and the ratios.
// - A 1 GiB file sent as a session-upload job (4 MiB parts), with the process's peak resident
//   memory reset just before and read just after; the server keeps only each part's hash.
//
// The files are made in a temporary folder (ZUNT_BENCH_DIR, default /var/tmp), removed afterwards.
// ZUNT_BENCH_LARGE_MIB sets the large file's size in MiB (default 1024), to see that the peak is flat.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "bench_support.hpp"
#include "engine/transfer/jobs.hpp"
#include "engine/transfer/pool.hpp"
#include "engine/transfer/upload_session.hpp"
#include "localfs/localfs.hpp"
#include "rt/rt.hpp"
#include "support/fake_server.hpp"

namespace {

using zunt::bench::discard;
using zunt::bench::seconds_since;
using zunt::bench::sha256_hex;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zunt;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 4096;
constexpr int kRuns = 3;

struct SmallFile {
  std::string name;
  std::string hash;
  engine::FileStamp stamp;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Sets the peak resident size back to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<SmallFile> make_small_files(const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937 random(16);
  std::vector<SmallFile> files;
  std::string content(kFileSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (char& c : content) c = static_cast<char>(random());
    SmallFile f{.name = fmt::format("f{:04}", i), .hash = sha256_hex(content), .stamp = {}};
    std::ofstream(dir / f.name, std::ios::binary) << content;
    Result<engine::FileStamp> stamp = engine::read_stamp(dir, f.name);
    if (!stamp) die("stat: " + stamp.error().to_string());
    f.stamp = *stamp;
    files.push_back(std::move(f));
  }
  return files;
}

engine::UploadFields fields_of(const fs::path& dir, const std::string& parent, const std::string& name,
                               const engine::FileStamp& stamp, const std::string& hash) {
  return engine::UploadFields{.local_path = dir / name,
                              .parent_path = parent,
                              .name = name,
                              .size = stamp.size,
                              .mtime = stamp.mtime,
                              .on_conflict = "fail",
                              .content_hash = hash};
}

// Takes one finished job off the pool; fails the program unless it did what `expect` says.
template <class Expected>
asio::awaitable<engine::TransferOutcome> take_one(engine::TransferPool& pool) {
  std::optional<rt::Outcome<engine::JobResult>> finished = co_await pool.jobs.next();
  if (!finished || !*finished) die("a job stopped");
  engine::JobResult& result = **finished;
  engine::forget_transfer(pool, result.index);
  if (!result.outcome) die("a job failed: " + result.outcome.error().to_string());
  if (!std::holds_alternative<Expected>(*result.outcome)) die("a job ended otherwise than expected");
  co_return std::move(*result.outcome);
}

// Every small file as a simple-upload job into `parent`, at most `width` jobs at a time. Each
// job's size and time are checked just before it starts, as the preparation of a transfer does.
asio::awaitable<void> upload_with_jobs(rt::Runtime& runtime, api::ApiClient api, fs::path dir,
                                       std::string parent, const std::vector<SmallFile>& files,
                                       size_t width) {
  engine::TransferPool pool(runtime.worker_executor());
  for (size_t i = 0; i < files.size(); ++i) {
    Result<engine::FileStamp> stamp = engine::read_stamp(dir, files[i].name);
    if (!stamp) die("stat: " + stamp.error().to_string());
    engine::TransferJob job =
        engine::TransferJob::SimpleUpload{fields_of(dir, parent, files[i].name, *stamp, files[i].hash)};
    while (pool.jobs.size() >= width || engine::transfer_must_wait(pool, job, files[i].name)) {
      (void)co_await take_one<engine::TransferOutcome::Uploaded>(pool);
    }
    engine::JobContext context{.api = api, .blocking = &runtime.blocking(), .place = {dir, files[i].name}};
    engine::spawn_transfer(pool, i, std::move(job), std::move(context));
  }
  while (!pool.jobs.empty()) (void)co_await take_one<engine::TransferOutcome::Uploaded>(pool);
}

// The same files as plain PUTs through one libcurl easy handle (kept-alive connection).
void upload_with_curl(const std::string& base_url, const std::string& token, const fs::path& dir,
                      const std::string& parent, const std::vector<SmallFile>& files) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  char* escaped_parent = curl_easy_escape(curl, parent.data(), static_cast<int>(parent.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  std::string content(kFileSize + 1, '\0');
  for (const SmallFile& f : files) {
    const int fd = ::open((dir / f.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + f.name);
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kFileSize)) die("read " + f.name);
    const std::string_view bytes(content.data(), kFileSize);
    const std::string url = fmt::format(
        "{}/api/v1/uploads/simple?parentPath={}&name={}&size={}&mtime={}&onConflict=fail&sha256={}", base_url,
        escaped_parent, f.name, kFileSize, f.stamp.mtime, sha256_hex(bytes));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) die(fmt::format("curl PUT {}: {} {}", f.name, int(code), status));
  }
  curl_free(escaped_parent);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void small_files(rt::Runtime& runtime, test::FakeServer& server, const api::ApiClient& api,
                 const std::string& token, const fs::path& dir) {
  const std::vector<SmallFile> files = make_small_files(dir);
  double best_jobs32 = 1e9, best_jobs1 = 1e9, best_curl = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const std::string j32 = fmt::format("/jobs32_{}", run), j1 = fmt::format("/jobs1_{}", run),
                      c1 = fmt::format("/curl_{}", run);
    server.add_folder(j32);
    server.add_folder(j1);
    server.add_folder(c1);

    Clock::time_point start = Clock::now();
    upload_with_curl(server.base_url(), token, dir, c1, files);
    const double curl_s = seconds_since(start);

    start = Clock::now();
    if (!runtime.block_on(upload_with_jobs(runtime, api, dir, j32, files, engine::kMaxJobs)))
      die("main task");
    const double jobs32_s = seconds_since(start);

    start = Clock::now();
    if (!runtime.block_on(upload_with_jobs(runtime, api, dir, j1, files, 1))) die("main task");
    const double jobs1_s = seconds_since(start);

    for (const std::string& folder : {j32, j1, c1}) {
      if (!server.find(folder + "/f1999")) die("missing upload in " + folder);
    }
    fmt::print("run {}: curl 1 at a time {:.3f} s, jobs 32 at a time {:.3f} s, jobs 1 at a time {:.3f} s\n",
               run, curl_s, jobs32_s, jobs1_s);
    best_curl = std::min(best_curl, curl_s);
    best_jobs32 = std::min(best_jobs32, jobs32_s);
    best_jobs1 = std::min(best_jobs1, jobs1_s);
    server.clear_journal();
  }
  fmt::print("{} files of {} bytes, best of {}:\n", kFiles, kFileSize, kRuns);
  fmt::print("  curl, one at a time:  {:.3f} s ({:.0f} files/s)\n", best_curl, kFiles / best_curl);
  fmt::print("  jobs, 32 at a time:   {:.3f} s ({:.0f} files/s), ratio to curl {:.2f} (goal <= 1.5)\n",
             best_jobs32, kFiles / best_jobs32, best_jobs32 / best_curl);
  fmt::print("  jobs, one at a time:  {:.3f} s ({:.0f} files/s), ratio to curl {:.2f}\n", best_jobs1,
             kFiles / best_jobs1, best_jobs1 / best_curl);
}

asio::awaitable<engine::TransferOutcome> upload_large(rt::Runtime& runtime, api::ApiClient api, fs::path dir,
                                                      engine::TransferJob job) {
  engine::TransferPool pool(runtime.worker_executor());
  engine::JobContext context{.api = api, .blocking = &runtime.blocking(), .place = {dir, "large"}};
  engine::spawn_transfer(pool, 0, std::move(job), std::move(context));
  co_return co_await take_one<engine::TransferOutcome::PartsSent>(pool);
}

void large_file(rt::Runtime& runtime, test::FakeServer& server, const api::ApiClient& api,
                const fs::path& dir) {
  const char* mib = std::getenv("ZUNT_BENCH_LARGE_MIB");
  const uint64_t large_mib = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024;
  const uint64_t large_size = large_mib << 20;
  fs::create_directories(dir);
  {
    // Sparse: reads cost no disk, so the figure is the client's and the server's own work.
    std::ofstream(dir / "large", std::ios::binary).close();
    fs::resize_file(dir / "large", large_size);
  }
  Result<std::string> hash = localfs::hash_file(dir / "large");
  if (!hash) die("hash: " + hash.error().to_string());
  Result<engine::FileStamp> stamp = engine::read_stamp(dir, "large");
  if (!stamp) die("stat: " + stamp.error().to_string());
  server.add_folder("/large");
  server.set_keep_bodies(false);
  server.clear_journal();

  engine::TransferJob::SessionUpload session{fields_of(dir, "/large", "large", *stamp, *hash)};
  session.pair_id = "p";
  session.rel = "large";
  session.interrupt = std::make_shared<std::atomic<bool>>(false);

  reset_peak();
  const long idle_rss = status_kib("VmRSS");
  const long idle_hwm = status_kib("VmHWM");
  const Clock::time_point start = Clock::now();
  if (!runtime.block_on(upload_large(runtime, api, dir, std::move(session)))) die("main task");
  const double took = seconds_since(start);
  const long peak = status_kib("VmHWM");
  const size_t parts = server.requests("PUT", "*").size();
  server.set_keep_bodies(true);

  fmt::print("{} MiB session upload ({} parts sent): {:.2f} s ({:.0f} MiB/s)\n", large_mib, parts, took,
             static_cast<double>(large_mib) / took);
  fmt::print("  resident before: {} KiB (peak reset to {} KiB), peak during: {} KiB\n", idle_rss, idle_hwm,
             peak);
  fmt::print("  peak above idle: {:.1f} MiB (goal < 64 MiB; client and in-process server together)\n",
             (peak - idle_hwm) / 1024.0);
}

}  // namespace

int main() {
  (void)test::unset_proxy_environment();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  const fs::path dir =
      fs::path(base != nullptr ? base : "/var/tmp") / fmt::format("zunt-upload-bench-{}", getpid());
  {
    Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build();
    if (!runtime) die(runtime.error().to_string());
    test::FakeServer server;
    server.add_user("ann", "pw");
    const std::string token = server.issue_token("ann");
    Result<api::ApiClient> api = api::new_client(server.base_url(), token);
    if (!api) die(api.error().to_string());

    // The large file first, while the process is still small.
    large_file(**runtime, server, *api, dir / "large");
    small_files(**runtime, server, *api, token, dir / "small");
    (*runtime)->shutdown();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
