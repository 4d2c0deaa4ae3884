// Tests that bind the emulated drive as the process's driver library share
// one way to let it go again, so the next test binds afresh.
#pragma once

#include <cstdlib>

#include "device/zrDrvLib.h"
#include "transport/zrASPI.h"

namespace vrlb {

inline void UnbindDriverLibrary() {
  _DeInitializeASPI();
  unsetenv(kASPILibraryEnv);
  MediumIs = 0;
}

}  // namespace vrlb
