// UTF-8 text, UCS-2 and upper case; the date-time type and file times.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/DateTime.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

// A byte that does not belong to a valid sequence becomes the character of the same value, so
// decoding never fails or drops input: the truncated E2 82 gives two characters. F4 90 80 80 is
// refused because it would lie above U+10FFFF.
TEST(Utf8, DecodesAndReadsInvalidBytesAsLatin1) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  for (const Case& c :
       {Case{"abc", U"abc"}, Case{"\xC3\xA9", U"\u00E9"}, Case{"\xE9t\xE9", U"\u00E9t\u00E9"},
        Case{"\xC0\xAF", U"\u00C0\u00AF"},            // overlong
        Case{"\xED\xA0\x80", U"\u00ED\u00A0\u0080"},  // surrogate
        Case{"\xE2\x82", U"\u00E2\u0082"},            // truncated
        Case{"\xF0\x9F\x98\x80!", U"\U0001F600!"}, Case{"\xF4\x90\x80\x80", U"\u00F4\u0090\u0080\u0080"}}) {
    EXPECT_EQ(Utf8Decode(c.in), c.out) << c.in;
    // The length counts characters, not bytes, and must agree with the decoder on invalid input
    // too.
    EXPECT_EQ(Utf8Length(c.in), c.out.size()) << c.in;
  }
  // The expected literal is split before "a", which is a hex digit and would otherwise be read as
  // part of the \x80 escape.
  EXPECT_EQ(Utf8Encode(U"\u00E9\U0001F600a\u20AC"),
            "\xC3\xA9\xF0\x9F\x98\x80"
            "a\xE2\x82\xAC");
  // The limit is in characters: two of them keep four bytes here.
  EXPECT_EQ(Utf8Left("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(Utf8Left("ab", 5), "ab");
}

TEST(Ucs2, BigEndianWithReplacementOutsideThePlane) {
  EXPECT_EQ(Ucs2BE("A\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC"),
            (std::vector<uint8_t>{0, 'A', 0, 0xE9, 0, '_', 0x20, 0xAC}));
  // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600. DC00 has no first half before it.
  const std::vector<uint8_t> pair{0xD8, 0x3D, 0xDE, 0x00, 0, 'x', 0xDC, 0x00, 0x20, 0xAC, 0x7F};
  // A UTF-16 pair some writers record decodes to its character; a lone
  // surrogate becomes "_"; an odd last byte is ignored.
  EXPECT_EQ(FromUcs2BE(pair.data(), pair.size()), "\xF0\x9F\x98\x80x_\xE2\x82\xAC");
  const std::vector<uint8_t> round = Ucs2BE("Caf\xC3\xA9 Men\xC3\xBC");
  EXPECT_EQ(FromUcs2BE(round.data(), round.size()), "Caf\xC3\xA9 Men\xC3\xBC");
}

TEST(UpperCase, ChangesAsciiLettersOnly) { EXPECT_EQ(UpperCase("abc xyz-09 \xC3\xA9"), "ABC XYZ-09 \xC3\xA9"); }

TEST(DateTime, EncodesDaysSince1899) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    double value;
  };
  // Day 0 is 1899-12-30 and 1900 has no leap day, so March 1 is 2 + 31 + 28 = 61. The time is the
  // fraction of the day: 6:00 is .25. The last case, one millisecond before midnight, must not
  // round into the next day.
  for (const Case& c :
       {Case{1899, 12, 30, 0, 0, 0, 0, 0.0}, Case{1900, 3, 1, 0, 0, 0, 0, 61.0}, Case{1970, 1, 1, 0, 0, 0, 0, 25569.0},
        Case{2000, 1, 1, 12, 0, 0, 0, 36526.5}, Case{2024, 2, 29, 6, 0, 0, 0, 45351.25},
        Case{2026, 12, 14, 23, 59, 59, 999, 46370.0 + 86399999.0 / 86400000.0}}) {
    const TDateTime dt = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    EXPECT_DOUBLE_EQ(dt, c.value) << c.y << "-" << c.mo << "-" << c.d;
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}));
  }
}

class WithZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (had_) saved_ = old;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so had_ decides which to restore.
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(WithZone, FileTimesAreLocal) {
  Zone("UTC0");
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_DOUBLE_EQ(UnixToDateTime(86400, 500000000), 25570.0 + 500.0 / 86400000.0);
  // POSIX signs run backwards: CET-1 is one hour ahead of UTC, two in summer, so 12:00 UTC reads
  // 13:00 in January and 14:00 in July.
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t summer = 1719835200;  // 2024-07-01 12:00 UTC
  const int64_t winter = 1704110400;  // 2024-01-01 12:00 UTC
  EXPECT_DOUBLE_EQ(UnixToDateTime(summer), EncodeDateTime(2024, 7, 1, 14, 0, 0));
  EXPECT_DOUBLE_EQ(UnixToDateTime(winter), EncodeDateTime(2024, 1, 1, 13, 0, 0));
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(summer)), summer);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(winter)), winter);
  EXPECT_EQ(StandardUtcOffsetMinutes(), 60);  // daylight saving not applied
  Zone("EST5EDT,M3.2.0,M11.1.0");
  // Minutes east of UTC, the opposite sign to TZ: EST5 gives -5 * 60.
  EXPECT_EQ(StandardUtcOffsetMinutes(), -300);
}

}  // namespace
}  // namespace vrlb
