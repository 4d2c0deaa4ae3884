// One generated tree built into an ISO 9660 + Joliet image three ways in the
// same run: by the library (insert, plan, synchronous write), by
// "genisoimage -J" and by "xorriso -as mkisofs -J". Prints the time ratios.
//
// The peers run as child processes, so their figures include process start;
// the tree is read once before timing so that every builder reads from the
// page cache. Tree size: VRLB_BENCH_FILES files (default 1500) in
// VRLB_BENCH_DIRS directories (default 60).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "image/compilation.h"

namespace {

namespace fs = std::filesystem;

fs::path g_work;
fs::path g_tree;
int64_t g_treeBytes = 0;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

void GenerateTree(int files, int dirs) {
  std::mt19937_64 rng(2026);
  std::vector<fs::path> folders{g_tree};
  std::vector<int> depth{0};
  for (int d = 1; d < dirs; ++d) {
    // Nested: each folder below one of the earlier ones, at most five deep, so
    // that every builder takes the whole tree (ECMA-119 allows eight levels,
    // genisoimage without Rock Ridge drops what lies below the sixth).
    size_t parent = rng() % folders.size();
    while (depth[parent] >= 5) parent = rng() % folders.size();
    folders.push_back(folders[parent] / ("folder " + std::to_string(d)));
    depth.push_back(depth[parent] + 1);
    fs::create_directories(folders.back());
  }
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (int f = 0; f < files; ++f) {
    // Mostly small files, some large ones, as in a document or photo folder.
    const size_t size = (f % 50 == 0) ? (1u << 20) + rng() % (1u << 20) : rng() % (192 * 1024);
    std::ofstream out(folders[static_cast<size_t>(f) % folders.size()] / ("file " + std::to_string(f) + ".dat"),
                      std::ios::binary);
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(size - done, data.size());
      out.write(data.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    g_treeBytes += static_cast<int64_t>(size);
  }
}

void RunOrFail(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void SetImageCounters(benchmark::State& state, const fs::path& image) {
  std::error_code ec;
  state.counters["image_MiB"] = static_cast<double>(fs::file_size(image, ec)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * g_treeBytes);
}

void BM_Vrlb(benchmark::State& state) {
  const fs::path image = g_work / "vrlb.iso";
  for (auto _ : state) {
    vrlb::TCompilation b;
    b.InsertDir(b.RootDir, g_tree.string(), "*.*", vrlb::faAnyFile, true, false, false);
    b.PrepareISO();
    b.SaveToISOFile(image.string());
  }
  SetImageCounters(state, image);
}

void BM_Genisoimage(benchmark::State& state) {
  const fs::path image = g_work / "genisoimage.iso";
  for (auto _ : state) RunOrFail(state, "genisoimage -quiet -J -o '" + image.string() + "' '" + g_tree.string() + "'");
  SetImageCounters(state, image);
}

void BM_Xorriso(benchmark::State& state) {
  const fs::path image = g_work / "xorriso.iso";
  for (auto _ : state)
    RunOrFail(state,
              "xorriso -as mkisofs -quiet -J -o '" + image.string() + "' '" + g_tree.string() + "' >/dev/null 2>&1");
  SetImageCounters(state, image);
}

// Keeps the real time of every benchmark (the mean of its repetitions) for
// the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Time& t = times_[r.run_name.function_name];
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean") {
        t.mean = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration) {
        t.sum += r.GetAdjustedRealTime();
        ++t.count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const double ours = TimeOf("BM_Vrlb");
    for (const char* peer : {"BM_Genisoimage", "BM_Xorriso"}) {
      const double theirs = TimeOf(peer);
      if (ours > 0 && theirs > 0)
        std::printf("ratio vrlb / %s: %.2f (time of the library over time of the peer)\n", peer + 3, ours / theirs);
    }
  }

 private:
  struct Time {
    double mean = 0, sum = 0;
    int count = 0;
  };
  double TimeOf(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return 0;
    return it->second.mean > 0 ? it->second.mean : it->second.count ? it->second.sum / it->second.count : 0;
  }
  std::map<std::string, Time> times_;
};

}  // namespace

BENCHMARK(BM_Vrlb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Genisoimage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xorriso)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "vrlb-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_work = tmpl;
  g_tree = g_work / "tree";
  fs::create_directories(g_tree);
  GenerateTree(EnvInt("VRLB_BENCH_FILES", 1500), EnvInt("VRLB_BENCH_DIRS", 60));
  std::printf("tree: %d files, %d directories, %.1f MiB\n", EnvInt("VRLB_BENCH_FILES", 1500),
              EnvInt("VRLB_BENCH_DIRS", 60), static_cast<double>(g_treeBytes) / (1 << 20));
  // Warm the page cache so that no builder pays for the first read.
  if (std::system(("find '" + g_tree.string() + "' -type f -exec cat {} + > /dev/null").c_str()) != 0)
    std::fprintf(stderr, "warning: the tree could not be read ahead\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  fs::remove_all(g_work);
  benchmark::Shutdown();
  return 0;
}
