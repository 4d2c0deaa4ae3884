#include "image/sha256_lanes.h"

// GCC 12's vector headers make the "undefined" register that some intrinsics
// start from by initialising it from itself, which its own -Wuninitialized
// then reports in every function that uses them (fixed in later releases).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <cpuid.h>

#include <algorithm>
#include <nettle/sha2.h>

namespace vrlb {

namespace {

// The vector code is compiled for its instruction sets function by function:
// the library runs on processors without them, and takes them only where the
// processor says at run time that it has them.
#define VRLB_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline
#define VRLB_AVX512_ENTRY __attribute__((target("avx512f,avx512bw")))
#define VRLB_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define VRLB_AVX2_ENTRY __attribute__((target("avx2")))

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlockBytes = 64;
constexpr size_t kDataBlocks = kLaneSectorBytes / kBlockBytes;

constexpr uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Every message here is 2048 bytes long, so the block its padding makes (0x80,
// zeros, the length in bits, big-endian) is the same for all of them: its
// schedule, round constants added, is computed once.
struct TPadSchedule {
  uint32_t Words[64] = {};
};
constexpr TPadSchedule MakePadSchedule() {
  uint32_t w[64] = {};
  w[0] = 0x80000000u;
  w[15] = static_cast<uint32_t>(kLaneSectorBytes * 8);
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Ror(w[t - 15], 7) ^ Ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Ror(w[t - 2], 17) ^ Ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
  TPadSchedule p;
  for (int t = 0; t < 64; ++t) p.Words[t] = w[t] + kRound[t];
  return p;
}
constexpr TPadSchedule kPad = MakePadSchedule();

void OneByOne(const uint8_t* const* Rows, size_t Count, TDigest* const* Out) {
  for (size_t i = 0; i < Count; ++i) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, kLaneSectorBytes, Rows[i]);
    sha256_digest(&c, kDigestBytes, Out[i]->data());
  }
}

// The digests of Lanes messages from their final states, State[j][lane] the
// j-th state word of a lane.
template <size_t Lanes>
void PutDigests(const uint32_t (&State)[8][Lanes], TDigest* const* Out) {
  for (size_t lane = 0; lane < Lanes; ++lane) {
    TDigest& d = *Out[lane];
    for (size_t j = 0; j < 8; ++j) {
      const uint32_t v = State[j][lane];
      d[4 * j] = static_cast<uint8_t>(v >> 24);
      d[4 * j + 1] = static_cast<uint8_t>(v >> 16);
      d[4 * j + 2] = static_cast<uint8_t>(v >> 8);
      d[4 * j + 3] = static_cast<uint8_t>(v);
    }
  }
}

// ---- 16 lanes of 512 bits ----

VRLB_AVX512 __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
VRLB_AVX512 __m512i Xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

VRLB_AVX512 void Round(__m512i a, __m512i b, __m512i c, __m512i& d, __m512i e, __m512i f, __m512i g, __m512i& h,
                       __m512i wk) {
  const __m512i s1 = Xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
  const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);  // e ? f : g
  const __m512i t1 = Add(Add(h, s1), Add(ch, wk));
  const __m512i s0 = Xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
  const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xe8);  // at least two of a, b, c
  d = Add(d, t1);
  h = Add(t1, Add(s0, maj));
}

// The schedule's word t (16 <= t < 64) of every lane, in place of word
// t - 16 in W, a ring of the last 16.
VRLB_AVX512 __m512i NextWord(__m512i (&W)[16], int t) {
  const __m512i x = W[(t - 15) & 15], y = W[(t - 2) & 15];
  const __m512i s0 = Xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
  const __m512i s1 = Xor3(_mm512_ror_epi32(y, 17), _mm512_ror_epi32(y, 19), _mm512_srli_epi32(y, 10));
  W[t & 15] = Add(Add(s1, W[(t - 7) & 15]), Add(s0, W[t & 15]));
  return W[t & 15];
}

// The schedule word t with its round constant: of the block whose first 16
// words W holds, or of the padding block.
template <bool Pad>
VRLB_AVX512 __m512i WordAndConstant(__m512i (&W)[16], int t) {
  if constexpr (Pad) {
    return _mm512_set1_epi32(static_cast<int>(kPad.Words[t]));
  } else {
    return Add(t < 16 ? W[t] : NextWord(W, t), _mm512_set1_epi32(static_cast<int>(kRound[t])));
  }
}

