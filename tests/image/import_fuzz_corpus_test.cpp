// The fuzzing corpus of the session importer replayed under the sanitizers of
// this build: seeds written by this project, genisoimage and xorriso, broken
// discs made by hand, and every input a fuzzing run turned into a finding.
#include <gtest/gtest.h>

#include <cstring>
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

// The discs broken by hand in their Rock Ridge fields: each is read with a
// refusal naming the fault, so the seeds reach the checks they are for.
TEST(ImportFuzzCorpus, HandBrokenRockRidgeSeedsAreRefusedWithALine) {
  int inputs = 0;
  for (const auto& e : std::filesystem::directory_iterator(VRLB_SOURCE_DIR "/fuzz/corpus")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("broken-rr-", 0) != 0) continue;
    SCOPED_TRACE(name);
    const std::string bytes = test::ReadFile(e.path().string());
    std::string log;
    test::LogTo sink([&log](const std::string& line, uint8_t) { log += line + "\n"; });
    TCompilationTables tables;
    TCompilation comp(nullptr, tables);
    comp.SetLogSink(&sink);
    const auto read = [&bytes](uint32_t lba, uint16_t count, uint8_t* buf) {
      if ((uint64_t{lba} + count) * 2048 > bytes.size()) return false;
      std::memcpy(buf, bytes.data() + uint64_t{lba} * 2048, size_t{count} * 2048);
      return true;
    };
    TSessionImport import(comp, fuzz::OneSessionSource(read, [&bytes] { return uint64_t{bytes.size() / 2048}; }));
    TDiscTree tree;
    ASSERT_TRUE(import.ReadSession(-1, tree));
    EXPECT_FALSE(tree.Refused.empty()) << log;
    ++inputs;
  }
  EXPECT_GE(inputs, 16);
}

}  // namespace
}  // namespace vrlb
