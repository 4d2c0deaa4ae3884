// The medium table against MMC: for every profile the library writes or
// reads, what a burn of it must do.
#include <gtest/gtest.h>

#include <set>

#include "device/medium_rules.h"
#include "device/zrDrvLib.h"

namespace vrlb {
namespace {

using F = TMediumFamily;
using W = TWriteStrategy;
using S = TFreeSpaceRule;

struct Expected {
  uint16_t profile;
  unsigned code;
  const char* typeName;  // DiscTypeString of the code
  F family;
  double unitKBps;
  W strategy;
  bool simulation;
  uint8_t closeTrack, closeSession, closeDisc;
  uint16_t ecc;
  uint64_t sessionOf100;  // blocks a 100-sector session takes
  S free;
};

// MMC-6 profile list; close functions of CLOSE TRACK/SESSION: 001b track,
// 010b session (on CD and DVD-R finalising by the write page's multi-session
// field), 110b finalise (DVD+R, BD-R).
const Expected kProfiles[] = {
    {0x0008, 1, "CD-ROM", F::CD, 176.4, W::ReadOnly, false, 0, 0, 0, 1, 102, S::None},
    {0x0009, 2, "CD-R", F::CD, 176.4, W::TrackAtOnce, true, 0, 2, 2, 1, 102, S::InvisibleTrack},
    {0x000A, 3, "CD-RW", F::CD, 176.4, W::TrackAtOnce, true, 0, 2, 2, 1, 102, S::InvisibleTrack},
    {0x0010, 4, "DVD-ROM", F::DVD, 1385, W::ReadOnly, false, 0, 0, 0, 16, 100, S::None},
    {0x0011, 5, "DVD-R", F::DVD, 1385, W::DvdMinus, true, 1, 2, 2, 16, 112, S::InvisibleTrack},
    {0x0012, 6, "DVD-RAM", F::DVD, 1385, W::RandomAccess, false, 0, 0, 0, 16, 100, S::FormattedCapacity},
    {0x0013, 7, "DVD-RW", F::DVD, 1385, W::Overwrite, false, 0, 0, 0, 16, 100, S::FormattedCapacity},
    {0x0014, 7, "DVD-RW", F::DVD, 1385, W::DvdMinus, true, 1, 2, 2, 16, 112, S::InvisibleTrack},
    {0x0015, 16, "DVD-R DL", F::DVD, 1385, W::DvdMinus, false, 1, 2, 2, 16, 112, S::InvisibleTrack},
    {0x0016, 16, "DVD-R DL", F::DVD, 1385, W::DvdMinus, false, 1, 2, 2, 16, 112, S::InvisibleTrack},
    {0x001A, 9, "DVD+RW", F::DVD, 1385, W::Overwrite, false, 0, 2, 2, 16, 100, S::FormattedCapacity},
    {0x001B, 13, "DVD+R", F::DVD, 1385, W::SequentialPlus, false, 1, 2, 6, 16, 112, S::InvisibleTrack},
    {0x002A, 15, "DVD+RW DL", F::DVD, 1385, W::Overwrite, false, 0, 2, 2, 16, 100, S::FormattedCapacity},
    {0x002B, 14, "DVD+R DL", F::DVD, 1385, W::SequentialPlus, false, 1, 2, 6, 16, 112, S::InvisibleTrack},
    {0x0020, 10, "DDCD-ROM", F::CD, 176.4, W::ReadOnly, false, 0, 0, 0, 1, 102, S::None},
    {0x0021, 11, "DDCD-R", F::CD, 176.4, W::TrackAtOnce, true, 0, 2, 2, 1, 102, S::InvisibleTrack},
    {0x0022, 12, "DDCD-RW", F::CD, 176.4, W::TrackAtOnce, true, 0, 2, 2, 1, 102, S::InvisibleTrack},
    {0x0040, 17, "BD-ROM", F::BD, 4495.5, W::ReadOnly, false, 0, 0, 0, 32, 100, S::None},
    {0x0041, 18, "BD-R", F::BD, 4495.5, W::SequentialPlus, false, 1, 2, 6, 32, 128, S::InvisibleTrack},
    {0x0042, 19, "BD-R RRM", F::BD, 4495.5, W::ReadOnly, false, 0, 0, 0, 32, 100, S::None},
    {0x0043, 20, "BD-RE", F::BD, 4495.5, W::Overwrite, false, 0, 0, 0, 32, 100, S::FormattedCapacity},
};

TEST(MediumRules, EveryProfileIsWrittenByItsOwnRules) {
  for (const auto& e : kProfiles) {
    SCOPED_TRACE(testing::Message() << "profile " << std::hex << e.profile);
    const TMediumRules& r = RulesOfProfile(e.profile);
    EXPECT_EQ(r.Profile, e.profile);
    EXPECT_EQ(r.Code, e.code);
    EXPECT_EQ(DiscTypeName(r.Code), e.typeName);
    EXPECT_EQ(r.Family, e.family);
    EXPECT_DOUBLE_EQ(r.SpeedUnitKBps, e.unitKBps);
    EXPECT_EQ(r.Strategy, e.strategy);
    EXPECT_EQ(r.SimulatedWrite, e.simulation);
    EXPECT_EQ(r.CloseTrackFn, e.closeTrack);
    EXPECT_EQ(r.CloseSessionFn, e.closeSession);
    EXPECT_EQ(r.CloseDiscFn, e.closeDisc);
    EXPECT_EQ(r.EccBlock, e.ecc);
    EXPECT_EQ(r.SessionBlocks(100), e.sessionOf100);
    EXPECT_EQ(r.FreeSpace, e.free);
    // What the burn does follows from the kind: nothing written where nothing can be.
    EXPECT_EQ(r.Writable(), e.strategy != W::ReadOnly);
    EXPECT_EQ(r.FreeSpace == S::None, !r.Writable());
  }
}

TEST(MediumRules, ThePagesAndPaddingFollowTheStandard) {
  // The write parameters page exists for CD and DVD-R/RW; DVD+R and BD have none.
  for (uint16_t p : {0x09, 0x0A, 0x11, 0x14, 0x15, 0x1A}) EXPECT_TRUE(RulesOfProfile(p).UsesWritePage()) << p;
  for (uint16_t p : {0x12, 0x1B, 0x2B, 0x41, 0x43}) EXPECT_FALSE(RulesOfProfile(p).UsesWritePage()) << p;
  // Speeds by SET STREAMING from the drive's GET PERFORMANCE list: DVD+R/RW and BD; the rest by SET CD SPEED.
  for (uint16_t p : {0x1A, 0x1B, 0x2A, 0x2B, 0x40, 0x41, 0x43}) EXPECT_TRUE(RulesOfProfile(p).SpeedByStreaming()) << p;
  for (uint16_t p : {0x09, 0x0A, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15})
    EXPECT_FALSE(RulesOfProfile(p).SpeedByStreaming()) << p;
  // A session of a whole number of ECC blocks is not padded further; one block more starts the next.
  const TMediumRules& bdr = RulesOfProfile(0x41);
  EXPECT_EQ(bdr.SessionBlocks(64), 64u);
  EXPECT_EQ(bdr.SessionBlocks(65), 96u);
  EXPECT_EQ(RulesOfProfile(0x1B).SessionBlocks(17), 32u);
}

TEST(MediumRules, CodesNamesAndUnknownMedia) {
  // The design's thirteen names stay where they were; the new ones follow.
  EXPECT_EQ(DiscTypeString.size(), size_t{kDiscTypeCount});
  EXPECT_EQ(DiscTypeString[8], "DVD-RW");
  EXPECT_EQ(DiscTypeString[12], "DDCD-RW");
  EXPECT_EQ(DiscTypeName(kDiscTypeCount), "UNKNOWN");
  // One code for both DVD-RW modes: the code answers with the sequential row,
  // as the writer treats the code.
  EXPECT_EQ(RulesOfCode(dtDVDRW).Profile, 0x14);
  // Every code has a row, and every row's code names its profile back.
  std::set<unsigned> codes;
  for (const auto& r : AllMediumRules()) {
    codes.insert(r.Code);
    if (r.Code != dtUnknown && r.Code != dtDVDRWReserved) {
      EXPECT_EQ(RulesOfProfile(r.Profile).Code, r.Code) << r.Name;
    }
  }
  for (unsigned c = 0; c < kDiscTypeCount; ++c) EXPECT_TRUE(codes.count(c)) << c;
  // A profile of no known kind (HD DVD-R) is left to the drive: named "???????",
  // written as a CD would be, never refused as read-only.
  const TMediumRules& hd = RulesOfProfile(0x0051);
  EXPECT_STREQ(hd.Name, "???????");
  EXPECT_EQ(hd.Code, dtUnknown);
  EXPECT_TRUE(hd.Writable());
}

}  // namespace
}  // namespace vrlb
