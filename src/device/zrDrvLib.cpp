#include "device/zrDrvLib.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

#include "device/mmc_opcodes.h"
#include "device/sense_data.h"
#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "platform/Sync.h"
#include "transport/zrASPI.h"

namespace vrlb {

uint8_t _SenseInfo[40] = {};
uint16_t MediumIs = 0;
uint8_t DiscInfo[56] = {};

namespace {

std::array<std::string, 256> BuildCommandNames() {
  std::array<std::string, 256> names;
  char hex[3];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", i);
    names[static_cast<size_t>(i)] = hex;
  }
  for (const TOpCodeInfo& op : kOpCodes) {
    std::string s = op.Name;
    s.resize(22, ' ');
    names[op.Code] = s;
  }
  return names;
}

// Operation codes whose failures are expected often enough (probing, polling)
// that logging them would drown the log.
bool IsQuietCode(uint8_t code) {
  for (const TOpCodeInfo& op : kOpCodes)
    if (op.Code == code) return op.Quiet;
  return false;
}

std::string Hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// The transport may finish the request on another thread; the status byte is
// the hand-over point, so it is read with acquire ordering.
uint8_t StatusOf(TSRB_ExecSCSICmd& SRB) {
  return std::atomic_ref<uint8_t>(SRB.SRB_Status).load(std::memory_order_acquire);
}

// The completion event of a request block. Nil in SRB_PostProc means "no
// event", so descriptor 0 (free in a process started with standard input
// closed, as services are) cannot carry one: it moves to a higher number.
int CreateRequestEvent() {
  int ev = event::Create();
  if (ev == 0) {
    const int moved = ::fcntl(ev, F_DUPFD_CLOEXEC, 1);
    event::Close(ev);
    ev = moved;
  }
  if (ev >= 0) event::Reset(ev);
  return ev;
}

}  // namespace

std::array<std::string, 256> CommandName = BuildCommandNames();

std::string FormatFailureLine(const TSRB_ExecSCSICmd& SRB, const std::string& LastError) {
  std::string line = "<<< ";
  line += CommandName[SRB.CDBByte[0]] + " ";
  line += "(" + Hex(SRB.CDBByte[0], 2) + ") {" + Hex(SRB.SRB_Flags, 2) + "|" + Hex(SRB.SRB_CDBLen, 2) + "} - ";
  line += std::to_string(SRB.SRB_HaId) + ":" + Hex(SRB.SRB_Target, 1) + ":" + std::to_string(SRB.SRB_Lun) + " <" +
          Hex(SRB.SRB_Status, 2) + ">" + " [" + Hex(SRB.SRB_BufLen, 4) + "]" + " ";
  for (int i = 1; i <= 15; ++i) line += Hex(SRB.CDBByte[i], 2) + " ";
  line += " | ";
  if (SRB.SRB_BufLen != 0 && SRB.SRB_BufPointer != nullptr) {
    const uint32_t last = std::min<uint32_t>(256, SRB.SRB_BufLen - 1);
    for (uint32_t i = 0; i <= last; ++i) line += Hex(SRB.SRB_BufPointer[i], 2) + " ";
  }
  const TSenseView sense = TSenseView::Of(SRB.SenseArea, sizeof SRB.SenseArea);
  line += "= " + Hex(SRB.SRB_HaStat, 2) + " " + Hex(SRB.SRB_TargStat, 2) + " " + Hex(SRB.SenseArea[0], 2) + " " +
          Hex(sense.KeyByte, 2) + " " + "ASC:" + Hex(sense.Asc, 2) + ",ASQ:" + Hex(sense.Ascq, 2) + " " + LastError;
  return line;
}

TSCSIDevice::TSCSIDevice(TComponent* AOwner) : TComponent(AOwner) {
  FErasing = false;
  FHaId = FTarget = FLun = kNoDevice;
  FDoDebug = true;
  FDevices.Clear();
  if (ASPIDLLLoaded) {
    GetHostAdapterInfo(0);
    ScanDevices();
  }
}

TSCSIDevice::~TSCSIDevice() {
  // The erase thread works on this object until it clears FErasing; freeing
  // the object under it would leave the thread writing freed memory.
  while (FErasing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FDevices.Clear();
}

void TSCSIDevice::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FDebugWindow) FDebugWindow = nullptr;
}

void TSCSIDevice::SetDebugWindow(TDebugWindow* w) {
  if (FDebugWindow) RemoveFreeNotification(FDebugWindow);
  FDebugWindow = w;
  if (w) FreeNotification(w);
}

bool TSCSIDevice::GetASPIInitialized() const { return ASPIDLLLoaded; }

