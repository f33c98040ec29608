// Change detection of an unchanged pair against the scan alone, in one run on the same data: a
// pair of 100,000 files whose base and server view hold every one of them, compared in full with
// hashing on (nothing needs a hash). Prints the ratio (goal: at most 1.5), the same in CPU time of
// all threads, and the peak resident memory during the comparisons above the resident size before
// them, per file.
//
// The tree and the state folder are made in a temporary folder (ZUNT_BENCH_DIR, default /var/tmp)
// and removed afterwards; on a file system that discards freed blocks the removal may take minutes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/detect/detect.hpp"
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

// Records every item of the tree in the base and the server view, as after a finished sync. The
// rows go in through one transaction of a connection of its own (one commit per row would take
// minutes); the store makes the schema first.
bool fill_store(const fs::path& db_path) {
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);
  if (ec || !state::open_state_db(db_path)) return false;
  const ignore::IgnoreRules rules = ignore::load_ignore_file(g_tree);
  Result<localfs::ScanResult> scanned = localfs::scan(g_tree, "", rules);
  if (!scanned) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* base = nullptr;
  sqlite3_stmt* remote = nullptr;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime) "
                               "VALUES ('p1', ?1, ?2, ?3, 'e', ?4, ?5, ?6)",
                               -1, &base, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, 'e', ?6)",
                               -1, &remote, nullptr) == SQLITE_OK;
  auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
  auto insert = [&](sqlite3_stmt* s) {
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return done;
  };
  if (ok) {
    sqlite3_bind_text(remote, 1, "root", -1, SQLITE_STATIC);
    sqlite3_bind_text(remote, 2, "/p1", -1, SQLITE_STATIC);
    sqlite3_bind_text(remote, 3, "dir", -1, SQLITE_STATIC);
    sqlite3_bind_int64(remote, 4, 0);
    sqlite3_bind_int64(remote, 5, 0);
    sqlite3_bind_null(remote, 6);
    ok = insert(remote);
  }
  size_t n = 0;
  for (const model::LocalEntry& e : scanned->entries) {
    if (!ok) break;
    const std::string id = fmt::format("i{}", n++);
    const char* kind = e.is_dir ? "dir" : "file";
    const std::string hash = fmt::format("{:064}", n);
    text(base, 1, e.rel);
    sqlite3_bind_text(base, 2, kind, -1, SQLITE_STATIC);
    text(base, 3, id);
    if (e.is_dir) {
      sqlite3_bind_null(base, 4);
    } else {
      text(base, 4, hash);
    }
    sqlite3_bind_int64(base, 5, static_cast<sqlite3_int64>(e.size));
    sqlite3_bind_int64(base, 6, e.mtime);
    text(remote, 1, id);
    text(remote, 2, "/p1/" + e.rel);
    sqlite3_bind_text(remote, 3, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(remote, 4, static_cast<sqlite3_int64>(e.size));
    sqlite3_bind_int64(remote, 5, e.mtime);
    if (e.is_dir) {
      sqlite3_bind_null(remote, 6);
    } else {
      text(remote, 6, hash);
    }
    ok = insert(base) && insert(remote);
  }
  sqlite3_finalize(base);
  sqlite3_finalize(remote);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Fills the store, then starts an engine over the tree.
bool make_engine() {
  if (!fill_store(g_dir / "state" / "state.db")) return false;
  Result<std::unique_ptr<rt::Runtime>> runtime = rt::Runtime::build();
  if (!runtime) return false;
  g_runtime = std::move(*runtime);
  config::PairConfig pair{.id = "p1", .local_path = g_tree, .remote_path = "/p1"};
  config::AgentConfig settings{.server_url = "http://127.0.0.1:9", .device_id = "d1", .pairs = {pair}};
  Result<engine::StartedEngine> started =
      engine::start_engine(*g_runtime, settings, "token", engine::new_engine_options(g_dir / "state"));
  if (!started) return false;
  g_engine = std::move(started->engine);
  return true;
}

// The resident memory now and its peak since the last reset, in KiB, from /proc/self/status.
std::pair<long, long> resident_kib() {
  long now = 0;
  long peak = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::sscanf(line, "VmRSS: %ld", &now);
      std::sscanf(line, "VmHWM: %ld", &peak);
    }
    std::fclose(f);
  }
  return {now, peak};
}

// Starts a new peak at the present resident size, so that what ran before doesn't count.
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

long g_peak_growth = 0;

