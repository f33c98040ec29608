// `run --once` with nothing to do, as a user runs it, against a bare scan of the same tree by
// `find -printf '%s %T@\n'`: the built zunt-sync program and the in-process test server on
// loopback, on a pair whose files are already in step on both sides.
//
// The tree (20 files in every folder, folders 3 to 6 deep) is made by the benchmark on tmpfs, and
// the same files on the server. A first `run --once` records every item (equal content on both
// sides, no transfer); then `find` and `run --once` run turn about, each a process of its own,
// and each pair gives the ratios of wall time and of processor time. Prints the medians, and the
// program's peak memory per tracked file above the peak of `status` (the program's floor), with
// the load.
//
// ZUNT_BENCH_FILES (default 20,000; ZUNT_BENCH_LARGE: 1,000,000) files, ZUNT_BENCH_PAIRS pairs
// (default 5). ZUNT_BENCH_DIR: where the tree goes (default /dev/shm); ZUNT_BENCH_KEEP keeps it.
// ZUNT_BENCH_PROGRAM runs another build of zunt-sync instead of the one built with this benchmark;
// ZUNT_BENCH_BASELINE names a second build that runs in each pair too, on the same state folder,
// so that two builds are compared on the same machine at the same moment.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace zunt;
using namespace zunt::bench;

}  // namespace

int main() {
  const bool large = std::getenv("ZUNT_BENCH_LARGE") != nullptr;
  const uint64_t wanted = env_number("ZUNT_BENCH_FILES", large ? 1'000'000 : 20'000);
  const uint64_t pairs = std::max<uint64_t>(1, env_number("ZUNT_BENCH_PAIRS", 5));
  const fs::path dir = make_bench_dir("run-once-bench");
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
  fmt::print("made {} files in {} folders on both sides in {:.1f} s\n", files, tree.folders.size(),
             seconds_since(start));

  Client client(dir);
  client.set_up(server.base_url(), local, "/Files");
  const Finished floor = client.must_run({"status"});
  const Finished first = client.run_once();
  fmt::print("first run --once (records every item): {:.2f} s, processor {:.2f} s, peak {} KiB\n", first.wall,
             first.cpu, first.peak_kib);

  server.clear_journal();
  const double load_before = load_now();
  std::vector<double> wall_ratios, cpu_ratios, peaks, base_wall, base_cpu;
  const char* baseline_program = std::getenv("ZUNT_BENCH_BASELINE");
  Client baseline = client;
  if (baseline_program != nullptr) baseline.use_program(baseline_program);
  for (uint64_t i = 0; i < pairs; ++i) {
    Finished find, run, base;
    auto compared = [&] {
      if (baseline_program != nullptr) base = baseline.run_once();
    };
    auto scan = [&] {
      find = run_process({"/usr/bin/find", local.string(), "-printf", "%s %T@\n"}, {"LC_ALL=C"},
                         dir / "find.log", true);
      if (find.status != 0) die("find failed");
    };
    // Turn about, so that neither always runs on a cache the other just warmed.
    if (i % 2 == 0) {
      scan();
      run = client.run_once();
      compared();
    } else {
      compared();
      run = client.run_once();
      scan();
    }
    fmt::print(
        "pair {}: run --once {:.3f} s (processor {:.3f} s, peak {} KiB), find {:.3f} s (processor {:.3f} "
        "s)\n",
        i, run.wall, run.cpu, run.peak_kib, find.wall, find.cpu);
    if (baseline_program != nullptr) {
      fmt::print("  baseline run --once {:.3f} s (processor {:.3f} s, peak {} KiB)\n", base.wall, base.cpu,
                 base.peak_kib);
      base_wall.push_back(run.wall / base.wall);
      base_cpu.push_back(run.cpu / base.cpu);
    }
    wall_ratios.push_back(run.wall / find.wall);
    cpu_ratios.push_back(run.cpu / std::max(find.cpu, 1e-6));
    peaks.push_back(static_cast<double>(run.peak_kib));
  }
  const double load_after = load_now();

  // Nothing to do means nothing sent or fetched: only listings, the change feed and reports.
  std::map<std::string, size_t> by_route;
  for (const test::RecordedRequest& r : server.journal()) ++by_route[r.method + " " + r.path];
  std::string routes;
  for (const auto& [route, count] : by_route) routes += fmt::format("\n  {} x{}", route, count);
  fmt::print("requests of the measured runs:{}\n", routes);

  const double peak = median(peaks);
  fmt::print("no-op run --once, {} files, median of {} pairs, load {:.1f} before and {:.1f} after:\n", files,
             pairs, load_before, load_after);
  fmt::print("  wall time / find:       {:.2f} (goal: at most 1.2)\n", median(wall_ratios));
  fmt::print("  processor time / find:  {:.2f} (goal: at most 1.5)\n", median(cpu_ratios));
  fmt::print(
      "  peak {:.0f} KiB, `status` alone {} KiB: {:.0f} bytes per tracked file above it (goal: at most "
      "120)\n",
      peak, floor.peak_kib,
      (peak - static_cast<double>(floor.peak_kib)) * 1024.0 / static_cast<double>(files));

  if (baseline_program != nullptr) {
    fmt::print("  against {}: wall time {:.3f}, processor time {:.3f}\n", baseline_program, median(base_wall),
               median(base_cpu));
  }

  if (std::getenv("ZUNT_BENCH_KEEP") != nullptr) {
    fmt::print("kept {}\n", dir.string());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
