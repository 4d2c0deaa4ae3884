#include "device/zrDrvLib.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

#include "device/zrConst.h"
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
  static const struct {
    uint8_t code;
    const char* name;
  } kNamed[] = {
      {0x00, "TEST UNIT READY"}, {0x01, "REWIND UNIT"}, {0x03, "REQUEST SENSE"},
      {0x04, "FORMAT UNIT"}, {0x12, "INQUIRY"}, {0x1B, "START STOP UNIT"},
      {0x1E, "PREVENT/ALLOW REMOVAL"}, {0x23, "READ FORMAT CAPACITIES"}, {0x25, "READ CAPACITY"},
      {0x28, "READ (10)"}, {0x2A, "WRITE (10)"}, {0x2B, "SEEK (10)"},
      {0x2E, "WRITE AND VERIFY (10)"}, {0x2F, "VERIFY (10)"}, {0x35, "SYNCHRONIZE CACHE"},
      {0x42, "READ SUB-CHANNEL"}, {0x43, "READ TOC/PMA/ATIP"}, {0x45, "PLAY AUDIO (10)"},
      {0x46, "GET CONFIGURATION"}, {0x47, "PLAY AUDIO MSF"}, {0x4A, "GET EVENT/STATUS NOTIF"},
      {0x4B, "PAUSE/RESUME"}, {0x4E, "STOP PLAY/SCAN"}, {0x51, "READ DISC INFORMATION"},
      {0x52, "READ TRACK INFORMATION"}, {0x53, "RESERVE TRACK"}, {0x54, "SEND OPC INFORMATION"},
      {0x55, "MODE SELECT (10)"}, {0x58, "REPAIR TRACK"}, {0x5A, "MODE SENSE (10)"},
      {0x5B, "CLOSE TRACK/SESSION"}, {0x5C, "READ BUFFER CAPACITY"}, {0x5D, "SEND CUE SHEET"},
      {0xA1, "BLANK"}, {0xA2, "SEND EVENT"}, {0xA3, "SEND KEY"},
      {0xA4, "REPORT KEY"}, {0xA5, "PLAY AUDIO (12)"}, {0xA6, "LOAD/UNLOAD CD/DVD"},
      {0xA7, "SET READ AHEAD"}, {0xA8, "READ (12)"}, {0xAA, "WRITE (12)"},
      {0xAC, "GET PERFORMANCE"}, {0xAD, "READ DVD STRUCTURE"}, {0xB6, "SET STREAMING"},
      {0xB9, "READ CD MSF"}, {0xBA, "SCAN"}, {0xBB, "SET CD SPEED"},
      {0xBD, "MECHANISM STATUS"}, {0xBE, "READ CD"}, {0xBF, "SEND DVD STRUCTURE"},
  };
  for (const auto& n : kNamed) {
    std::string s = n.name;
    s.resize(22, ' ');
    names[n.code] = s;
  }
  return names;
}

// Operation codes whose failures are expected often enough (probing, polling)
// that logging them would drown the log.
bool IsQuietCode(uint8_t op) {
  switch (op) {
    case 0x00: case 0x01: case 0x12: case 0x1B: case 0x23: case 0x35: case 0x43:
    case 0x46: case 0x51: case 0x52: case 0x5A: case 0x5C: case 0xB6: case 0xBB:
      return true;
    default:
      return false;
  }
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
  line += "= " + Hex(SRB.SRB_HaStat, 2) + " " + Hex(SRB.SRB_TargStat, 2) + " " + Hex(SRB.SenseArea[0], 2) + " " +
          Hex(SRB.SenseArea[2], 2) + " " + "ASC:" + Hex(SRB.SenseArea[12], 2) + ",ASQ:" + Hex(SRB.SenseArea[13], 2) +
          " " + LastError;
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
    const bool longWrite = SRB.SenseArea[12] == 0x04 && SRB.SenseArea[13] == 0x08;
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

bool TSCSIDevice::TestUnitReady(int32_t Timeout) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = SRB_EVENT_NOTIFY;
  srb.SRB_CDBLen = 6;
  srb.SRB_SenseLen = 32;
  ExecScsiCommand(srb, Timeout);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::WaitForReady(int32_t Timeout, int32_t Interval) {
  int64_t budget = Timeout;
  const uint32_t nap = Interval > 0 ? static_cast<uint32_t>(Interval) : 0;
  auto notReady = [this] { return FLastSense[12] == 0x04; };

  std::memset(_SenseInfo, 0, sizeof _SenseInfo);

  // Sleep and ask TEST UNIT READY until the unit stops reporting ASC 04h;
  // false once the budget is spent.
  auto pollUnitReady = [&] {
    do {
      Sleep(nap);
      budget -= Interval;
      if (budget < 0) return false;
      TestUnitReady(5000);
    } while (notReady());
    return true;
  };

  if (FDVRWriter && !pollUnitReady()) return false;

  if (MediumIs == 6) {
    _SenseInfo[12] = 0x04;
  } else {
    do {
      Sleep(nap);
      ReadDiscInformation();
      budget -= Interval;
      if (budget < 0) return false;
    } while (notReady());
  }

  if (TestUnitReady(5000) && _SenseInfo[12] == 0) return true;

  if (!pollUnitReady()) return false;

  do {
    std::memset(_SenseInfo, 0, sizeof _SenseInfo);
    RequestSense(_SenseInfo, sizeof _SenseInfo);
    budget -= Interval;
    if (budget < 0) return false;
    if (_SenseInfo[0] == 0xF0) _SenseInfo[12] = 0x04;
    if (_SenseInfo[12] == 0x04) Sleep(nap);
  } while (_SenseInfo[12] != 0);
  return true;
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

bool TSCSIDevice::RequestSense(uint8_t* Buffer, uint8_t Length) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = SRB_EVENT_NOTIFY | SRB_DIR_IN;
  srb.SRB_CDBLen = 6;
  srb.SRB_BufLen = Length;
  srb.SRB_BufPointer = Buffer;
  srb.CDBByte[0] = 0x03;
  srb.CDBByte[4] = Length;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ReadDiscInformationRaw(uint8_t* Buffer, uint32_t Length) {
  std::memset(DiscInfo, 0, sizeof DiscInfo);
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = SRB_EVENT_NOTIFY | SRB_DIR_IN;
  srb.SRB_CDBLen = 10;
  srb.SRB_BufLen = Length;
  srb.SRB_BufPointer = Buffer;
  srb.CDBByte[0] = 0x51;
  srb.CDBByte[8] = static_cast<uint8_t>(Length & 0xFF);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ReadDiscInformation() {
  std::memset(DiscInfo, 0, sizeof DiscInfo);
  if (!ReadDiscInformationRaw(DiscInfo, sizeof DiscInfo)) return false;
  const uint16_t len = static_cast<uint16_t>((DiscInfo[0] << 8) | DiscInfo[1]);
  std::memcpy(DiscInfo, &len, 2);
  return true;
}

}  // namespace vrlb
