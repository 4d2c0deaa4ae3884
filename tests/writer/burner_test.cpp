// The burner component's surface: defaults, cache size, progress, the
// forwarding to its compilation and the shared tree.
#include <gtest/gtest.h>

#include "device/scripted_drive.h"
#include "image/zrISOLib.h"
#include "platform/Error.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

TEST(Burner, NewComponentDefaults) {
  TVRLBurner b;
  EXPECT_EQ(b.GetDirsCount(), 0);
  EXPECT_EQ(b.GetFilesCount(), 0);
  EXPECT_EQ(b.BufferProgress(), 0);
  EXPECT_EQ(b.CacheSize(), 4194304);
  for (bool on : {b.WritePostGap(), b.JolietFileSystem(), b.FinalizeTrack(), b.UnderrunProtection(), b.DoDebug()})
    EXPECT_TRUE(on);
  for (bool off :
       {b.ReplaceFile(), b.PerformOPC(), b.TestWrite(), b.FinalizeDisc(), b.Erasing(), b.Bootable, b.LastDirectoryOnly})
    EXPECT_FALSE(off);
  for (const std::string& s :
       {b.IdVolume(), b.IdSystem(), b.IdVolumeSet(), b.IdPublisher(), b.IdPreparer(), b.IdApplication(),
        b.FileCopyright(), b.FileAbstract(), b.FileBibliographic(), b.ISOFileName(), b.BootImage, b.CurrentFile()})
    EXPECT_EQ(s, "");
  for (TDateTime d : {b.DateCreation(), b.DateModification(), b.DateEffective(), b.DateExpiration()}) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(b.DeviceBufferSize(), 0u);
  EXPECT_EQ(b.DeviceFreeBufferSize(), 0u);
  EXPECT_EQ(b.SessionToImport, 0);
  EXPECT_EQ(b.DataSize(), 0);
  EXPECT_EQ(b.BytesWritten(), 0);
  EXPECT_EQ(b.MetaStream->Size(), 0);
  EXPECT_FALSE(b.OnAddFile || b.OnAddDir || b.OnWriteDone || b.OnFinalizingTrack || b.OnFileTestFailed);
  ASSERT_NE(b.RootDir, nullptr);
  EXPECT_EQ(MaxFiles, 65535);
  EXPECT_EQ(MaxDirs, 8191);
}

TEST(Burner, CacheSizeIsRoundedToSectorsWithAFloor) {
  TVRLBurner b;
  for (auto [in, out] : std::initializer_list<std::pair<int32_t, int32_t>>{{1000000, 2097152},
                                                                           {5000000, 4999168},
                                                                           {4194304, 4194304},
                                                                           {2097151, 2097152},
                                                                           {2099199, 2097152},
                                                                           {2099200, 2099200},
                                                                           {-1, 2097152}}) {
    b.SetBufferSize(in);
    EXPECT_EQ(b.CacheSize(), out) << in;
    b.SetCacheSize(in);  // the property's setter is SetBufferSize
    EXPECT_EQ(b.CacheSize(), out) << in;
  }
}

TEST(Burner, ImageSizeHasAMinimumWithPostGap) {
  TVRLBurner b;
  struct Case {
    int64_t size;
    bool postGap;
    int64_t result;
  };
  for (const Case& c : {Case{10, true, 300}, Case{10, false, 10}, Case{5000, true, 5000}, Case{5000, false, 5000},
                        Case{299, true, 300}, Case{300, true, 300}}) {
    b.ImageSize = c.size;
    b.SetWritePostGap(c.postGap);
    EXPECT_EQ(b.GetImageSize(), c.result) << c.size << " " << c.postGap;
  }
}

struct FakeReader : TQueuedReader {
  int64_t queued = 0;
  int64_t QueuedBytes() const override { return queued; }
};

class Progress : public ::testing::Test {
 protected:
  void TearDown() override {
    WriteInProgress = false;
    CacheThread = nullptr;
    ISOReaderThread = nullptr;
    AbortRequested = false;
  }
  TVRLBurner b;
  FakeReader cache;
};

// The published view is what callers may poll; a burner's own figures come
// from its own write, so a view set by hand (or by another burner's write)
// does not move them.
TEST_F(Progress, BufferProgressIsTheBurnersOwnWrite) {
  cache.queued = 2097152;
  CacheThread = &cache;
  WriteInProgress = true;
  EXPECT_EQ(b.BufferProgress(), 0);
  EXPECT_EQ(b.BytesWritten(), 0);
  EXPECT_EQ(b.CurrentFile(), "");
}

