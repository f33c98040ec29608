// The local scan and content hashing against the system tools that do the same work, in one run
// on the same data: a scan of an unchanged tree of 100,000 files against
// `find DIR -printf '%s %T@\n'`, and hashing a 1 GiB page-cached file against
// `openssl dgst -sha256`. Prints both ratios at the end (below 1 means faster than the tool). Also
// hashes every small file of the tree, as change detection does: in groups of 64 files that share
// one opening of the pair's folder, each file read beneath it.
//
// The tree and the large file are made in a temporary folder (ZUNT_BENCH_DIR, default /var/tmp)
// and removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ignore/ignore.hpp"
#include "localfs/localfs.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 1000;  // 10 x 10 x 1000 = 100,000 files
constexpr size_t kLargeFile = size_t{1} << 30;

fs::path g_dir;   // everything the benchmark makes
fs::path g_tree;  // the 100,000 files
fs::path g_large;

bool make_tree() {
  for (int a = 0; a < kTopFolders; ++a) {
    for (int b = 0; b < kSubFolders; ++b) {
      const fs::path folder = g_tree / fmt::format("dir{:02}", a) / fmt::format("sub{:02}", b);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return false;
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string path = (folder / fmt::format("file{:04}.txt", f)).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string content = fmt::format("{}", a * 100000 + b * 1000 + f);
        const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!ok) return false;
      }
    }
  }
  return true;
}

bool make_large_file() {
  const int fd = ::open(g_large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(size_t{1} << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  bool ok = true;
  for (size_t done = 0; ok && done < kLargeFile; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ::close(fd);
  return ok;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_Scan(benchmark::State& state) {
  const zunt::ignore::IgnoreRules rules = zunt::ignore::load_ignore_file(g_tree);
  size_t items = 0;
  for (auto _ : state) {
    zunt::Result<zunt::localfs::ScanResult> r = zunt::localfs::scan(g_tree, "", rules);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    items = r->entries.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_Find(benchmark::State& state) {
  const std::string command = fmt::format("find '{}' -printf '%s %T@\\n' >/dev/null", g_tree.string());
  for (auto _ : state) {
    if (!run(command)) state.SkipWithError("find failed");
  }
}

void BM_HashFile(benchmark::State& state) {
  for (auto _ : state) {
    zunt::Result<std::string> hash = zunt::localfs::hash_file(g_dir, g_large.filename().string());
    if (!hash) state.SkipWithError(hash.error().to_string().c_str());
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}

void BM_HashSmallFiles(benchmark::State& state) {
  const zunt::Result<zunt::localfs::ScanResult> scanned =
      zunt::localfs::scan(g_tree, "", zunt::ignore::load_ignore_file(g_tree));
  if (!scanned) {
    state.SkipWithError(scanned.error().to_string().c_str());
    return;
  }
  std::vector<std::string> files;
  for (const zunt::model::LocalEntry& e : scanned->entries) {
    if (!e.is_dir) files.push_back(e.rel);
  }
  constexpr size_t kGroup = 64;
  for (auto _ : state) {
    for (size_t first = 0; first < files.size(); first += kGroup) {
      const zunt::Result<zunt::localfs::RootDir> root = zunt::localfs::RootDir::open(g_tree);
      if (!root) {
        state.SkipWithError(root.error().to_string().c_str());
        return;
      }
      for (size_t i = first; i < std::min(files.size(), first + kGroup); ++i) {
        zunt::Result<std::string> hash = zunt::localfs::hash_file(*root, files[i]);
        if (!hash) state.SkipWithError(hash.error().to_string().c_str());
        benchmark::DoNotOptimize(hash);
      }
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
}

void BM_OpensslDgst(benchmark::State& state) {
  const std::string command = fmt::format("openssl dgst -sha256 '{}' >/dev/null", g_large.string());
  for (auto _ : state) {
    if (!run(command)) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HashSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the mean wall time of each benchmark to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0)
        seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto ratio = [&](const char* ours, const char* tool) {
      const auto a = seconds_.find(ours);
      const auto b = seconds_.find(tool);
      if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
      std::printf("%s / %s = %.3f\n", ours, tool, a->second / b->second);
    };
    ratio("BM_Scan", "BM_Find");
    ratio("BM_HashFile", "BM_OpensslDgst");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  std::string tmpl = (fs::path(base != nullptr ? base : "/var/tmp") / "zunt-localfs-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("making the benchmark folder");
    return 1;
  }
  g_dir = tmpl;
  g_tree = g_dir / "tree";
  g_large = g_dir / "large.bin";
  int status = 0;
  if (!make_tree() || !make_large_file()) {
    std::perror("making the benchmark data");
    status = 1;
  } else {
    // Warm the page cache and the directory cache so that every candidate reads from memory.
    run(fmt::format("cat '{}' >/dev/null", g_large.string()));
    run(fmt::format("find '{}' -printf '%s %T@\\n' >/dev/null", g_tree.string()));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return status;
}
