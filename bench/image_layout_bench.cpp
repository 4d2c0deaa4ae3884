// Planning the largest compilation the tables hold: 8,191 directories (the
// root and 8,190 more) and 65,535 listing entries (8,190 directory entries
// and 57,345 files), without reading any file.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "image/compilation.h"

namespace {

using namespace vrlb;

// Two levels below the root: 90 directories with 90 subdirectories each.
void BuildLargestCompilation(TCompilation& b) {
  // Starts from empty tables, so the two counters tested below count only what this function adds.
  b.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  std::vector<TDEntry*> dirs{b.RootDir};
  char name[48];
  for (int i = 0; i < 90; ++i) {
    std::snprintf(name, sizeof name, "Directory %03d", i);
    TDEntry* top = b.CreateDir(b.RootDir, name, faDirectory);
    dirs.push_back(top);
    // 90 + 90 * 90 gives 8,190 directories; the root makes 8,191 and is not in GetDirsCount. The
    // second test keeps the tree within the table's limit if the loop bounds grow.
    for (int k = 0; k < 90 && b.GetDirsCount() < kDefaultMaxDirs - 1; ++k) {
      std::snprintf(name, sizeof name, "Sub %03d-%03d", i, k);
      dirs.push_back(b.CreateDir(top, name, faDirectory));
    }
  }
  TSearchRec sr;
  sr.Attr = faArchive;
  sr.Time = EncodeDateTime(2004, 3, 14, 10, 5, 9);
  // Directory entries fill the same count, so the loop ends after 57,345 files, not 65,535.
  for (int64_t n = 0; b.GetFilesCount() < kDefaultMaxFiles; ++n) {
    std::snprintf(name, sizeof name, "file number %06lld.dat", static_cast<long long>(n));
    sr.Name = name;
    // Repeatable sizes from 0 to 2,999,999 bytes: n = 0 gives an empty file, n = 379 wraps to
    // 1,301.
    sr.Size = (n * 7919) % 3000000;
    // Round robin over 8,191 directories: each gets seven files and the first eight get one more.
    b.InsertFile(dirs[static_cast<size_t>(n) % dirs.size()], sr, std::string("/data/") + name, 0, false);
  }
}

void BM_PlanLargestCompilation(benchmark::State& state) {
  TCompilation b;
  BuildLargestCompilation(b);
  // The tree is built once, outside the timing; each iteration plans the same compilation again.
  for (auto _ : state) benchmark::DoNotOptimize(b.PrepareISO());
  state.counters["directories"] = b.GetDirsCount() + 1;
  state.counters["entries"] = b.GetFilesCount();
  state.counters["metadata_sectors"] = static_cast<double>(b.MetaStream->Size() / 2048);
  state.counters["image_sectors"] = static_cast<double>(b.ImageSize);
}
BENCHMARK(BM_PlanLargestCompilation)->Unit(benchmark::kMillisecond);

void BM_BuildLargestTree(benchmark::State& state) {
  for (auto _ : state) {
    TCompilation b;
    BuildLargestCompilation(b);
  }
}
BENCHMARK(BM_BuildLargestTree)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
