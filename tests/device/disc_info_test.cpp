// Medium type, the disc summary and the block counts, on the scripted transport.
#include <gtest/gtest.h>

#include "device/zrDrvLib.h"
#include "scripted_drive.h"

namespace vrlb {
namespace {

using test::Fail;
using test::Ok;
using test::Profile;
using test::Reply;
using test::ScriptedDrive;

// ATIP in MSF form: byte 6 disc flags, bytes 12-14 lead-out start.
Reply Atip(uint8_t flags, uint8_t m, uint8_t s, uint8_t f) {
  // 26 bytes in all; the length field says 24 because it does not count itself.
  std::vector<uint8_t> d(26, 0);
  d[1] = 24;
  // 0x80 marks a recordable disc and 0xC0 adds the rewritable bit, as the CD-R and CD-RW cases
  // below use them.
  d[6] = flags;
  d[12] = m, d[13] = s, d[14] = f;
  return Ok(d);
}

// `byte2` packs three values: bits 1-0 the disc status, bits 3-2 the state of the last session,
// bit 4 erasable. 0x0D is thus status 1, session state 3, not erasable.
Reply DiscInformation(uint8_t byte2) {
  std::vector<uint8_t> d(34, 0);
  d[1] = 32;
  d[2] = byte2;
  return Ok(d);
}

// READ TOC by format (CDB byte 2 bits 3-0).
void ServeToc(ScriptedDrive& drive, std::map<uint8_t, Reply> byFormat) {
  // The map is copied into the handler, so the temporary passed by the caller may go away. A later
  // ServeToc replaces the whole set instead of adding to it.
  drive.on[0x43] = [byFormat](const ScriptedDrive::Call& c) {
    auto it = byFormat.find(c.cdb[2] & 0x0F);
    // A format that is not in the map is refused, so an empty map stands for a drive that gives no
    // TOC at all.
    return it == byFormat.end() ? Fail(5, 0x24) : it->second;
  };
}

Reply Track(uint32_t start, uint32_t nwa, uint32_t free) {
  std::vector<uint8_t> d(38, 0);
  d[1] = 36;
  auto put = [&](size_t off, uint32_t v) {
    // Writes the most significant byte first: the shifts are 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) d[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(8, start);
  put(12, nwa);
  put(16, free);
  return Ok(d);
}

using DiscType = test::OnScript;

TEST_F(DiscType, FromTheCurrentProfile) {
  // Several profiles share a code: 0x13 and 0x14 give 7, 0x15 and 0x16 give 16. The last two rows
  // are profiles without a code of their own.
  const std::pair<uint16_t, uint8_t> cases[] = {{0x08, 1},  {0x09, 2},  {0x0A, 3},  {0x10, 4},  {0x11, 5},  {0x12, 6},
                                                {0x13, 7},  {0x14, 7},  {0x1A, 9},  {0x20, 10}, {0x21, 11}, {0x22, 12},
                                                {0x1B, 13}, {0x2B, 14}, {0x2A, 15}, {0x15, 16}, {0x16, 16}, {0x40, 17},
                                                {0x41, 18}, {0x42, 19}, {0x43, 20}, {0x51, 0},  {0x02, 0}};
  // ATIP, disc information and readiness all fail, so the two profiles without a code end at 0 and
  // are not rescued by the fallback.
  drive.Answer(0x43, Fail(5, 0x24));
  drive.Answer(0x51, Fail(5, 0x24));
  drive.Answer(0x00, Fail(2, 0x3A));
  for (auto [profile, code] : cases) {
    drive.Answer(0x46, Profile(profile));
    EXPECT_EQ(dev.DiscType(), code) << std::hex << profile;
  }
  EXPECT_EQ(DiscTypeString[7], "DVD-RW");
  EXPECT_EQ(DiscTypeString[8], "DVD-RW");
  EXPECT_EQ(DiscTypeString[9], "DVD+RW");
}

TEST_F(DiscType, FallsBackToAtipDiscInformationAndReadiness) {
  // Each row takes away one more source. An ATIP decides first, then disc information (0x10 is
  // erasable, 0x0E is complete but not erasable), and a drive that is merely ready counts as a
  // pressed CD.
  const struct {
    const char* what;
    Reply atip, info, tur;
    uint8_t code;
  } cases[] = {
      {"CD-R by ATIP", Atip(0x80, 79, 59, 74), DiscInformation(0x00), Ok(), 2},
      {"CD-RW by ATIP", Atip(0xC0, 74, 0, 0), DiscInformation(0x00), Ok(), 3},
      {"pressed CD with ATIP", Atip(0x00, 0, 0, 0), Fail(5, 0x24), Ok(), 1},
      {"erasable by disc information", Fail(5, 0x24), DiscInformation(0x10), Ok(), 3},
      {"recordable by disc information", Fail(5, 0x24), DiscInformation(0x0E), Ok(), 2},
      {"ready, nothing else", Fail(5, 0x24), Fail(5, 0x20), Ok(), 1},
      {"no medium", Fail(2, 0x3A), Fail(2, 0x3A), Fail(2, 0x3A), 0},
  };
  // With GET CONFIGURATION refused there is no profile, which is what sends DiscType() into the
  // fallback.
  drive.Answer(0x46, Fail(5, 0x20));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive.Answer(0x43, c.atip);
    drive.Answer(0x51, c.info);
    drive.Answer(0x00, c.tur);
    drive.calls.clear();
    EXPECT_EQ(dev.DiscType(), c.code);
    EXPECT_EQ(drive.With(0x51).size(), 1u) << "disc information is always asked in the fallback";
  }
}

using DiscSummary = test::OnScript;

TEST_F(DiscSummary, AppendableCdR) {
  // Format 0 lists tracks 1 to 2 and format 1 sessions 1 to 2; format 4 is the ATIP.
  ServeToc(drive, {{0, Ok({0, 0x12, 1, 2})}, {1, Ok({0, 0x0A, 1, 2})}, {4, Atip(0x80, 79, 59, 74)}});
  drive.Answer(0x46, Profile(0x09));
  drive.Answer(0x52, Track(30000, 30000, 300000));
  drive.Answer(0x23, Fail(5, 0x20));
  drive.Answer(0x51, DiscInformation(0x0D));  // last session complete, disc appendable
  const TDisc d = dev.GetDiscInformation();
  EXPECT_TRUE(d.Ready);
  EXPECT_EQ(d.FirstSession, 1);
  EXPECT_EQ(d.LastSession, 2);
  // (79 * 60 + 59) * 75 + 74 is 359999. The 150 frames before address zero are not taken off.
  EXPECT_EQ(d.Capacity, 359999u) << "79:59:74";
  EXPECT_EQ(d.Profile, 0x09);
  EXPECT_EQ(d.DiscName, "CD-R");
  EXPECT_EQ(d.SessionState, 3);
  EXPECT_EQ(d.DiscStatus, 1);
  EXPECT_FALSE(d.Rewritable);
  // The incomplete track is asked on CDs.
  ASSERT_FALSE(drive.With(0x52).empty());
  EXPECT_EQ(drive.With(0x52)[0].cdb[5], 0xFF);
  // The TOC is read again from its last track.
  const auto tocs = drive.With(0x43);
  ASSERT_GE(tocs.size(), 2u);
  // CDB byte 6 is the starting track, here the 2 that the first reply gave as the last track.
  EXPECT_EQ(tocs[1].cdb[6], 2);
}

TEST_F(DiscSummary, DvdTakesFormatCapacityAndRewritableFromDiscInformation) {
  ServeToc(drive, {});
  drive.Answer(0x46, Profile(0x13));
  drive.Answer(0x52, Track(0, 0, 2295104));
  // After the 4-byte list header come the block count 0x00230540, which is 2295104, a type byte
  // and the block length 0x000800, which is 2048.
  drive.Answer(0x23, Ok({0, 0, 0, 8, 0x00, 0x23, 0x05, 0x40, 0x02, 0x00, 0x08, 0x00}));
  drive.Answer(0x51, DiscInformation(0x02));  // complete, not erasable
  const TDisc d = dev.GetDiscInformation();
  EXPECT_EQ(d.DiscName, "DVD-RW Restricted Overwrite");
  EXPECT_EQ(d.Blocks, 0x230540u);
  EXPECT_EQ(d.BlockLength, 2048u);
  EXPECT_EQ(d.Capacity, 0x230540u);
  EXPECT_FALSE(d.Rewritable) << "the erasable bit replaces the profile's word";
  EXPECT_EQ(d.DiscStatus, 2);
  // On DVDs track 1 is asked, unlike the FFh used for CDs.
  EXPECT_EQ(drive.With(0x52).at(0).cdb[5], 1);
}

TEST_F(DiscSummary, DvdWithoutTrackInformation) {
  ServeToc(drive, {});
  drive.Answer(0x46, Profile(0x1A));
  drive.Answer(0x52, Fail(5, 0x24));
  drive.Answer(0x51, DiscInformation(0x1E));
  const TDisc d = dev.GetDiscInformation();
  EXPECT_EQ(d.DiscName, "DVD+RW");
  EXPECT_EQ(d.Blocks, 0u);
  EXPECT_EQ(d.Capacity, 0u);
  // The block length is 2048 even though no reply supplied one.
  EXPECT_EQ(d.BlockLength, 2048u);
  EXPECT_TRUE(d.Rewritable);
  EXPECT_TRUE(drive.With(0x23).empty()) << "no format capacity without track information";
}

TEST_F(DiscSummary, DriveWithoutProfilesOrDiscInformation) {
  ServeToc(drive, {});
  drive.Answer(0x46, Fail(5, 0x20));
  drive.Answer(0x51, Fail(5, 0x20));
  // READ CAPACITY gives the last block address and the block length. The address 0x45FFF is taken
  // over as it is, without adding one.
  drive.Answer(0x25, Ok({0x00, 0x04, 0x5F, 0xFF, 0x00, 0x00, 0x08, 0x00}));
  drive.Answer(0x52, Track(0, 0, 0));
  const TDisc d = dev.GetDiscInformation();
  EXPECT_EQ(d.Blocks, 0x45FFFu);
  EXPECT_EQ(d.Capacity, 0x45FFFu);
  EXPECT_EQ(d.DiscName, "CD-ROM");
  // With no profile to tell CD from DVD, the track number asked for is 0.
  EXPECT_EQ(drive.With(0x52).at(0).cdb[5], 0);
}

TEST_F(DiscSummary, NotReadyClearsTheEarlierRecord) {
  ServeToc(drive, {{4, Atip(0x80, 79, 59, 74)}});
  drive.Answer(0x46, Profile(0x09));
  drive.Answer(0x51, DiscInformation(0x1E));
  // The first query must succeed and fill the record, or the zeros below would prove nothing.
  ASSERT_TRUE(dev.GetDiscInformation().Ready);
  drive.Answer(0x00, Fail(2, 0x3A, 1));
  // Fixed-format sense data that repeats the same condition: key 2 in byte 2, and 3Ah/01h in bytes
  // 12 and 13, not ready because there is no medium.
  drive.Answer(0x03, Ok({0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01}));
  const TDisc d = dev.GetDiscInformation();
  EXPECT_FALSE(d.Ready);
  EXPECT_EQ(d.Capacity, 0u);
  EXPECT_EQ(d.Profile, 0u);
  EXPECT_EQ(d.DiscName, "");
  // The record kept in the device must be cleared as well, not just the returned copy.
  EXPECT_FALSE(dev.Disc().Rewritable);
}

using BlockCounts = test::OnScript;

TEST_F(BlockCounts, SessionsUsedFreeTotal) {
  ServeToc(drive, {{1, Ok({0, 0x0A, 1, 2})}, {4, Atip(0x80, 79, 59, 74)}});
  drive.on[0x52] = [](const ScriptedDrive::Call& c) {
    // Two sessions exist, so the used blocks are where track 3 would start. Its start and free
    // blocks, 41000 + 318999, add up to the same 359999 that the ATIP gives.
    return c.cdb[5] == 3 ? Track(41000, 41000, 318999) : Track(0, 0, 1);
  };
  EXPECT_EQ(dev.SessionsOnDisc(), 2u);
  EXPECT_EQ(dev.UsedBlocksOnDisc(), 41000u);
  EXPECT_EQ(dev.TotalBlocksOnDisc(), 359999u);

  // Blank CD: session 1's track has no written blocks yet.
  ServeToc(drive, {{4, Atip(0x80, 0, 10, 0)}});
  drive.on[0x52] = [](const ScriptedDrive::Call&) { return Track(0, 0, 359849); };
  drive.Answer(0x25, Ok({0x00, 0x00, 0x4E, 0x20, 0, 0, 0x08, 0}));
  EXPECT_EQ(dev.SessionsOnDisc(), 0u);
  EXPECT_EQ(dev.UsedBlocksOnDisc(), 0u);
  EXPECT_EQ(dev.TotalBlocksOnDisc(), 20000u) << "750 blocks from the ATIP, READ CAPACITY is larger";

  // No ATIP: start + free of the next track.
  ServeToc(drive, {{1, Ok({0, 0x0A, 1, 1})}});
  drive.on[0x52] = [](const ScriptedDrive::Call&) { return Track(2000, 2000, 100); };
  // 2000 + 100: the start of the next track plus its free blocks.
  EXPECT_EQ(dev.TotalBlocksOnDisc(), 2100u);
}

TEST_F(BlockCounts, UsedBlocksFallbacks) {
  ServeToc(drive, {{1, Ok({0, 0x0A, 1, 1})}});
  drive.on[0x52] = [](const ScriptedDrive::Call&) { return Track(0, 0, 500); };  // no NWA in session 2
  drive.Answer(0x25, Ok({0x00, 0x00, 0x30, 0x00, 0, 0, 0x08, 0}));
  // A next track that starts at 0 gives no usable figure, so READ CAPACITY decides: 0x3000.
  EXPECT_EQ(dev.UsedBlocksOnDisc(), 0x3000u);

  // An address of all ones is not accepted as a count. The format capacity takes over with
  // 0x222120, which is 2236704.
  drive.Answer(0x25, Ok({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x08, 0}));
  drive.Answer(0x23, Ok({0, 0, 0, 8, 0x00, 0x22, 0x21, 0x20, 0x02, 0x00, 0x08, 0x00}));
  EXPECT_EQ(dev.UsedBlocksOnDisc(), 2236704u);

  // When READ CAPACITY fails outright the result is the track's 500 free blocks, although the
  // format capacity would still answer.
  drive.Answer(0x25, Fail(2, 0x3A));
  EXPECT_EQ(dev.UsedBlocksOnDisc(), 500u);
}

TEST_F(BlockCounts, FreeBlocksSetsFinalizingWriteParameters) {
  drive.Answer(0x46, Profile(0x09));
  drive.on[0x5A] = [](const ScriptedDrive::Call&) {
    std::vector<uint8_t> d(128, 0);
    d[8] = 0x05, d[9] = 0x32;
    return Ok(d);
  };
  drive.on[0x52] = [](const ScriptedDrive::Call& c) {
    // Only the incomplete track FFh is answered, so a query for any other track number would give
    // zero and fail the test.
    return c.cdb[5] == 0xFF ? Track(1000, 1000, 358000) : Fail(5, 0x24);
  };
  // A global that outlives the test, so it is set here and not left to whatever ran before.
  MediumIs = 2;
  dev.SetFinalizeDisc(false);
  EXPECT_EQ(dev.FreeBlocksOnDisc(), 358000u);
  // Counting sends finalizing parameters, but the caller's own setting must be unchanged
  // afterwards.
  EXPECT_FALSE(dev.FinalizeDisc());
  const auto sel = drive.With(0x55);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].out[8 + 3] & 0xC0, 0) << "no next session while counting";