void BM_Scan(benchmark::State& state) {
  const ignore::IgnoreRules rules = ignore::load_ignore_file(g_tree);
  for (auto _ : state) {
    localfs::CompactScan r;
    if (Status s = localfs::scan_into(g_tree, "", rules, r); !s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_ClassifyUnchanged(benchmark::State& state) {
  engine::Engine& e = *g_engine;
  engine::PairSyncOnEngine on_engine(e, 0);
  ::malloc_trim(0);  // memory freed by what ran before is handed back, not counted as in use
  reset_peak();
  const long before = resident_kib().first;
  size_t busy = 0;
  size_t local = 0;
  size_t quiet = 0;
  for (auto _ : state) {
    std::vector<model::PendingPath> scope{{"", false}};
    Result<engine::LocalComparison> r = g_runtime->block_on(
        engine::classify_local(on_engine.sync, e.pairs[0].config, e.pairs[0].ignore, scope, true));
    if (!r) {
      state.SkipWithError("the comparison failed");
      return;
    }
    busy = r->busy.size();
    local = r->local.size();
    quiet = r->quiet.size();
    benchmark::DoNotOptimize(r);
  }
  g_peak_growth = resident_kib().second - before;
  state.counters["local"] = static_cast<double>(local);
  state.counters["busy"] = static_cast<double>(busy);
  state.counters["quiet"] = static_cast<double>(quiet);
}

// Scans and comparisons taken in turns, so that both meet the same load on a shared machine: the
// median of the rounds' ratios.
double interleaved_ratio(int rounds) {
  engine::Engine& e = *g_engine;
  engine::PairSyncOnEngine on_engine(e, 0);
  const ignore::IgnoreRules rules = ignore::load_ignore_file(g_tree);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto scanned = std::make_unique<localfs::CompactScan>();
    const Status s = localfs::scan_into(g_tree, "", rules, *scanned);
    const std::chrono::duration<double> scan = std::chrono::steady_clock::now() - start;
    if (!s) return 0;
    scanned.reset();
    std::vector<model::PendingPath> scope{{"", false}};
    start = std::chrono::steady_clock::now();
    Result<engine::LocalComparison> r = g_runtime->block_on(
        engine::classify_local(on_engine.sync, e.pairs[0].config, e.pairs[0].ignore, scope, true));
    r = std::unexpected(Error("done"));  // freed inside the round, as the benchmark loop does
    const std::chrono::duration<double> compare = std::chrono::steady_clock::now() - start;
    ratios.push_back(compare / scan);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// The two store reads the comparison makes, alone, row by row in rel order as it steps through
// them: where its time beyond the scan goes.
template <class Open>
void step_through(benchmark::State& state, Open open) {
  for (auto _ : state) {
    auto cursor = open();
    if (!cursor) {
      state.SkipWithError(cursor.error().to_string().c_str());
      return;
    }
    size_t rows = 0;
    Result<bool> more = cursor->next();
    for (; more && *more; more = cursor->next()) ++rows;
    if (!more) {
      state.SkipWithError(more.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
}

void BM_ReadBase(benchmark::State& state) {
  step_through(state, [] { return state::base_rows_in_order(g_engine->db, "p1", ""); });
}

void BM_ReadServer(benchmark::State& state) {
  step_through(state, [] { return state::remote_rows_in_order(g_engine->db, "/p1", ""); });
}

BENCHMARK(BM_ReadBase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The comparison looks at the folder on a thread of its own while it reads the store: the CPU
// column counts every thread of the process, so it shows the work done as well as the wait.
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_ClassifyUnchanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(10);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) {
        seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
        cpu_seconds_[r.run_name.function_name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    const auto a = seconds_.find("BM_ClassifyUnchanged");
    const auto b = seconds_.find("BM_Scan");
    if (a != seconds_.end() && b != seconds_.end() && b->second > 0) {
      std::printf("BM_ClassifyUnchanged / BM_Scan = %.3f (goal: at most 1.5)\n", a->second / b->second);
      const double cpu_scan = cpu_seconds_["BM_Scan"];
      if (cpu_scan > 0) {
        std::printf("the same in CPU time of all threads: %.3f\n",
                    cpu_seconds_["BM_ClassifyUnchanged"] / cpu_scan);
      }
    }
    std::printf(
        "peak memory during the comparisons, above the resident size before them: %.1f bytes per file\n",
        static_cast<double>(g_peak_growth) * 1024.0 / kFiles);
  }

 private:
  std::map<std::string, double> seconds_;
  mutable std::map<std::string, double> cpu_seconds_;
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
  const auto started = std::chrono::steady_clock::now();
  auto stage = [&](const char* what) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "%s after %lld ms\n", what, static_cast<long long>(ms.count()));
  };
  const bool tree = make_tree();
  stage("tree made");
  const bool made = tree && make_engine();
  stage("store filled");
  if (!made) {
    std::fprintf(stderr, "making the benchmark data failed\n");
    status = 1;
  } else {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print();
    std::printf("in turns, scan then comparison, median of 11 rounds: %.3f (goal: at most 1.5)\n",
                interleaved_ratio(11));
  }
  g_engine.reset();
  if (g_runtime) g_runtime->shutdown();
  stage("measured");
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  stage("removed");
  benchmark::Shutdown();
  return status;
}
