/*
 * Checks which implementation the transport's entry points end up bound to: the internal SG_IO
 * layer or a driver library loaded from a file. A test puts drives in the fake kernel, points the
 * library lookup at a usable or absent file, and only then initialises, since both are consulted
 * during that call. The outcome is read from global state, which the fixture resets before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_sg.h"
#include "transport/zrASPI.h"
#include "transport/zrSPTI.h"

namespace vrlb::test {
namespace {

// Points the driver-library lookup at a chosen file for the life of the test.
class LibraryEnv {
 public:
  explicit LibraryEnv(const char* file) {
    // The value is copied before setenv, which may invalidate the pointer from getenv. The flag
    // keeps a variable set to an empty string apart from an unset one.
    if (const char* old = std::getenv(kASPILibraryEnv)) old_ = old, had_ = true;
    setenv(kASPILibraryEnv, file, 1);
  }
  ~LibraryEnv() {
    if (had_) setenv(kASPILibraryEnv, old_.c_str(), 1);
    else unsetenv(kASPILibraryEnv);
  }

 private:
  std::string old_;
  bool had_ = false;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetTransport(); }
  void TearDown() override { ResetTransport(); }
  // Built before SetUp and destroyed after TearDown, so both resets still talk to the fake.
  FakeKernel kernel;
};

void ExpectInternalBound() {
  EXPECT_TRUE(ASPIDLLLoaded);
  EXPECT_EQ(ASPILayerName, "QKASPI32");
  EXPECT_EQ(SendASPI32Command, &__SendASPI32Command);
  EXPECT_EQ(GetASPI32SupportInfo, &__GetASPI32SupportInfo);
}

TEST_F(BindingTest, InternalFirstWhenItFindsADrive) {
  kernel.drives = {{0, FakeDrive{}}};
  LibraryEnv lib(VDRIVE_LIBRARY);  // a usable driver library is present too
  EXPECT_TRUE(_InitializeASPI(true));
  ExpectInternalBound();
  EXPECT_TRUE(TryInternalASPIFirst);
}

TEST_F(BindingTest, LibraryPreferredWhenNotAskedFirst) {
  kernel.drives = {{0, FakeDrive{}}};
  LibraryEnv lib(VDRIVE_LIBRARY);
  EXPECT_TRUE(_InitializeASPI(false));
  EXPECT_EQ(ASPILayerName, "WNASPI32.DLL");
  EXPECT_EQ(kernel.listDirCalls, 0);  // the drives were not even enumerated
}

TEST_F(BindingTest, FallsBackToInternalWithoutLibrary) {
  kernel.drives = {{0, FakeDrive{}}};
  LibraryEnv lib("/nonexistent/WNASPI32.DLL");
  EXPECT_TRUE(_InitializeASPI(false));
  ExpectInternalBound();
  EXPECT_FALSE(TryInternalASPIFirst);
}

TEST_F(BindingTest, NothingBoundWithoutLibraryOrDrive) {
  LibraryEnv lib("/nonexistent/WNASPI32.DLL");
  for (bool first : {true, false}) {
    EXPECT_FALSE(_InitializeASPI(first)) << first;
    EXPECT_FALSE(ASPIDLLLoaded);
    EXPECT_TRUE(ASPILayerName.empty());
  }
}

TEST_F(BindingTest, ReInitializeRebuildsTheInternalLayer) {
  kernel.drives = {{0, FakeDrive{}}};
  LibraryEnv lib("/nonexistent/WNASPI32.DLL");
  ASSERT_TRUE(_InitializeASPI(true));
  // The zeroed address fields select adapter 0, target 0, LUN 0, which is where link 0:0:0:0 puts
  // the drive.
  TSRB_ExecSCSICmd b{};
  b.SRB_Cmd = SC_EXEC_SCSI_CMD;
  b.SRB_CDBLen = 6;
  ASSERT_EQ(SendASPI32Command(&b), SS_COMP);  // opens the drive
  ASSERT_EQ(kernel.OpenCount(), 1u);

  kernel.drives[1] = FakeDrive{};  // a drive plugged in meanwhile
  kernel.drives[1].sysfsLink = "../../../3:0:0:0";
  EXPECT_TRUE(_ReInitializeASPI());
  ExpectInternalBound();
  EXPECT_EQ(kernel.OpenCount(), 0u);  // the old handle was closed
  // One listing for the first build and one for the rebuild.
  EXPECT_EQ(kernel.listDirCalls, 2);
  // /dev/srN sits at index N + 2, so sr1 is entry 3; its host 3 is the second host in use and
  // becomes adapter 1.
  EXPECT_TRUE(SPTIDrives[3].Used);
  EXPECT_EQ(SPTIDrives[3].HaId, 1);
  EXPECT_EQ(SPTIAdapterCount, 2);
}

TEST_F(BindingTest, DeInitializeKeepsTheInternalLayer) {
  kernel.drives = {{0, FakeDrive{}}};
  LibraryEnv lib("/nonexistent/WNASPI32.DLL");
  ASSERT_TRUE(_InitializeASPI(true));
  EXPECT_TRUE(_DeInitializeASPI());
  ExpectInternalBound();
  EXPECT_TRUE(SPTIAvailable);
}

}  // namespace
}  // namespace vrlb::test
