// The fuzzing corpus of the session importer replayed under the sanitizers of
// this build: seeds written by this project, genisoimage and xorriso, broken
// discs made by hand, and every input a fuzzing run turned into a finding.
#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/import_target.h"
#include "image_checks.h"

namespace vrlb {
namespace {

TEST(ImportFuzzCorpus, EveryInputImportsWithoutFault) {
  int inputs = 0;
  for (const auto& e : std::filesystem::directory_iterator(VRLB_SOURCE_DIR "/fuzz/corpus")) {
    SCOPED_TRACE(e.path().filename().string());
    const std::string bytes = test::ReadFile(e.path().string());
    const int files = fuzz::ImportDiscBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The well-formed seeds hold three files each.
    const std::string name = e.path().filename().string();
    if (name.rfind("broken-", 0) != 0 && name.rfind("crash-", 0) != 0 && name.rfind("finding-", 0) != 0) {
      EXPECT_EQ(files, 3);
    }
    ++inputs;
  }
  EXPECT_GE(inputs, 9);
}

}  // namespace
}  // namespace vrlb
