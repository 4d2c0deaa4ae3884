// The asynchronous image-file write (read-ahead cache + writer thread) on two
// generated trees, a few large files and many small ones, against the copy
// bound (cat of the same files into one file) and two image builders
// ("genisoimage -J", "xorriso -as mkisofs -J"), all in the same run; and the
// peak memory of a write whose image is ten times the cache size.
//
// Benchmarks, per tree (tree:0 a few large files, tree:1 many small files):
//   BM_AsyncImage      insert, plan and write, as an application does
//   BM_AsyncWriteOnly  the write alone (planning is paused)
//   BM_Cat             cat of every source file into one file
//   BM_Genisoimage, BM_Xorriso   the peers, as child processes
// bench/pipeline_bench.sh runs this and prints the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "writer/zrCDBC.h"

namespace {

namespace fs = std::filesystem;

fs::path g_work;
fs::path g_trees[2];
int64_t g_treeBytes[2] = {0, 0};
fs::path g_tenfold;  // ten times the default cache size

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

int64_t WriteRandomFile(const fs::path& path, size_t size, std::mt19937_64& rng) {
  static std::string data = [] {
    std::string d(1 << 20, '\0');
    std::mt19937_64 r(1);
    for (char& c : d) c = static_cast<char>(r());
    return d;
  }();
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const size_t offset = rng() % 4096;  // files differ from one another
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, data.size() - offset);
    out.write(data.data() + offset, static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<int64_t>(size);
}

void GenerateTrees() {
  std::mt19937_64 rng(2026);
  const int largeFiles = EnvInt("VRLB_BENCH_LARGE_FILES", 4);
  const int largeMiB = EnvInt("VRLB_BENCH_LARGE_MIB", 48);
  for (int f = 0; f < largeFiles; ++f)
    g_treeBytes[0] +=
        WriteRandomFile(g_trees[0] / ("large " + std::to_string(f) + ".bin"), static_cast<size_t>(largeMiB) << 20, rng);
  const int smallFiles = EnvInt("VRLB_BENCH_SMALL_FILES", 6000);
  for (int f = 0; f < smallFiles; ++f)
    g_treeBytes[1] += WriteRandomFile(
        g_trees[1] / ("dir " + std::to_string(f % 60)) / ("f" + std::to_string(f) + ".txt"), rng() % 6144, rng);
  for (int f = 0; f < 10; ++f)
    WriteRandomFile(g_tenfold / ("part " + std::to_string(f) + ".bin"), vrlb::kDefaultCacheSize, rng);
}

// The writing pipeline is the burner's; planning is its compilation's.
void Plan(vrlb::TCompilation& b, const fs::path& tree) {
  b.ClearAll(vrlb::kDefaultMaxFiles, vrlb::kDefaultMaxDirs);
  b.InsertDir(b.RootDir, tree.string(), "*.*", vrlb::faAnyFile, true, false, false);
  b.PrepareISO();
}

// The asynchronous form, waited for; false with the error on the state.
bool WriteAsync(benchmark::State& state, vrlb::TVRLBurner& b, const fs::path& image) {
  std::string error;
  b.OnWriteDone = [&error](vrlb::TObject*, const std::string& e) { error = e; };
  b.SaveToISOFile(image.string(), false);
  b.WaitForWrite();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

void Report(benchmark::State& state, const fs::path& output) {
  std::error_code ec;
  state.counters["output_MiB"] = static_cast<double>(fs::file_size(output, ec)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * g_treeBytes[state.range(0)]);
}

void BM_AsyncImage(benchmark::State& state) {
  const fs::path image = g_work / "async.iso";
  for (auto _ : state) {
    vrlb::TVRLBurner b;
    Plan(b.Compilation(), g_trees[state.range(0)]);
    if (!WriteAsync(state, b, image)) break;
  }
  Report(state, image);
}

void BM_AsyncWriteOnly(benchmark::State& state) {
  const fs::path image = g_work / "async-only.iso";
  vrlb::TVRLBurner b;
  for (auto _ : state) {
    state.PauseTiming();
    Plan(b.Compilation(), g_trees[state.range(0)]);  // the write empties the metadata stream
    state.ResumeTiming();
    if (!WriteAsync(state, b, image)) break;
  }
  Report(state, image);
}

void RunOrFail(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_Cat(benchmark::State& state) {
  const fs::path out = g_work / "cat.bin";
  for (auto _ : state)
    RunOrFail(state, "find '" + g_trees[state.range(0)].string() + "' -type f -print0 | xargs -0 cat > '" +
                         out.string() + "'");
  Report(state, out);
}

void BM_Genisoimage(benchmark::State& state) {
  const fs::path image = g_work / "genisoimage.iso";
  for (auto _ : state)
    RunOrFail(state, "genisoimage -quiet -J -o '" + image.string() + "' '" + g_trees[state.range(0)].string() + "'");
  Report(state, image);
}

void BM_Xorriso(benchmark::State& state) {
  const fs::path image = g_work / "xorriso.iso";
  for (auto _ : state)
    RunOrFail(state, "xorriso -as mkisofs -quiet -J -o '" + image.string() + "' '" + g_trees[state.range(0)].string() +
                         "' >/dev/null 2>&1");
  Report(state, image);
}

// Kilobytes of a "VmXXX:" line of /proc/self/status.
int64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  return -1;
}

// Peak resident memory of one write of an image ten times the cache size,
// above what the process held before it. Linux resets the peak when 5 is
// written to clear_refs.
void BM_AsyncPeakMemory(benchmark::State& state) {
  const fs::path image = g_work / "tenfold.iso";
  double extraMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vrlb::TVRLBurner b;
    Plan(b.Compilation(), g_tenfold);
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = StatusKiB("VmRSS");
    state.ResumeTiming();
    if (!WriteAsync(state, b, image)) break;
    extraMiB = static_cast<double>(StatusKiB("VmHWM") - before) / 1024;
  }
  std::error_code ec;
  const double imageMiB = static_cast<double>(fs::file_size(image, ec)) / (1 << 20);
  state.counters["image_MiB"] = imageMiB;
  state.counters["cache_MiB"] = static_cast<double>(vrlb::kDefaultCacheSize) / (1 << 20);
  state.counters["peak_extra_MiB"] = extraMiB;
  state.counters["peak_per_image"] = imageMiB > 0 ? extraMiB / imageMiB : 0;
}

void Trees(benchmark::internal::Benchmark* b) {
  b->ArgName("tree")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_AsyncImage)->Apply(Trees);
BENCHMARK(BM_AsyncWriteOnly)->Apply(Trees);
BENCHMARK(BM_Cat)->Apply(Trees);
BENCHMARK(BM_Genisoimage)->Apply(Trees);
BENCHMARK(BM_Xorriso)->Apply(Trees);
BENCHMARK(BM_AsyncPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "vrlb-pipeline-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  g_work = tmpl;
  g_trees[0] = g_work / "large";
  g_trees[1] = g_work / "small";
  g_tenfold = g_work / "tenfold";
  GenerateTrees();
  std::printf("trees: large %.1f MiB, small %.1f MiB\n", static_cast<double>(g_treeBytes[0]) / (1 << 20),
              static_cast<double>(g_treeBytes[1]) / (1 << 20));
  // Every contender reads from the page cache.
  if (std::system(("find '" + g_work.string() + "' -type f -exec cat {} + > /dev/null").c_str()) != 0)
    std::fprintf(stderr, "warning: the trees could not be read ahead\n");
  benchmark::RunSpecifiedBenchmarks();
  fs::remove_all(g_work);
  benchmark::Shutdown();
  return 0;
}