  drive.Answer(0x52, Fail(5, 0x24));
  EXPECT_EQ(dev.FreeBlocksOnDisc(), 0u);
}

using Erasable = test::OnScript;

TEST_F(Erasable, FromDiscInformationElseFromTheMedium) {
  // 42 is not a medium code, so any detection of the medium during the calls below would overwrite
  // it visibly.
  MediumIs = 42;
  drive.Answer(0x51, DiscInformation(0x10));
  EXPECT_TRUE(dev.Erasable());
  drive.Answer(0x51, DiscInformation(0x0E));
  EXPECT_FALSE(dev.Erasable());
  EXPECT_EQ(MediumIs, 42) << "untouched while disc information answers";

  // With disc information and the TOC both refused, only the profile is left to tell the medium.
  drive.Answer(0x51, Fail(5, 0x20));
  drive.Answer(0x43, Fail(5, 0x24));
  // The profiles stand for codes 9, 6, 7, 5 and 3. CD-RW, 0x0A, comes out as not erasable on this
  // path; for it only the disc information bit gives true.
  for (auto [profile, erasable] : {std::pair{0x1A, true}, {0x12, true}, {0x14, true}, {0x11, false}, {0x0A, false}}) {
    drive.Answer(0x46, Profile(static_cast<uint16_t>(profile)));
    EXPECT_EQ(dev.Erasable(), erasable) << profile;
  }
  // The fallback stores the medium it found; 3 comes from the last profile in the list, 0x0A.
  EXPECT_EQ(MediumIs, 3);
}

}  // namespace
}  // namespace vrlb
