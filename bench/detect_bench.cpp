// Change detection of an unchanged pair against the scan alone, in one run on the same data: a
// pair of 100,000 files whose base and server view hold every one of them, compared in full with
// hashing on (nothing needs a hash). Prints the ratio (goal: at most 1.5) and the growth of the
// peak resident memory during the comparisons, per file.
//
// The tree and the state folder are made in a temporary folder (ZUNT_BENCH_DIR, default /var/tmp)
// and removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/detect.hpp"
#include "engine/engine_state.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zunt;

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 1000;  // 10 x 10 x 1000 = 100,000 files
constexpr double kFiles = kTopFolders * kSubFolders * kFilesPerFolder;

fs::path g_dir;
fs::path g_tree;
std::unique_ptr<rt::Runtime> g_runtime;
engine::EnginePtr g_engine;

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

// Starts an engine over the tree and records every item of it in the base and the server view, as
// after a finished sync.
bool make_engine() {
  Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build();
  if (!runtime) return false;
  g_runtime = std::move(*runtime);
  config::PairConfig pair{.id = "p1", .local_path = g_tree, .remote_path = "/p1"};
  config::AgentConfig settings{.server_url = "http://127.0.0.1:9", .device_id = "d1", .pairs = {pair}};
  Result<engine::StartedEngine> started =
      engine::start_engine(*g_runtime, settings, "token", engine::new_engine_options(g_dir / "state"));
  if (!started) return false;
  g_engine = std::move(started->engine);
  const ignore::IgnoreRules rules = ignore::load_ignore_file(g_tree);
  Result<localfs::ScanResult> scanned = localfs::scan(g_tree, "", rules);
  if (!scanned) return false;
  state::StateDb& db = g_engine->db;
  if (!state::put_remote(db, model::Entry{.id = "root", .path = "/p1", .kind = model::EntryKind::Dir}))
    return false;
  size_t n = 0;
  for (const model::LocalEntry& e : scanned->entries) {
    const std::string id = fmt::format("i{}", n++);
    const model::EntryKind kind = e.is_dir ? model::EntryKind::Dir : model::EntryKind::File;
    std::optional<std::string> hash;
    if (!e.is_dir) hash = fmt::format("{:064}", n);
    model::BaseRow row{.rel = e.rel,
                       .kind = kind,
                       .item_id = id,
                       .etag = "e",
                       .hash = hash,
                       .size = e.size,
                       .mtime = e.mtime};
    if (!state::put_base(db, "p1", row)) return false;
    model::Entry item{.id = id,
                      .path = "/p1/" + e.rel,
                      .kind = kind,
                      .size = e.size,
                      .mtime = e.mtime,
                      .etag = "e",
                      .hash = hash};
    if (!state::put_remote(db, item)) return false;
  }
  return true;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long g_peak_growth = 0;

void BM_Scan(benchmark::State& state) {
  const ignore::IgnoreRules rules = ignore::load_ignore_file(g_tree);
  for (auto _ : state) {
    Result<localfs::ScanResult> r = localfs::scan(g_tree, "", rules);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_ClassifyUnchanged(benchmark::State& state) {
  engine::Engine& e = *g_engine;
  const long before = peak_kib();
  size_t busy = 0;
  size_t local = 0;
  for (auto _ : state) {
    std::vector<model::PendingPath> scope{{"", false}};
    Result<engine::LocalComparison> r =
        g_runtime->block_on(engine::classify_local(e, e.pairs[0].config, e.pairs[0].ignore, scope, true));
    if (!r) {
      state.SkipWithError("the comparison failed");
      return;
    }
    busy = r->busy.size();
    local = r->local.size();
    benchmark::DoNotOptimize(r);
  }
  g_peak_growth = peak_kib() - before;
  state.counters["local"] = static_cast<double>(local);
  state.counters["busy"] = static_cast<double>(busy);
}

// The two store reads the comparison makes, alone: where its time beyond the scan goes.
void BM_ReadBase(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<model::BaseRow>> r = state::base_rows_under(g_engine->db, "p1", "");
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_ReadServer(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<model::RemoteRow>> r = state::remote_entries_under(g_engine->db, "/p1", "");
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_ReadBase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ClassifyUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0)
        seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    const auto a = seconds_.find("BM_ClassifyUnchanged");
    const auto b = seconds_.find("BM_Scan");
    if (a != seconds_.end() && b != seconds_.end() && b->second > 0) {
      std::printf("BM_ClassifyUnchanged / BM_Scan = %.3f (goal: at most 1.5)\n", a->second / b->second);
    }
    std::printf("peak memory growth during the comparisons: %.1f bytes per file\n",
                static_cast<double>(g_peak_growth) * 1024.0 / kFiles);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* base = std::getenv("ZUNT_BENCH_DIR");
  std::string tmpl = (fs::path(base != nullptr ? base : "/var/tmp") / "zunt-detect-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("making the benchmark folder");
    return 1;
  }
  g_dir = tmpl;
  g_tree = g_dir / "tree";
  int status = 0;
  if (!make_tree() || !make_engine()) {
    std::fprintf(stderr, "making the benchmark data failed\n");
    status = 1;
  } else {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print();
  }
  g_engine.reset();
  if (g_runtime) g_runtime->shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return status;
}
