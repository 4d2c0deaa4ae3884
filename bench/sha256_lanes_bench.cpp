// MB/s of the sector digests of a session, one sector at a time with the SHA
// library against each lane way this processor has, on one thread: over a
// recorder job's worth of sectors (512 KiB, hashed again and again from the
// cache) and over 64 MiB (from memory). Pin it: taskset -c 12 bench_sha256_lanes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "image/sha256_lanes.h"

namespace {

using vrlb::kLaneSectorBytes;
using vrlb::TDigest;
using vrlb::TSha256Lanes;

// MB/s of the fastest of a few runs, each hashing Sectors sectors until about
// a quarter of a second passed.
double MegabytesPerSecond(TSha256Lanes Lanes, const std::vector<uint8_t>& Data, size_t Sectors) {
  std::vector<TDigest> out(Sectors);
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    double seconds = 0;
    do {
      for (size_t at = 0; at + Sectors <= Data.size() / kLaneSectorBytes; at += Sectors) {
        vrlb::Sha256SectorsWith(Lanes, Data.data() + at * kLaneSectorBytes, Sectors, out.data());
        bytes += Sectors * kLaneSectorBytes;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < 0.25);
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  struct {
    const char* Name;
    TSha256Lanes Lanes;
  } const kWays[] = {
      {"library, one sector at a time", TSha256Lanes::None},
      {"AVX2, 8 lanes", TSha256Lanes::Avx2},
      {"AVX-512, 16 lanes", TSha256Lanes::Avx512},
  };
  std::mt19937 random(1);
  const struct {
    const char* Name;
    size_t Bytes;
  } kSizes[] = {{"512 KiB, cached", size_t{512} * 1024}, {"64 MiB", size_t{64} * 1024 * 1024}};
  for (const auto& size : kSizes) {
    std::vector<uint8_t> data(size.Bytes);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const size_t sectors = size.Bytes / kLaneSectorBytes;
    std::printf("%s:\n", size.Name);
    double library = 0;
    for (const auto& way : kWays) {
      if (!vrlb::Sha256LanesSupported(way.Lanes)) {
        std::printf("  %-40s not on this processor\n", way.Name);
        continue;
      }
      const double mbps = MegabytesPerSecond(way.Lanes, data, std::min<size_t>(sectors, 256));
      if (way.Lanes == TSha256Lanes::None) library = mbps;
      std::printf("  %-40s %8.0f MB/s  %5.2fx the library%s\n", way.Name, mbps, mbps / library,
                  way.Lanes == vrlb::Sha256LanesChosen() ? "  (chosen)" : "");
    }
  }
  return 0;
}
