// Burning into the emulated drive against building the same image file, in
// one run; and burns into drives throttled to the speed of a fast writer,
// whose underruns are counted (the drive buffer must never run empty once the
// write has started).
//
//   BM_ImageFile         plan and write the image file (asynchronous form)
//   BM_BurnUnthrottled   plan and burn to a formatted DVD+RW in a drive without
//                        throttle: the planning plus the data phase, from the
//                        "STARTING WRITE PROCESS" line to OnFinalizingTrack (the
//                        design's fixed waits for the drive before and after are
//                        the drive's time, not the pipeline's)
//   BM_BurnDvd16x        the same to a DVD-R in a drive recording at 16x DVD
//   BM_BurnDvdPlusR16x   to a DVD+R at 16x DVD (22160 kB/s)
//   BM_BurnBdR12x        to a BD-R at 12x BD (53946 kB/s, the fastest BD drives)
//
// Counters: "underruns" (throttled burns), "cpu_s_per_gib" (CPU seconds of
// the whole process, user and system, per GiB of the image: the planning, the
// reader and writer threads, and the emulated drive, which runs in the same
// process and stores every sector it is given).
//
// With VRLB_BENCH_QUEUE_LOG naming a file (and VDRIVE_UNDERRUN_LOG naming
// the drive's underrun log, see tools/vdrive), the host queue's fill is
// sampled every millisecond during the throttled burns and each underrun the
// drive logged is written to the file with the queue's fill at that moment
// and its least over the 200 ms before: an empty queue says the reader fell
// behind, a full one that the writer did not send what it had.
//
// VRLB_BENCH_TREE picks the tree: "small" (default; VRLB_BENCH_SMALL_FILES
// files of 1..8 KiB, 50000 by default) or "large" (one 1 GiB file and eight of
// 64 MiB). The ratio to report is BM_ImageFile time / BM_BurnUnthrottled time
// (>= 0.8).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// One file of Bytes pseudo-random bytes.
void WriteLarge(const fs::path& p, uint64_t Bytes, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  for (uint64_t done = 0; done < Bytes; done += block.size() * 8) {
    for (uint64_t& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, Bytes - done)));
  }
}

void Generate() {
  g_work = fs::temp_directory_path() / ("vrlb-burn-bench-" + std::to_string(::getpid()));
  g_tree = g_work / "tree";
  std::mt19937_64 rng(7);
  const char* tree = std::getenv("VRLB_BENCH_TREE");
  if (tree != nullptr && std::string(tree) == "large") {
    WriteLarge(g_tree / "large.bin", uint64_t{1} << 30, rng);
    for (int i = 0; i < 8; ++i) WriteLarge(g_tree / ("m" + std::to_string(i) + ".bin"), uint64_t{64} << 20, rng);
    return;
  }
  const char* n = std::getenv("VRLB_BENCH_SMALL_FILES");
  const int files = n ? std::atoi(n) : 50000;
  std::string data(8192, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < files; ++i) {
    const fs::path p = g_tree / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(1024 + rng() % 7168));
  }
}

