// A full listing of a pair's server folder over a slow network: the built zunt-sync program's first
// `run --once` of a pair whose files are already on both sides (it lists every server folder, then
// hashes and records), against a test server that answers each request after 20 ms, set against a
// plain client in this process that lists the same folders one request at a time (libcurl, one
// handle, keep-alive, following page tokens). The two run turn about, the program each time with a
// new state folder; each pair gives the ratio of wall times, of the program's listing (from its
// first listing request to its last answer, seen by the server) and of its whole run. Prints the
// medians with the load.
//
// ZUNT_BENCH_FOLDERS folders of 20 files (default 500; ZUNT_BENCH_LARGE: 15,000), 3 to 6 deep;
// ZUNT_BENCH_DELAY_MS the server's delay (default 20); ZUNT_BENCH_PAIRS pairs (default 5).
// ZUNT_BENCH_DIR: where the tree goes (default /dev/shm). ZUNT_BENCH_PROGRAM runs another build.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace zunt;
using namespace zunt::bench;

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string escaped(CURL* curl, const std::string& text) {
  char* e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Lists every folder at and under `top` one request at a time; answers the number of requests.
size_t list_one_at_a_time(const std::string& base_url, const std::string& token, const std::string& top) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init");
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::vector<std::string> stack{top};
  size_t requests = 0;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    std::string page;
    do {
      std::string url =
          fmt::format("{}/api/v1/files?space=sync&path={}&limit=1000", base_url, escaped(curl, folder));
      if (!page.empty()) url += "&page=" + escaped(curl, page);
      body.clear();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      const CURLcode code = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (code != CURLE_OK || status != 200) die(fmt::format("listing {}: {} {}", folder, int(code), status));
      ++requests;
      const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
      if (answer.is_discarded()) die("listing " + folder + ": not JSON");
      for (const auto& entry : answer.at("entries")) {
        if (entry.at("type") == "dir") stack.push_back(entry.at("path").get<std::string>());
      }
      page = answer.contains("nextPage") ? answer.at("nextPage").get<std::string>() : std::string();
    } while (!page.empty());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return requests;
}

}  // namespace

int main() {
  (void)test::unset_proxy_environment();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");
  const bool large = std::getenv("ZUNT_BENCH_LARGE") != nullptr;
  const uint64_t folders = env_number("ZUNT_BENCH_FOLDERS", large ? 15'000 : 500);
  const uint64_t delay_ms = env_number("ZUNT_BENCH_DELAY_MS", 20);
  const uint64_t pairs = std::max<uint64_t>(1, env_number("ZUNT_BENCH_PAIRS", 5));
  const fs::path dir = make_bench_dir("listing-bench");
  const fs::path local = dir / "Files";
  {
    test::FakeServer server;
    server.add_user("demo", "demo-password");
    server.set_keep_bodies(false);
    const std::string token = server.issue_token("demo", "Bench PC");
    server.add_folder("/Files");
    const Tree tree =
        make_tree(local, folders * 20, [&](const std::string& rel, bool is_dir, std::string content) {
          if (is_dir) {
            server.add_folder("/Files/" + rel);
          } else {
            server.put_file("/Files/" + rel, std::move(content));
          }
        });
    fmt::print("made {} files in {} folders on both sides\n", tree.files.size(), tree.folders.size());
    Client client(dir);
    client.set_up(server.base_url(), local, "/Files");
    client.save();

    // When the program's listing requests arrive: the span from its first to its last is the
    // listing itself, apart from the rest of a first run (hashing, recording).
    std::atomic<int64_t> first_listing{0}, last_listing{0};
    std::atomic<bool> program_turn{false};
    server.watch([&](test::FakeServer&, const test::RecordedRequest& r) {
      if (!program_turn || r.method != "GET" || r.path != "/api/v1/files") return;
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      int64_t none = 0;
      first_listing.compare_exchange_strong(none, now);
      last_listing = now;
    });
    test::Fault slow;
    slow.stall = std::chrono::milliseconds(delay_ms);
    server.fault("*", "*", slow);
    const double load_before = load_now();
    std::vector<double> ratios, listing_ratios;
    for (uint64_t i = 0; i < pairs; ++i) {
      client.restore();
      server.clear_journal();
      Finished run;
      auto program = [&] {
        first_listing = 0;
        program_turn = true;
        run = client.run_once();
        program_turn = false;
      };
      double plain = 0;
      size_t plain_requests = 0;
      auto lister = [&] {
        const auto start = std::chrono::steady_clock::now();
        plain_requests = list_one_at_a_time(server.base_url(), token, "/Files");
        plain = seconds_since(start);
      };
      if (i % 2 == 0) {
        lister();
        program();
      } else {
        program();
        lister();
      }
      const size_t listings = server.requests("GET", "/api/v1/files").size() - plain_requests;
      fmt::print(
          "pair {}: first run --once {:.2f} s ({} listing requests, {} requests in all), one at a time "
          "{:.2f} s ({} requests)\n",
          i, run.wall, listings, server.journal().size() - plain_requests, plain, plain_requests);
      // The last answer came one delay after its request.
      const std::chrono::steady_clock::duration between(last_listing - first_listing);
      const double span =
          std::chrono::duration<double>(between).count() + static_cast<double>(delay_ms) / 1000.0;
      fmt::print("  the program's listing, from its first request to its last answer: {:.2f} s\n", span);
      ratios.push_back(run.wall / plain);
      listing_ratios.push_back(span / plain);
    }
    const double load_after = load_now();
    fmt::print(
        "full listing of {} folders, {} ms per answer, median of {} pairs, load {:.1f} before and {:.1f} "
        "after:\n",
        tree.folders.size() + 1, delay_ms, pairs, load_before, load_after);
    fmt::print("  the program's listing / listing one at a time: {:.3f} (goal: at most {:.3f})\n",
               median(listing_ratios), 1.0 / 6);
    fmt::print("  the whole first run / listing one at a time: {:.3f}\n", median(ratios));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  return 0;
}
