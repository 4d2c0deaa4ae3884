// A driver library without GetASPI32SupportInfo is refused and released.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/zrDrvLib.h"
#include "platform/Error.h"
#include "transport/zrASPI.h"

namespace vrlb {
namespace {

TEST(DriverLibrary, LackingAnEntryPointBindsNothing) {
  setenv(kASPILibraryEnv, HALF_ASPI_LIBRARY, 1);
  try {
    _InitializeASPI(false);
    ADD_FAILURE() << "a library without GetASPI32SupportInfo must raise an assertion failure";
  } catch (const EAssertionFailed& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("zrASPI"), std::string::npos) << what;
    EXPECT_NE(what.find("480"), std::string::npos) << what;
  }
  EXPECT_FALSE(ASPIDLLLoaded);
  EXPECT_EQ(ASPILibHandle, nullptr);
  EXPECT_EQ(SendASPI32Command, nullptr);

  // The device's own initialisation catches it and reports no transport.
  TSCSIDevice dev;
  EXPECT_FALSE(dev.InitializeASPI(false));
  EXPECT_FALSE(dev.GetASPIInitialized());
  unsetenv(kASPILibraryEnv);
}

}  // namespace
}  // namespace vrlb
