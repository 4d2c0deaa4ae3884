// El Torito boot record and boot catalog bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/ecma119_records.h"
#include "image/el_torito.h"

namespace vrlb {
namespace {

using Bytes = std::vector<uint8_t>;

// The sector is prefilled with 0x5A, so comparing all of it with zeros plus the expected fields
// fails on a byte that Write leaves untouched.
TEST(ElTorito, BootRecordCarriesOnlyItsFields) {
  uint8_t s[kSectorSize];
  std::memset(s, 0x5A, sizeof s);
  TBootRecord{29}.Write(s);
  Bytes expected(kSectorSize, 0);
  const Bytes head = {0, 'C', 'D', '0', '0', '1', 1};
  std::copy(head.begin(), head.end(), expected.begin());
  const std::string id = "EL TORITO SPECIFICATION";
  std::copy(id.begin(), id.end(), expected.begin() + 7);
  // Offset 71 is the low byte of a 32-bit little-endian sector number, so 29 fits in it and bytes
  // 72 to 74 stay zero.
  expected[71] = 29;
  EXPECT_EQ(Bytes(s, s + kSectorSize), expected);

  const auto back = TBootRecord::Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CatalogSector, 29u);
  s[30] = 'X';  // trailing bytes of the system identifier must be zero
  EXPECT_EQ(TBootRecord::Parse(s).Reason(), "BOOT SYSTEM IS NOT EL TORITO");
  // The X at offset 30 is still there, so the changed reason shows that Parse checks the type byte
  // before the system identifier.
  s[0] = 1;
  EXPECT_EQ(TBootRecord::Parse(s).Reason(), "NOT A BOOT RECORD");
}

TEST(ElTorito, MediaTypeFollowsTheExactImageSize) {
  const struct {
    // Only an exact floppy size selects types 1 to 3: 1474560 gives 2, while 1476608, one
    // 2048-byte sector more, falls to 4.
    int64_t bytes;
    uint8_t type;
  } cases[] = {{1228800, 1}, {1474560, 2}, {2949120, 3}, {1476608, 4}, {0, 4}, {10 * 1024 * 1024, 4}};
  for (const auto& c : cases) EXPECT_EQ(BootMediaType(c.bytes), c.type) << c.bytes;
}

TEST(ElTorito, CatalogChecksumMakesTheWordsSumToZero) {
  TBootCatalog c;
  c.IdString = "Vorla CD/DVD Burner";
  c.MediaType = BootMediaType(1474560);
  c.ImageSector = 30;
  uint8_t s[kSectorSize];
  std::memset(s, 0x77, sizeof s);
  c.Write(s);

  uint16_t sum = 0;
  // The cast keeps the sum modulo 65536, which is how the checksum is defined.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + GetLE16(s + i));
  EXPECT_EQ(sum, 0);
  // A nonzero checksum word shows that the zero sum comes from a computed value, not from an empty
  // entry.
  EXPECT_NE(GetLE16(s + 28), 0);
  EXPECT_EQ(Bytes(s, s + 2), (Bytes{1, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 4)), "Vorla CD/DVD Burner");
  EXPECT_EQ(Bytes(s + 30, s + 44), (Bytes{0x55, 0xAA, 0x88, 2, 0, 0, 0, 0, 1, 0, 30, 0, 0, 0}));
  for (int i = 64; i < kSectorSize; ++i) ASSERT_EQ(s[i], 0) << i;

  const auto back = TBootCatalog::Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->IdString, c.IdString);
  EXPECT_EQ(back->MediaType, 2);
  EXPECT_EQ(back->ImageSector, 30u);
  // Offset 5 is the high byte of its word, so turning 'o' (0x6F) into 0x6E lowers the sum by 256.
  s[5] ^= 0x01;  // a changed byte breaks the sum
  EXPECT_EQ(TBootCatalog::Parse(s).Reason(), "VALIDATION ENTRY CHECKSUM DOES NOT SUM TO 0");
  // The sum is still wrong here, so this reason proves that the key bytes are checked before the
  // checksum.
  s[31] = 0;
  EXPECT_EQ(TBootCatalog::Parse(s).Reason(), "VALIDATION ENTRY WITHOUT KEY BYTES 55 AA");
}

}  // namespace
}  // namespace vrlb
