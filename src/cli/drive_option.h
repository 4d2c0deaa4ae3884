// --drive of the read and burn subcommands: a drive ID ("1:0:0"), a drive
// letter ("E"), or the emulated drive named by its state file
// ("vdrive:STATEFILE"), which is then loaded as the driver library.
#pragma once

#include <string>

#include "device/zrDrvLib.h"

namespace vrlb {

// Binds the transport (the emulated drive when named) and selects the drive
// given by spec, the first drive found when spec is empty. False with a
// message in error when no such drive exists.
bool OpenDrive(TSCSIDevice& Device, const std::string& Spec, std::string& Error);

}  // namespace vrlb
