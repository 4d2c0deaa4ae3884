#include <gtest/gtest.h>

#include "platform/Clock.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every library wait in the tests is scaled: a library second lasts a millisecond.
  vrlb::SetTimeScale(0.001);
  return RUN_ALL_TESTS();
}