// The 64 rounds over one block of every lane (W as WordAndConstant takes it).
template <bool Pad>
VRLB_AVX512 void Rounds(__m512i (&State)[8], __m512i (&W)[16]) {
  __m512i a = State[0], b = State[1], c = State[2], d = State[3];
  __m512i e = State[4], f = State[5], g = State[6], h = State[7];
#pragma GCC unroll 8
  for (int t = 0; t < 64; t += 8) {
    Round(a, b, c, d, e, f, g, h, WordAndConstant<Pad>(W, t));
    Round(h, a, b, c, d, e, f, g, WordAndConstant<Pad>(W, t + 1));
    Round(g, h, a, b, c, d, e, f, WordAndConstant<Pad>(W, t + 2));
    Round(f, g, h, a, b, c, d, e, WordAndConstant<Pad>(W, t + 3));
    Round(e, f, g, h, a, b, c, d, WordAndConstant<Pad>(W, t + 4));
    Round(d, e, f, g, h, a, b, c, WordAndConstant<Pad>(W, t + 5));
    Round(c, d, e, f, g, h, a, b, WordAndConstant<Pad>(W, t + 6));
    Round(b, c, d, e, f, g, h, a, WordAndConstant<Pad>(W, t + 7));
  }
  State[0] = Add(State[0], a);
  State[1] = Add(State[1], b);
  State[2] = Add(State[2], c);
  State[3] = Add(State[3], d);
  State[4] = Add(State[4], e);
  State[5] = Add(State[5], f);
  State[6] = Add(State[6], g);
  State[7] = Add(State[7], h);
}

