// SHA-256 of many 2048-byte sectors at once. A session's sector digests are
// independent messages of one length, so they hash side by side in the lanes
// of the processor's vector registers (lane i of every register holds the
// state of sector i), where the processor has wide enough ones; elsewhere, and
// for the few sectors left over, one sector at a time with the SHA library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vrlb {

inline constexpr size_t kDigestBytes = 32;
using TDigest = std::array<uint8_t, kDigestBytes>;

inline constexpr size_t kLaneSectorBytes = 2048;

// Out[i] = SHA-256 of the 2048 bytes at Data + i * 2048, for i < Count. Data
// needs no alignment.
void Sha256Sectors(const uint8_t* Data, size_t Count, TDigest* Out);
// *Out[i] = SHA-256 of the 2048 bytes at Sectors[i], for i < Count: sectors
// from anywhere (the full ones of many small files) side by side.
void Sha256SectorList(const uint8_t* const* Sectors, size_t Count, TDigest* const* Out);

// ---- the ways it can take (for tests and the benchmark) ----

enum class TSha256Lanes {
  None,    // one sector at a time, with the SHA library
  Avx2,    // 8 sectors at a time in 256-bit registers
  Avx512,  // 16 sectors at a time in 512-bit registers
};

// Whether this processor (and its operating system) can run Lanes.
bool Sha256LanesSupported(TSha256Lanes Lanes);
// The way Sha256Sectors takes on this processor.
TSha256Lanes Sha256LanesChosen();
// Sha256Sectors the way Lanes (None where the processor cannot run it); the
// sectors short of a full set of lanes go one at a time.
void Sha256SectorsWith(TSha256Lanes Lanes, const uint8_t* Data, size_t Count, TDigest* Out);

}  // namespace vrlb
