// Throughput of the store's hottest calls: writing base rows one by one as actions finish, and
// reading a pair's base (or a folder of it) for a comparison. Pairs of 100,000 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using zunt::model::BaseRow;

constexpr int kRows = 100'000;
constexpr int kPerFolder = 1'000;

class TempDb {
 public:
  TempDb() {
    std::string pattern = (fs::temp_directory_path() / "zunt-state-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto db = zunt::state::open_state_db(dir_ / "state.db");
    if (!db) std::abort();
    db_.emplace(std::move(*db));
  }
  ~TempDb() {
    db_.reset();
    fs::remove_all(dir_);
  }
  zunt::state::StateDb& db() { return *db_; }

 private:
  fs::path dir_;
  std::optional<zunt::state::StateDb> db_;
};

BaseRow row(int i) {
  BaseRow r;
  r.rel = fmt::format("folder{:03}/file{:06}.txt", i / kPerFolder, i);
  r.item_id = fmt::format("item{:08}", i);
  r.etag = fmt::format("etag-{}", i);
  r.hash = fmt::format("{:064x}", i);
  r.size = static_cast<uint64_t>(i) * 37;
  r.mtime = 1'700'000'000'000 + i;
  r.file_id = fmt::format("i801:{:x}", 100'000 + i);
  return r;
}

void fill(zunt::state::StateDb& db, std::string_view pair) {
  for (int i = 0; i < kRows; ++i) {
    if (!zunt::state::put_base(db, pair, row(i))) std::abort();
  }
}

// 100,000 new rows into an empty pair, one put_base (two statements, two commits) each.
void BM_PutBase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempDb>();
    state.ResumeTiming();
    fill(temp->db(), "pair");
    state.PauseTiming();
    temp.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PutBase)->Unit(benchmark::kMillisecond)->Iterations(2);

// Overwriting rows that exist (a pass that re-records synced files).
void BM_PutBaseOverwrite(benchmark::State& state) {
  TempDb temp;
  fill(temp.db(), "pair");
  int i = 0;
  for (auto _ : state) {
    if (!zunt::state::put_base(temp.db(), "pair", row(i))) std::abort();
    i = (i + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutBaseOverwrite);

// Reading rows of one pair of 100,000 beside a second pair of the same size: the whole pair
// (prefix "") and one folder of 1,000 rows.
void BM_BaseRowsUnder(benchmark::State& state) {
  static TempDb temp;
  static const bool filled = [] {
    fill(temp.db(), "pair");
    fill(temp.db(), "other");
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  const std::string prefix = state.range(0) == 0 ? "" : "folder042";
  size_t rows = 0;
  for (auto _ : state) {
    auto got = zunt::state::base_rows_under(temp.db(), "pair", prefix);
    if (!got) std::abort();
    rows += got->size();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.SetLabel(prefix.empty() ? "whole pair" : "one folder");
}
BENCHMARK(BM_BaseRowsUnder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the store does for each uploaded file as its result is settled: the session's row goes, the
// server item and the base row are written and the cached hash goes. Arg: how many files share one
// write batch (1: a batch per file, as when uploads finish one at a time).
void BM_RecordUpload(benchmark::State& state) {
  const int per_batch = static_cast<int>(state.range(0));
  TempDb temp;
  int i = 0;
  for (auto _ : state) {
    if (!zunt::state::begin_batch(temp.db())) std::abort();
    for (int n = 0; n < per_batch; ++n, ++i) {
      const BaseRow r = row(i);
      zunt::model::Entry entry;
      entry.id = r.item_id;
      entry.path = "/Files/" + r.rel;
      entry.size = r.size;
      entry.mtime = r.mtime;
      entry.etag = r.etag;
      entry.hash = r.hash;
      if (!zunt::state::drop_upload(temp.db(), "pair", r.rel)) std::abort();
      if (!zunt::state::put_remote(temp.db(), entry)) std::abort();
      if (!zunt::state::put_base(temp.db(), "pair", r)) std::abort();
      if (!zunt::state::drop_cached_hash(temp.db(), "pair", r.rel)) std::abort();
    }
    if (!zunt::state::commit_batch(temp.db())) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_RecordUpload)->Arg(1)->Iterations(20'000);
BENCHMARK(BM_RecordUpload)->Arg(16)->Iterations(20'000 / 16);

}  // namespace

BENCHMARK_MAIN();