int32_t TSCSIDevice::ExecScsiCommand(TSRB_ExecSCSICmd& SRB, int32_t Timeout) {
  FLastError.clear();
  FTargetBusy = false;
  std::memset(FLastSense, 0, sizeof FLastSense);

  const TSendASPI32Command send = SendASPI32Command;
  if (!ASPIDLLLoaded || !send) {
    // Nothing can be sent while no transport is bound; say so instead of
    // failing with an empty text that reads like success.
    FLastError = LoadResString(ERR_NOASPI);
    return kNotSent;
  }
  if (FHaId == kNoDevice) return kNotSent;

  int ev = -1;
  if (SRB.SRB_Flags & SRB_EVENT_NOTIFY) {
    ev = CreateRequestEvent();
    SRB.SRB_PostProc = ev >= 0 ? event::ToHandle(ev) : nullptr;
  } else {
    SRB.SRB_PostProc = nullptr;
  }

  SRB.SRB_Cmd = SC_EXEC_SCSI_CMD;
  SRB.SRB_Target = FTarget;
  SRB.SRB_HaId = FHaId;
  SRB.SRB_Lun = FLun;
  SRB.SRB_SenseLen = 0x20;
  if (Timeout <= 10000) Timeout = 10000;
  SRB.CDBByte[1] = static_cast<uint8_t>((SRB.CDBByte[1] & 0x1F) | ((FLun & 0x07) << 5));

  (void)send(&SRB);

  if (ev >= 0 && StatusOf(SRB) == SS_PENDING) (void)event::Wait(ev, static_cast<uint32_t>(Timeout));

  const uint8_t status = StatusOf(SRB);
  if (status != SS_PENDING && status != SS_COMP) {
    DecodeSense(SRB, FLastError);
    const TSenseView sense = TSenseView::Of(SRB.SenseArea, sizeof SRB.SenseArea);
    const bool longWrite = sense.Asc == ASC_NOT_READY && sense.Ascq == ASCQ_LONG_WRITE_IN_PROGRESS;
    if (!IsQuietCode(SRB.CDBByte[0]) && !longWrite) DebugMsg(FormatFailureLine(SRB, FLastError), 0);
  }

  if (status == SS_PENDING) {
    if (ev >= 0) event::Close(ev);
    AbortSCSICommand(SRB);
    std::atomic_ref<uint8_t>(SRB.SRB_Status).store(SS_ERR, std::memory_order_release);
    SRB.SRB_HaStat = HASTAT_TIMEOUT;
  } else if (ev >= 0) {
    event::Close(ev);
  }
  return 1;
}

bool TSCSIDevice::LastSenseNotReady() const {
  return TSenseView::Of(FLastSense, sizeof FLastSense).Asc == ASC_NOT_READY;
}

bool TSCSIDevice::WaitForReady(int32_t Timeout, int32_t Interval) {
  int64_t budget = Timeout;
  const uint32_t nap = Interval > 0 ? static_cast<uint32_t>(Interval) : 0;

  std::memset(_SenseInfo, 0, sizeof _SenseInfo);

  // Sleep and ask TEST UNIT READY until the unit stops reporting that it is
  // not ready; false once the budget is spent.
  auto pollUnitReady = [&] {
    do {
      Sleep(nap);
      budget -= Interval;
      if (budget < 0) return false;
      TestUnitReady(kTimeoutPoll);
    } while (LastSenseNotReady());
    return true;
  };

  if (FDVRWriter && !pollUnitReady()) return false;

  // DVD-RAM skips the disc-information rounds and is never taken as ready by
  // the first TEST UNIT READY alone.
  const bool dvdRam = MediumIs == dtDVDRAM;
  if (!dvdRam) {
    do {
      Sleep(nap);
      ReadDiscInformation();
      budget -= Interval;
      if (budget < 0) return false;
    } while (LastSenseNotReady());
  }

  if (TestUnitReady(kTimeoutPoll) && !dvdRam) return true;

  if (!pollUnitReady()) return false;

  // Last, the sense data itself, until it reports nothing; only "not ready"
  // is slept on, any other code is asked again at once.
  for (;;) {
    std::memset(_SenseInfo, 0, sizeof _SenseInfo);
    RequestSense(_SenseInfo, sizeof _SenseInfo);
    budget -= Interval;
    if (budget < 0) return false;
    const uint8_t asc = WaitingAsc(TSenseView::Of(_SenseInfo, sizeof _SenseInfo));
    if (asc == ASC_NOT_READY) Sleep(nap);
    if (asc == 0) return true;
  }
}

uint32_t TSCSIDevice::ScsiReset() {
  SRB_BusDeviceReset srb{};
  srb.SRB_Cmd = SC_RESET_DEV;
  srb.SRB_HaId = FHaId;
  srb.SRB_Target = FTarget;
  srb.SRB_Lun = FLun;
  srb.SRB_Flags = 0;
  if (!SendASPI32Command) return SS_ERR;
  return SendASPI32Command(&srb);
}

bool TSCSIDevice::AbortSCSICommand(const TSRB_ExecSCSICmd& SRB) {
  std::memset(&FAbortSRB, 0, sizeof FAbortSRB);
  FAbortSRB.SRB_Cmd = SC_ABORT_SRB;
  FAbortSRB.SRB_HaId = FHaId;
  FAbortSRB.SRB_ToAbort = const_cast<TSRB_ExecSCSICmd*>(&SRB);
  if (!SendASPI32Command) return false;
  SendASPI32Command(&FAbortSRB);
  return FAbortSRB.SRB_Status == SS_COMP;
}

void TSCSIDevice::DebugMsg(const std::string& Text, uint8_t Level) {
  if (FDebugWindow) FDebugWindow->AddLine(Text);
  if (OnDebugMessage) OnDebugMessage(this, Text, Level);
}

}  // namespace vrlb
