// Transport binding: which implementation stands behind SendASPI32Command.
//
// Either an ASPI driver library (any shared object exporting
// SendASPI32Command and GetASPI32SupportInfo with C linkage, looked up as
// WNASPI32.DLL in the program's directory and then on the loader's search
// path, or the file named by VRLB_ASPI_LIBRARY), or the internal
// pass-through layer "QKASPI32". The binding is process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/DynLib.h"
#include "transport/srb.h"

namespace vrlb {

using TSendASPI32Command = uint32_t (*)(void* srb);
using TGetASPI32SupportInfo = uint32_t (*)();

// Entry points; null while no transport is bound (unbinding clears them, so
// nothing can call into a released library).
extern TSendASPI32Command SendASPI32Command;
extern TGetASPI32SupportInfo GetASPI32SupportInfo;
// A transport is bound. Atomic: a finishing worker rebinds the internal layer
// while the main thread may be starting a command.
extern std::atomic<bool> ASPIDLLLoaded;
extern std::string ASPILayerName;
extern bool TryInternalASPIFirst;
extern HMODULE ASPILibHandle;

inline constexpr const char* kASPILibraryName = "WNASPI32.DLL";
inline constexpr const char* kInternalLayerName = "QKASPI32";
inline constexpr const char* kASPILibraryEnv = "VRLB_ASPI_LIBRARY";

// Bind a transport, trying the internal layer first when asked. Throws
// EAssertionFailed when a library lacks an entry point (after releasing it).
bool _InitializeASPI(bool tryInternalFirst);
// Unbind and bind again with the stored TryInternalASPIFirst; always true.
bool _ReInitializeASPI();
// Release a loaded driver library and clear the entry points and the layer
// name; an internal layer stays bound.
bool _DeInitializeASPI();

}  // namespace vrlb
