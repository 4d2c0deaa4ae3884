// Burning into the emulated drive against building the same image file, in
// one run, on a tree of many small files; and a burn into a drive throttled to
// 16x DVD, whose underruns are counted (the drive buffer must never run empty
// once the write has started).
//
//   BM_ImageFile        plan and write the image file (asynchronous form)
//   BM_BurnUnthrottled  plan and burn to a formatted DVD+RW in a drive without
//                       throttle: the planning plus the data phase, from the
//                       "STARTING WRITE PROCESS" line to OnFinalizingTrack (the
//                       design's fixed waits for the drive before and after are
//                       the drive's time, not the pipeline's)
//   BM_BurnDvd16x       the same to a DVD-R in a drive recording at 16x DVD;
//                       counter "underruns"
//
// VRLB_BENCH_SMALL_FILES sets the tree (default 50000 files of 1..8 KiB).
// The ratio to report is BM_ImageFile time / BM_BurnUnthrottled time (>= 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/Clock.h"
#include "platform/FileSearch.h"
#include "transport/zrASPI.h"
#include "vdrive/vdrive.h"
#include "writer/zrCDBC.h"

namespace {

namespace fs = std::filesystem;

fs::path g_work;
fs::path g_tree;
// Seconds per iteration of the image file and of the unthrottled burn, and
// the throttled burn's underruns, for the summary line.
double g_imageSeconds = 0, g_burnSeconds = 0;
int64_t g_throttledUnderruns = -1;

void Generate() {
  const char* n = std::getenv("VRLB_BENCH_SMALL_FILES");
  const int files = n ? std::atoi(n) : 50000;
  g_work = fs::temp_directory_path() / ("vrlb-burn-bench-" + std::to_string(::getpid()));
  g_tree = g_work / "tree";
  std::mt19937_64 rng(7);
  std::string data(8192, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < files; ++i) {
    const fs::path p = g_tree / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(1024 + rng() % 7168));
  }
}

// The throttled drive holds a DVD-R: only a sequential recording counts an
// underrun when its buffer runs empty.
void UseDrive(uint32_t writeRate) {
  vdrive::Config cfg;
  cfg.statePath = (g_work / "state").string();
  vdrive::DriveConfig d;
  d.ha = 1;
  d.letter = 'E';
  d.medium = writeRate ? "dvdr" : "dvd+rw formatted=1";
  d.writeRate = writeRate;
  d.bufferKB = 4096;
  cfg.drives = {d};
  vdrive::Configure((g_work / "vdrive.conf").string(), cfg);
  vdrive::ResetForTests();
}

void Plan(vrlb::TVRLBurner& b, bool forDisc) {
  b.ClearAll(65535, 8191);
  b.InsertDir(b.RootDir, g_tree.string(), "*.*", vrlb::faAnyFile, true, false, false);
  if (forDisc) b.PrepareCD();
  else b.PrepareISO();
}

void Burn(benchmark::State& state, uint32_t writeRate) {
  UseDrive(writeRate);
  setenv(vrlb::kASPILibraryEnv, VDRIVE_LIBRARY, 1);
  vrlb::TVRLBurner b;
  b.InitializeASPI(false);
  b.SelectDevice(b.Devices()[0]);
  std::string error;
  std::chrono::steady_clock::time_point dataStart, dataEnd;
  b.OnWriteDone = [&](vrlb::TObject*, const std::string& e) { error = e; };
  b.OnFinalizingTrack = [&](vrlb::TObject*) { dataEnd = std::chrono::steady_clock::now(); };
  b.OnDebugMessage = [&](vrlb::TObject*, const std::string& line, uint8_t) {
    if (line.find("STARTING WRITE PROCESS") != std::string::npos) dataStart = std::chrono::steady_clock::now();
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Plan(b, true);
    const auto planned = std::chrono::steady_clock::now();
    b.BurnCD();
    b.WaitForWrite();
    if (!error.empty()) state.SkipWithError(error.c_str());
    const double seconds = std::chrono::duration<double>((planned - start) + (dataEnd - dataStart)).count();
    state.SetIterationTime(seconds);
    if (writeRate == 0) g_burnSeconds = seconds;
  }
  state.counters["underruns"] = vdrive::Underruns(1, 0, 0);
  if (writeRate != 0) g_throttledUnderruns = vdrive::Underruns(1, 0, 0);
  state.SetBytesProcessed(state.iterations() * b.GetImageSize() * 2048);
}

void BM_ImageFile(benchmark::State& state) {
  vrlb::TVRLBurner b;
  const std::string out = (g_work / "image.iso").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Plan(b, false);
    b.SaveToISOFile(out, false);
    b.WaitForWrite();
    g_imageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * b.GetImageSize() * 2048);
}

void BM_BurnUnthrottled(benchmark::State& state) { Burn(state, 0); }
// 16x DVD: 16 * 1385 kB/s.
void BM_BurnDvd16x(benchmark::State& state) { Burn(state, 16 * 1385); }

BENCHMARK(BM_ImageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurnUnthrottled)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BurnDvd16x)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The drive's durations run at real time: the throttle is what is measured.
  vrlb::SetTimeScale(1.0);
  Generate();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_imageSeconds > 0 && g_burnSeconds > 0)
    std::printf("burn speed / image file speed: %.2f (wanted >= 0.80)\n", g_imageSeconds / g_burnSeconds);
  if (g_throttledUnderruns >= 0)
    std::printf("underruns at 16x DVD: %lld (wanted 0)\n", static_cast<long long>(g_throttledUnderruns));
  fs::remove_all(g_work);
  return 0;
}
