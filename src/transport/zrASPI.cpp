#include "transport/zrASPI.h"

#include <cstdlib>

#include "platform/Error.h"
#include "transport/zrSPTI.h"

namespace vrlb {

TSendASPI32Command SendASPI32Command = nullptr;
TGetASPI32SupportInfo GetASPI32SupportInfo = nullptr;
std::atomic<bool> ASPIDLLLoaded{false};
std::string ASPILayerName;
bool TryInternalASPIFirst = false;
HMODULE ASPILibHandle = nullptr;

namespace {

// A rebind of the internal layer runs on a finishing worker while the main
// thread may read the entry points and the name: what does not change is not
// written again.
void BindInternal() {
  if (GetASPI32SupportInfo != &__GetASPI32SupportInfo) GetASPI32SupportInfo = &__GetASPI32SupportInfo;
  if (SendASPI32Command != &__SendASPI32Command) SendASPI32Command = &__SendASPI32Command;
  if (ASPILayerName != kInternalLayerName) ASPILayerName = kInternalLayerName;
  ASPIDLLLoaded = true;
}

void ClearEntryPoints() {
  SendASPI32Command = nullptr;
  GetASPI32SupportInfo = nullptr;
  ASPILayerName.clear();
}

// The driver library is never taken from the current working directory: a
// library left in whatever folder the user stands in must not be loaded.
HMODULE LoadDriverLibrary() {
  if (const char* env = std::getenv(kASPILibraryEnv); env && *env) return LoadLibrary(env);
  HMODULE h = nullptr;
  const std::string dir = ProgramDirectory();
  if (!dir.empty()) h = LoadLibrary(dir + kASPILibraryName);
  if (!h) h = LoadLibrary(kASPILibraryName);
  return h;
}

struct UnitEnd {
  ~UnitEnd() {
    if (ASPIDLLLoaded && ASPILibHandle) FreeLibrary(ASPILibHandle);
    ASPILibHandle = nullptr;
    ASPIDLLLoaded = false;
    ClearEntryPoints();
  }
} g_unitEnd;

}  // namespace

bool _InitializeASPI(bool tryInternalFirst) {
  if (tryInternalFirst && SPTIInit() > 0) BindInternal();

  if (!ASPIDLLLoaded) {
    HMODULE h = nullptr;
    try {
      h = LoadDriverLibrary();
    } catch (...) {
      h = nullptr;
    }
    if (h) {
      auto info = reinterpret_cast<TGetASPI32SupportInfo>(GetProcAddress(h, "GetASPI32SupportInfo"));
      auto send = reinterpret_cast<TSendASPI32Command>(GetProcAddress(h, "SendASPI32Command"));
      if (!info || !send) {
        FreeLibrary(h);
        throw EAssertionFailed("zrASPI", info ? 481 : 480);
      }
      ASPILibHandle = h;
      ASPILayerName = kASPILibraryName;
      ASPIDLLLoaded = true;
      GetASPI32SupportInfo = info;
      SendASPI32Command = send;
    }
    if (!ASPIDLLLoaded && SPTIInit() > 0) BindInternal();
  }

  if (ASPIDLLLoaded && GetASPI32SupportInfo) (void)GetASPI32SupportInfo();
  TryInternalASPIFirst = tryInternalFirst;
  return ASPIDLLLoaded;
}

bool _ReInitializeASPI() {
  if (ASPILayerName == kInternalLayerName) {
    ASPIDLLLoaded = false;
    SPTIDeInit();
  } else {
    _DeInitializeASPI();
  }
  _InitializeASPI(TryInternalASPIFirst);
  return true;
}

bool _DeInitializeASPI() {
  if (ASPIDLLLoaded && ASPILibHandle) {
    ASPIDLLLoaded = false;
    // The entry points lead into the library's code, which is unmapped below.
    ClearEntryPoints();
    const bool ok = FreeLibrary(ASPILibHandle);
    ASPILibHandle = nullptr;
    return ok;
  }
  return true;
}

}  // namespace vrlb