TEST_F(Progress, AbortWithoutAWriteOnlyRaisesThePublishedRequest) {
  ASSERT_FALSE(AbortRequested);
  b.Abort();
  EXPECT_TRUE(AbortRequested);
  EXPECT_EQ(b.Session(), nullptr);
}

TEST(Burner, DestroyingAnyBurnerEmptiesTheOneCompilation) {
  TVRLBurner first;
  auto second = std::make_unique<TVRLBurner>();
  ASSERT_NE(first.MakeDir("\\A\\B"), nullptr);
  ASSERT_TRUE(first.ClearAll(1000, 100));
  ASSERT_NE(first.MakeDir("\\KEPT\\UNTIL\\NOW"), nullptr);
  EXPECT_EQ(second->GetDirsCount(), 3);
  second.reset();
  EXPECT_EQ(first.GetDirsCount(), 0);
  EXPECT_EQ(first.GetFilesCount(), 0);
  // The survivor still has a usable root with the capacities it had set.
  ASSERT_NE(first.RootDir, nullptr);
  EXPECT_EQ(first.RootDir, Dirs[0]);
  EXPECT_EQ(MaxDirs, 100);
  EXPECT_NE(first.MakeDir("\\AGAIN"), nullptr);
}

// The published names reach the burner's compilation: fields are the same
// objects, the compilation's log lines reach the debug output and its events
// come from the burner.
TEST(Burner, DesignedNamesForwardToItsCompilation) {
  TVRLBurner b;
  TCompilation& c = b.Compilation();
  EXPECT_EQ(&b.MetaStream, &c.MetaStream);
  EXPECT_EQ(&b.RootDir, &c.RootDir);
  EXPECT_EQ(&b.ImageSize, &c.ImageSize);
  EXPECT_EQ(&b.FirstFileAddress, &c.FirstFileAddress);
  b.Bootable = true;
  b.SetIdVolume("LABEL");
  b.SetJolietFileSystem(false);
  EXPECT_TRUE(c.Bootable);
  EXPECT_EQ(c.IdVolume(), "LABEL");
  EXPECT_FALSE(c.JolietFileSystem());

  std::vector<std::pair<std::string, uint8_t>> lines;
  b.OnDebugMessage = [&](TObject*, const std::string& m, uint8_t t) { lines.emplace_back(m, t); };
  EXPECT_EQ(b.CreateDir("\\NOWHERE", "X"), nullptr);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, uint8_t>>{{"INVALID DESTINATION PATH", 4}}));

  TObject* sender = nullptr;
  b.OnAddFile = [&](TObject* s, const std::string&, std::string&, std::string&, TDateTime&, int32_t, int64_t, bool&) {
    sender = s;
  };
  TSearchRec sr;
  sr.Name = "a.txt";
  sr.Size = 1;
  EXPECT_EQ(b.InsertFile(b.RootDir, sr, "", 0, false), 1);
  EXPECT_EQ(sender, &b);
}

// Planning sends no drive command worth logging: DoDebug is off while it
// runs and on again after it, and stays off when planning fails.
TEST(Burner, PrepareTurnsDoDebugOffWhilePlanning) {
  TVRLBurner b;
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_TRUE(b.DoDebug());
  EXPECT_GT(b.MetaStream->Size(), 0);
  // An imported file where the new session would start: the plan throws.
  TFEntry* old = nullptr;
  b.New_F(old);
  old->LongName = old->ShortName = "OLD.BIN";
  old->Imported = true;
  old->Size = old->SizeJ = 9000;
  old->Attr = faArchive;
  b.RootDir->Entries = old;
  EXPECT_THROW(b.Prepare(false, nullptr), EVrlbError);
  EXPECT_FALSE(b.DoDebug());
}

TEST(Burner, DeviceListComesFromTheScanAtConstruction) {
  test::ScriptedDrive drive;
  drive.units = {{0, 1, 0, test::InquiryData(0x05, "VRLB", "VIRTUAL WRITER", "1.00"), 4},
                 {1, 0, 0, test::InquiryData(0x05, "VRLB", "SECOND WRITER", "2.00"), 255}};
  TVRLBurner b;
  ASSERT_EQ(b.DevicesFound(), 2);
  EXPECT_EQ(b.GetDevice(0), "0:1:0,E: VRLB    VIRTUAL WRITER  1.00");
  EXPECT_EQ(b.GetDevice(1), "1:0:0,?: VRLB    SECOND WRITER   2.00");
}

}  // namespace
}  // namespace vrlb
