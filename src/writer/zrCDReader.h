// TCDReader: a drive component that shows only its base's properties (Name,
// Tag, OnDebugMessage). MakeISOImage is part of its interface and does nothing.
//
// DriveSessionSource hands the session importer a drive's READ (10), session
// start addresses, session count and recorded size.
#pragma once

#include "vrlb_export.h"

#include "device/zrDrvLib.h"

namespace vrlb {

struct TSessionSource;  // image/session_import.h, not installed

class VRLB_EXPORT TCDReader : public TSCSIDevice {
 public:
  explicit TCDReader(TComponent* AOwner = nullptr) : TSCSIDevice(AOwner) {}
  void MakeISOImage();
};

// The reads of the session importer on Device's selected drive. Device must
// outlive the source.
TSessionSource DriveSessionSource(TSCSIDevice& Device);

}  // namespace vrlb
