// The first `run --once` of a pair whose files are already on both sides with the same content, as
// after a reinstall: the built zunt-sync program, with a new state folder each time, against the
// in-process test server on loopback. Nothing is transferred; every file is hashed once and every
// item recorded. Set against a scan of the tree by `find -printf '%s %T@\n'` plus hashing every
// byte once at this machine's SHA-256 rate on one core (measured here), the two run turn about
// and each pair gives a ratio of wall times; a read and hash of every file in this process, one
// at a time, is shown beside it. Prints the medians, the program's peak memory per file (and above
// the peak of `status`, the program's floor), and the load.
//
// ZUNT_BENCH_FILES (default 20,000; ZUNT_BENCH_LARGE: 1,000,000) files, ZUNT_BENCH_PAIRS pairs
// (default 5). ZUNT_BENCH_DIR: where the tree goes (default /dev/shm).
// ZUNT_BENCH_PROGRAM runs another build of zunt-sync instead of the one built with this benchmark.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace zunt;
using namespace zunt::bench;

// Bytes per second of SHA-256 on one core over a large buffer.
double sha256_rate() {
  std::string buffer(64 << 20, 'x');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    best = std::max(best, static_cast<double>(buffer.size()) / seconds_since(start));
  }
  return best;
}

// Reads and hashes every file of the tree once, one at a time; the seconds it took.
double read_and_hash(const fs::path& root, const Tree& tree) {
  const auto start = std::chrono::steady_clock::now();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<char> buffer(1 << 16);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (const std::string& rel : tree.files) {
    const int fd = ::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("opening " + rel);
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) die("reading " + rel);
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    }
    EVP_DigestFinal_ex(ctx, digest, &length);
    ::close(fd);
  }
  EVP_MD_CTX_free(ctx);
  return seconds_since(start);
}

}  // namespace

int main() {
  const bool large = std::getenv("ZUNT_BENCH_LARGE") != nullptr;
  const uint64_t wanted = env_number("ZUNT_BENCH_FILES", large ? 1'000'000 : 20'000);
  const uint64_t pairs = std::max<uint64_t>(1, env_number("ZUNT_BENCH_PAIRS", 5));
  const fs::path dir = make_bench_dir("first-run-bench");
  const fs::path local = dir / "Files";

  test::FakeServer server;
  server.add_user("demo", "demo-password");
  server.set_keep_bodies(false);
  auto start = std::chrono::steady_clock::now();
  server.add_folder("/Files");
  const Tree tree = make_tree(local, wanted, [&](const std::string& rel, bool is_dir, std::string content) {
    if (is_dir) {
      server.add_folder("/Files/" + rel);
    } else {
      server.put_file("/Files/" + rel, std::move(content));
    }
  });
  const size_t files = tree.files.size();
  fmt::print("made {} files ({} bytes) in {} folders on both sides in {:.1f} s\n", files, tree.bytes,
             tree.folders.size(), seconds_since(start));
  const double rate = sha256_rate();
  fmt::print("SHA-256 on one core: {:.0f} MiB/s\n", rate / (1 << 20));

  Client client(dir);
  client.set_up(server.base_url(), local, "/Files");
  const Finished floor = client.must_run({"status"});
  client.save();

  const double load_before = load_now();
  std::vector<double> ratios, own_ratios, peaks;
  for (uint64_t i = 0; i < pairs; ++i) {
    client.restore();
    Finished run, find;
    double hashing = 0;
    auto reference = [&] {
      find = run_process({"/usr/bin/find", local.string(), "-printf", "%s %T@\n"}, {"LC_ALL=C"},
                         dir / "find.log", true);
      if (find.status != 0) die("find failed");
      hashing = read_and_hash(local, tree);
    };
    if (i % 2 == 0) {
      reference();
      run = client.run_once();
    } else {
      run = client.run_once();
      reference();
    }
    const double at_rate = find.wall + static_cast<double>(tree.bytes) / rate;
    fmt::print(
        "pair {}: first run --once {:.2f} s (processor {:.2f} s, peak {} KiB); find {:.3f} s, "
        "reading and hashing every file here {:.3f} s\n",
        i, run.wall, run.cpu, run.peak_kib, find.wall, hashing);
    ratios.push_back(run.wall / at_rate);
    own_ratios.push_back(run.wall / (find.wall + hashing));
    peaks.push_back(static_cast<double>(run.peak_kib));
  }
  const double load_after = load_now();
  const double peak = median(peaks);
  fmt::print(
      "first run over {} files on both sides, median of {} pairs, load {:.1f} before and {:.1f} after:\n",
      files, pairs, load_before, load_after);
  fmt::print("  wall time / (find + hashing every byte at the SHA-256 rate): {:.2f} (goal: at most 1.3)\n",
             median(ratios));
  fmt::print("  wall time / (find + reading and hashing every file, one at a time): {:.2f}\n",
             median(own_ratios));
  fmt::print(
      "  peak {:.0f} KiB: {:.0f} bytes per file ({:.0f} above `status`, which peaks at {} KiB) (goal: at "
      "most 400)\n",
      peak, peak * 1024.0 / static_cast<double>(files),
      (peak - static_cast<double>(floor.peak_kib)) * 1024.0 / static_cast<double>(files), floor.peak_kib);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
