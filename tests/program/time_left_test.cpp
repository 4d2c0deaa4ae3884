// The estimate of the time a job still needs.
#include <gtest/gtest.h>

#include "program/time_left.h"

namespace vrlb {
namespace {

TEST(TimeLeft, FollowsTheRecentRateAndSaysNothingTooEarly) {
  TTimeLeft t;
  EXPECT_EQ(t.Update(0, 0, 1000), -1);
  EXPECT_EQ(t.Update(1000, 10, 1000), -1) << "under two seconds seen";
  // 10 units a second: 970 left at 3 s take 97 s.
  EXPECT_EQ(t.Update(3000, 30, 1000), 97);
  // Four ticks of a half-second timer that fires 5% early are two seconds.
  TTimeLeft early;
  for (uint64_t ms = 0; ms < 1900; ms += 475) EXPECT_EQ(early.Update(ms, static_cast<double>(ms), 10000), -1) << ms;
  EXPECT_GE(early.Update(1900, 1900, 10000), 0);
  // No progress at all: no estimate rather than an infinite one.
  TTimeLeft idle;
  idle.Update(0, 0, 100);
  EXPECT_EQ(idle.Update(5000, 0, 100), -1);
  // The rate of the last twenty seconds: a slow start is forgotten.
  TTimeLeft s;
  s.Update(0, 0, 10000);
  s.Update(60000, 60, 10000);  // 1 a second for a minute
  for (uint64_t ms = 61000; ms <= 90000; ms += 1000) s.Update(ms, 60 + static_cast<double>(ms - 60000) / 10, 10000);
  // Now 100 a second: (10000 - 3060) / 100.
  EXPECT_EQ(s.Update(91000, 3160, 10000), 69);
  EXPECT_EQ(s.Update(92000, 10000, 10000), 0) << "done";
  // A new job without Reset (progress going back) starts over.
  EXPECT_EQ(s.Update(93000, 5, 10000), -1);
}

TEST(TimeLeft, Text) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{-1, ""}, {0, "0:00 left"}, {65, "1:05 left"}, {3599, "59:59 left"}, {3723, "1:02:03 left"}};
  for (const auto& c : cases) EXPECT_EQ(TimeLeftText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace vrlb
