// SHA-256 of sectors in vector lanes: every way the processor can take gives
// each sector's digest exactly as the SHA library does one sector at a time,
// whatever the count (full sets of lanes, the rest, none) and the alignment.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "image/checksums.h"
#include "image/sha256_lanes.h"

namespace vrlb {
namespace {

struct TWay {
  const char* Name;
  TSha256Lanes Lanes;
};
void PrintTo(const TWay& Way, std::ostream* Os) { *Os << Way.Name; }

constexpr TWay kWays[] = {
    {"None", TSha256Lanes::None},
    {"Avx2", TSha256Lanes::Avx2},
    {"Avx512", TSha256Lanes::Avx512},
};

class Sha256LanesTest : public testing::TestWithParam<TWay> {
 protected:
  void SetUp() override {
    if (!Sha256LanesSupported(GetParam().Lanes)) GTEST_SKIP() << "this processor lacks " << GetParam().Name;
  }
};

// Random sectors one byte off an aligned buffer, hashed the way under test and
// one by one with the library.
TEST_P(Sha256LanesTest, EveryCountMatchesTheLibraryOnUnalignedData) {
  std::mt19937 random(2048);
  for (size_t count : {0, 1, 15, 16, 17, 33, 100}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> buffer(count * kLaneSectorBytes + 64);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
    const uint8_t* data = buffer.data() + 1;
    std::vector<TDigest> got(count + 1);
    const TDigest guard{1, 2, 3};
    got[count] = guard;
    Sha256SectorsWith(GetParam().Lanes, data, count, got.data());
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(HexOf(got[i]), HexOf(Sha256Of(data + i * kLaneSectorBytes, kLaneSectorBytes))) << "sector " << i;
    EXPECT_EQ(got[count], guard) << "a digest past the count was written";
  }
}

// Published digests, and sectors that differ from their neighbours in one bit
// only (a lane mixed up with another shows).
TEST_P(Sha256LanesTest, KnownDigestsAndNeighboursOneBitApart) {
  const struct {
    uint8_t Fill;
    const char* Hex;
  } kKnown[] = {
      // sha256sum of 2048 bytes of each.
      {0x00, "e5a00aa9991ac8a5ee3109844d84a55583bd20572ad3ffcd42792f3c36b183ad"},
      {'a', "b2a3a502fdfc34f4e3edfa94b7f3109cd972d87a4fec63ab21a6673379ccf7ad"},
  };
  for (const auto& k : kKnown) {
    std::vector<uint8_t> sectors(17 * kLaneSectorBytes, k.Fill);
    std::vector<TDigest> got(17);
    Sha256SectorsWith(GetParam().Lanes, sectors.data(), 17, got.data());
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(HexOf(got[i]), k.Hex) << "sector " << i << " of " << int{k.Fill};
  }
  std::vector<uint8_t> sectors(32 * kLaneSectorBytes, 0);
  for (size_t i = 0; i < 32; ++i) sectors[i * kLaneSectorBytes + (i * 67) % kLaneSectorBytes] ^= 0x80 >> (i % 8);
  std::vector<TDigest> got(32);
  Sha256SectorsWith(GetParam().Lanes, sectors.data(), 32, got.data());
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(got[i], Sha256Of(sectors.data() + i * kLaneSectorBytes, kLaneSectorBytes)) << "sector " << i;
}

INSTANTIATE_TEST_SUITE_P(Ways, Sha256LanesTest, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<TWay>& Info) { return std::string(Info.param.Name); });

// The entry point takes a supported way and gives the same digests.
TEST(Sha256Lanes, TheChosenWayIsSupportedAndMatches) {
  EXPECT_TRUE(Sha256LanesSupported(Sha256LanesChosen()));
  std::vector<uint8_t> sectors(40 * kLaneSectorBytes);
  std::mt19937 random(7);
  for (uint8_t& b : sectors) b = static_cast<uint8_t>(random());
  std::vector<TDigest> got(40);
  Sha256Sectors(sectors.data(), 40, got.data());
  for (size_t i = 0; i < 40; ++i)
    EXPECT_EQ(got[i], Sha256Of(sectors.data() + i * kLaneSectorBytes, kLaneSectorBytes)) << "sector " << i;
}

// Sectors from anywhere, in any order, go side by side: each digest lands
// where its own pointer says, also when the sectors overlap one another.
TEST(Sha256Lanes, AListOfScatteredSectorsGivesEachItsOwnDigest) {
  std::mt19937 random(11);
  std::vector<uint8_t> buffer(64 * kLaneSectorBytes);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (size_t count : {1, 16, 37}) {
    SCOPED_TRACE(count);
    std::vector<const uint8_t*> rows(count);
    for (const uint8_t*& r : rows) r = buffer.data() + random() % (buffer.size() - kLaneSectorBytes);
    std::vector<TDigest> digests(count);
    std::vector<TDigest*> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = &digests[count - 1 - i];
    Sha256SectorList(rows.data(), count, out.data());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(*out[i], Sha256Of(rows[i], kLaneSectorBytes)) << "sector " << i;
  }
}

}  // namespace
}  // namespace vrlb