// W[j], lane i = big-endian word j of block Block of the i-th message (at
// Rows[i]), from 16 rows (one block of each message) byte-swapped and transposed.
VRLB_AVX512 void LoadByTranspose(const uint8_t* const* Rows, size_t Block, __m512i (&W)[16]) {
  const __m512i swap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  __m512i r[16];
  for (size_t i = 0; i < 16; ++i) r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(Rows[i] + Block * kBlockBytes), swap);
  // Within each 128-bit quarter: pairs of rows, then fours.
  __m512i t[16];
  for (size_t i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + m], quarter k: word 4k + m of rows 4g .. 4g + 3.
  __m512i u[16];
  for (size_t g = 0; g < 16; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // Then the quarters across registers.
  for (size_t m = 0; m < 4; ++m) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
    const __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xdd);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xdd);
    W[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    W[4 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    W[8 + m] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    W[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

VRLB_AVX512_ENTRY void Sixteen(const uint8_t* const* Rows, TDigest* const* Out) {
  __m512i state[8];
  for (size_t j = 0; j < 8; ++j) state[j] = _mm512_set1_epi32(static_cast<int>(kInitial[j]));
  __m512i w[16];
  for (size_t b = 0; b < kDataBlocks; ++b) {
    LoadByTranspose(Rows, b, w);
    Rounds<false>(state, w);
  }
  Rounds<true>(state, w);
  alignas(64) uint32_t words[8][16];
  for (size_t j = 0; j < 8; ++j) _mm512_store_si512(words[j], state[j]);
  PutDigests(words, Out);
}

// ---- 8 lanes of 256 bits ----

VRLB_AVX2 __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
VRLB_AVX2 __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
template <int N>
VRLB_AVX2 __m256i Ror(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

VRLB_AVX2 void Round(__m256i a, __m256i b, __m256i c, __m256i& d, __m256i e, __m256i f, __m256i g, __m256i& h,
                     __m256i wk) {
  const __m256i s1 = Xor(Xor(Ror<6>(e), Ror<11>(e)), Ror<25>(e));
  const __m256i ch = Xor(_mm256_and_si256(Xor(f, g), e), g);
  const __m256i t1 = Add(Add(h, s1), Add(ch, wk));
  const __m256i s0 = Xor(Xor(Ror<2>(a), Ror<13>(a)), Ror<22>(a));
  const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  d = Add(d, t1);
  h = Add(t1, Add(s0, maj));
}

VRLB_AVX2 __m256i NextWord(__m256i (&W)[16], int t) {
  const __m256i x = W[(t - 15) & 15], y = W[(t - 2) & 15];
  const __m256i s0 = Xor(Xor(Ror<7>(x), Ror<18>(x)), _mm256_srli_epi32(x, 3));
  const __m256i s1 = Xor(Xor(Ror<17>(y), Ror<19>(y)), _mm256_srli_epi32(y, 10));
  W[t & 15] = Add(Add(s1, W[(t - 7) & 15]), Add(s0, W[t & 15]));
  return W[t & 15];
}

template <bool Pad>
VRLB_AVX2 __m256i WordAndConstant(__m256i (&W)[16], int t) {
  if constexpr (Pad) {
    return _mm256_set1_epi32(static_cast<int>(kPad.Words[t]));
  } else {
    return Add(t < 16 ? W[t] : NextWord(W, t), _mm256_set1_epi32(static_cast<int>(kRound[t])));
  }
}

template <bool Pad>
VRLB_AVX2 void Rounds(__m256i (&State)[8], __m256i (&W)[16]) {
  __m256i a = State[0], b = State[1], c = State[2], d = State[3];
  __m256i e = State[4], f = State[5], g = State[6], h = State[7];
#pragma GCC unroll 8
  for (int t = 0; t < 64; t += 8) {
    Round(a, b, c, d, e, f, g, h, WordAndConstant<Pad>(W, t));
    Round(h, a, b, c, d, e, f, g, WordAndConstant<Pad>(W, t + 1));
    Round(g, h, a, b, c, d, e, f, WordAndConstant<Pad>(W, t + 2));
    Round(f, g, h, a, b, c, d, e, WordAndConstant<Pad>(W, t + 3));
    Round(e, f, g, h, a, b, c, d, WordAndConstant<Pad>(W, t + 4));
    Round(d, e, f, g, h, a, b, c, WordAndConstant<Pad>(W, t + 5));
    Round(c, d, e, f, g, h, a, b, WordAndConstant<Pad>(W, t + 6));
    Round(b, c, d, e, f, g, h, a, WordAndConstant<Pad>(W, t + 7));
  }
  State[0] = Add(State[0], a);
  State[1] = Add(State[1], b);
  State[2] = Add(State[2], c);
  State[3] = Add(State[3], d);
  State[4] = Add(State[4], e);
  State[5] = Add(State[5], f);
  State[6] = Add(State[6], g);
  State[7] = Add(State[7], h);
}

// W[8 * Half + j], lane i = big-endian word 8 * Half + j of block Block of the
// i-th message (at Rows[i]), by an 8 by 8 transpose of half-blocks.
VRLB_AVX2 void LoadHalf(const uint8_t* const* Rows, size_t Block, size_t Half, __m256i (&W)[16]) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  __m256i r[8];
  for (size_t i = 0; i < 8; ++i)
    r[i] = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Rows[i] + Block * kBlockBytes + Half * 32)), swap);
  __m256i t[8];
  for (size_t i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + m], half k: word 4k + m of rows 4g .. 4g + 3.
  __m256i u[8];
  for (size_t g = 0; g < 8; g += 4) {
    u[g] = _mm256_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm256_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  for (size_t m = 0; m < 4; ++m) {
    W[8 * Half + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
    W[8 * Half + 4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
  }
}

VRLB_AVX2_ENTRY void Eight(const uint8_t* const* Rows, TDigest* const* Out) {
  __m256i state[8];
  for (size_t j = 0; j < 8; ++j) state[j] = _mm256_set1_epi32(static_cast<int>(kInitial[j]));
  __m256i w[16];
  for (size_t b = 0; b < kDataBlocks; ++b) {
    LoadHalf(Rows, b, 0, w);
    LoadHalf(Rows, b, 1, w);
    Rounds<false>(state, w);
  }
  Rounds<true>(state, w);
  alignas(32) uint32_t words[8][8];
  for (size_t j = 0; j < 8; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(words[j]), state[j]);
  PutDigests(words, Out);
}

bool HasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0;
}

}  // namespace

bool Sha256LanesSupported(TSha256Lanes Lanes) {
  __builtin_cpu_init();
  switch (Lanes) {
    case TSha256Lanes::None: return true;
    case TSha256Lanes::Avx2: return __builtin_cpu_supports("avx2") != 0;
    case TSha256Lanes::Avx512: return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }
  return false;
}

TSha256Lanes Sha256LanesChosen() {
  static const TSha256Lanes kChosen = [] {
    if (Sha256LanesSupported(TSha256Lanes::Avx512)) return TSha256Lanes::Avx512;
    // The library's code for the processor's SHA instructions is faster
    // than 8 lanes; without them, 8 lanes are several times faster.
    if (Sha256LanesSupported(TSha256Lanes::Avx2) && !HasShaInstructions()) return TSha256Lanes::Avx2;
    return TSha256Lanes::None;
  }();
  return kChosen;
}

namespace {

// Lanes is one the processor runs.
void ListWith(TSha256Lanes Lanes, const uint8_t* const* Rows, size_t Count, TDigest* const* Out) {
  size_t done = 0;
  if (Lanes == TSha256Lanes::Avx512) {
    for (; Count - done >= 16; done += 16) Sixteen(Rows + done, Out + done);
  } else if (Lanes == TSha256Lanes::Avx2) {
    for (; Count - done >= 8; done += 8) Eight(Rows + done, Out + done);
  }
  OneByOne(Rows + done, Count - done, Out + done);
}

// Consecutive sectors, as lists of a few sets of lanes at a time.
void SectorsWith(TSha256Lanes Lanes, const uint8_t* Data, size_t Count, TDigest* Out) {
  constexpr size_t kBatch = 64;
  const uint8_t* rows[kBatch];
  TDigest* out[kBatch];
  for (size_t done = 0; done < Count;) {
    const size_t n = std::min(kBatch, Count - done);
    for (size_t i = 0; i < n; ++i) {
      rows[i] = Data + (done + i) * kLaneSectorBytes;
      out[i] = Out + done + i;
    }
    ListWith(Lanes, rows, n, out);
    done += n;
  }
}

}  // namespace

void Sha256SectorsWith(TSha256Lanes Lanes, const uint8_t* Data, size_t Count, TDigest* Out) {
  SectorsWith(Sha256LanesSupported(Lanes) ? Lanes : TSha256Lanes::None, Data, Count, Out);
}

void Sha256Sectors(const uint8_t* Data, size_t Count, TDigest* Out) {
  SectorsWith(Sha256LanesChosen(), Data, Count, Out);
}

void Sha256SectorList(const uint8_t* const* Sectors, size_t Count, TDigest* const* Out) {
  ListWith(Sha256LanesChosen(), Sectors, Count, Out);
}

}  // namespace vrlb