// CPU seconds of the whole process so far, user and system.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The throttled drives hold sequential media: only a sequential recording
// counts an underrun when its buffer runs empty.
void UseDrive(const std::string& medium, uint32_t writeRate) {
  vdrive::Config cfg;
  cfg.statePath = (g_work / "state").string();
  vdrive::DriveConfig d;
  d.ha = 1;
  d.letter = 'E';
  d.medium = medium;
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

// Samples the read-ahead queue's fill (ms, bytes) while a burn runs, from a
// real-time thread that wakes every millisecond: it takes nearly no time and
// is not delayed by the load it looks at.
class QueueSampler {
 public:
  explicit QueueSampler(bool on) {
    if (!on) return;
    thread_ = std::thread([this] {
      sched_param p{};
      p.sched_priority = 1;
      ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
      while (!stop_.load()) {
        const vrlb::TQueuedReader* r = vrlb::CacheThread.load();
        samples_.emplace_back(vrlb::GetTickCount64(), r ? r->QueuedBytes() : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~QueueSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Each line of the drive's underrun log with the queue at its time.
  void Report(const char* underrunLog, const char* out, const std::string& name) {
    Stop();
    std::ifstream in(underrunLog);
    std::ofstream o(out, std::ios::app);
    o << name << ":\n";
    for (std::string line; std::getline(in, line);) {
      const uint64_t at = std::strtoull(line.c_str() + line.find("at ") + 3, nullptr, 10);
      int64_t least = INT64_MAX, then = -1;
      for (const auto& [t, bytes] : samples_) {
        if (t + 200 >= at && t <= at) least = std::min(least, bytes);
        if (t <= at) then = bytes;
      }
      o << "  " << line << "; host queue " << then << " bytes, least " << least << " over the 200 ms before\n";
    }
    std::remove(underrunLog);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::pair<uint64_t, int64_t>> samples_;
  std::thread thread_;
};

void Burn(benchmark::State& state, const std::string& medium, uint32_t writeRate) {
  UseDrive(medium, writeRate);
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
  double cpu = 0;
  const char* underrunLog = std::getenv("VDRIVE_UNDERRUN_LOG");
  const char* queueLog = std::getenv("VRLB_BENCH_QUEUE_LOG");
  const bool sample = writeRate != 0 && underrunLog != nullptr && queueLog != nullptr;
  QueueSampler sampler(sample);
  for (auto _ : state) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Plan(b, true);
    const auto planned = std::chrono::steady_clock::now();
    b.BurnCD();
    b.WaitForWrite();
    cpu += CpuSeconds() - cpuStart;
    if (!error.empty()) state.SkipWithError(error.c_str());
    const double seconds = std::chrono::duration<double>((planned - start) + (dataEnd - dataStart)).count();
    state.SetIterationTime(seconds);
    if (writeRate == 0) g_burnSeconds = seconds;
  }
  if (sample) sampler.Report(underrunLog, queueLog, medium);
  state.counters["underruns"] = vdrive::Underruns(1, 0, 0);
  state.counters["cpu_s_per_gib"] =
      cpu / (static_cast<double>(state.iterations() * b.GetImageSize()) * 2048 / 1073741824.0);
  if (writeRate != 0) g_throttledUnderruns = vdrive::Underruns(1, 0, 0);
  state.SetBytesProcessed(state.iterations() * b.GetImageSize() * 2048);
}

void BM_ImageFile(benchmark::State& state) {
  vrlb::TVRLBurner b;
  const std::string out = (g_work / "image.iso").string();
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Plan(b, false);
    b.SaveToISOFile(out, false);
    b.WaitForWrite();
    g_imageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds() - cpuStart;
  }
  state.counters["cpu_s_per_gib"] =
      cpu / (static_cast<double>(state.iterations() * b.GetImageSize()) * 2048 / 1073741824.0);
  state.SetBytesProcessed(state.iterations() * b.GetImageSize() * 2048);
}

void BM_BurnUnthrottled(benchmark::State& state) { Burn(state, "dvd+rw formatted=1", 0); }
// 16x DVD: 16 * 1385 kB/s.
void BM_BurnDvd16x(benchmark::State& state) { Burn(state, "dvdr", 16 * 1385); }
void BM_BurnDvdPlusR16x(benchmark::State& state) { Burn(state, "dvd+r", 16 * 1385); }
// 12x BD: 12 * 4495.5 kB/s.
void BM_BurnBdR12x(benchmark::State& state) { Burn(state, "bd-r", 53946); }

BENCHMARK(BM_ImageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurnUnthrottled)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BurnDvd16x)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurnDvdPlusR16x)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurnBdR12x)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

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
    std::printf("underruns of the last throttled burn: %lld (wanted 0)\n",
                static_cast<long long>(g_throttledUnderruns));
  fs::remove_all(g_work);
  return 0;
}
