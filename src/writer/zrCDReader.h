// TCDReader: a drive component that shows only its base's properties (Name,
// Tag, OnDebugMessage). MakeISOImage is part of its interface and does nothing.
#pragma once

#include "vrlb_export.h"

#include "device/zrDrvLib.h"

namespace vrlb {

class VRLB_EXPORT TCDReader : public TSCSIDevice {
 public:
  explicit TCDReader(TComponent* AOwner = nullptr) : TSCSIDevice(AOwner) {}
  void MakeISOImage();
};

}  // namespace vrlb
