// TSCSIDevice: one selected CD/DVD drive and every command the library sends it.
//
// Commands return true exactly when the request block comes back with status 1
// (complete). On failure LastError holds the decoded text and LastSense the raw
// sense data; drive errors never throw. The device layer takes no lock and
// shares unit-level transfer buffers: only one command runs at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Component.h"
#include "platform/DebugWindow.h"
#include "platform/StringList.h"
#include "transport/srb.h"

namespace vrlb {

class TSCSIDevice;

// Events are bound method references; empty means unassigned.
using TOnDebugMsg = std::function<void(TObject* Sender, const std::string& Message, uint8_t mType)>;
using TDeviceChangedEvent = std::function<void(TObject* Sender)>;
using TEraseDoneEvent = std::function<void(TObject* Sender, bool WithError)>;

// Operation-code names shown in failure lines, 22 characters each ("99" for an unnamed code).
extern std::array<std::string, 256> CommandName;
// REQUEST SENSE data used while waiting for a drive.
extern uint8_t _SenseInfo[40];
// Medium code last recorded by an erase, Erasable or a write (0..12).
extern uint16_t MediumIs;
// The last READ DISC INFORMATION answer, its length word in host order.
extern uint8_t DiscInfo[56];

// Returned by ExecScsiCommand when nothing was sent (no transport, no device).
inline constexpr int32_t kNotSent = 226;
inline constexpr uint8_t kNoDevice = 254;

class TSCSIDevice : public TComponent {
 public:
  explicit TSCSIDevice(TComponent* AOwner = nullptr);
  ~TSCSIDevice() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // --- command execution ---
  // Run one command on the selected device; kNotSent when nothing was sent, else 1.
  int32_t ExecScsiCommand(TSRB_ExecSCSICmd& SRB, int32_t Timeout);
  bool TestUnitReady(int32_t Timeout);
  bool WaitForReady(int32_t Timeout, int32_t Interval);
  uint32_t ScsiReset();
  bool AbortSCSICommand(const TSRB_ExecSCSICmd& SRB);
  void DebugMsg(const std::string& Text, uint8_t Level);
  bool GetASPIInitialized() const;

  // --- status and sense ---
  std::string GetAspiError(uint8_t Status, uint8_t HaStat, uint8_t TargStat);
  void DecodeSense(const TSRB_ExecSCSICmd& SRB, std::string& Text);
  void AdditionalSenseInformation(const TSRB_ExecSCSICmd& SRB);
  bool RequestSense(uint8_t* Buffer, uint8_t Length);

  // --- disc information used while waiting ---
  bool ReadDiscInformationRaw(uint8_t* Buffer, uint32_t Length);
  bool ReadDiscInformation();

  // --- read-only views ---
  const std::string& LastError() const { return FLastError; }
  const uint8_t* LastSense() const { return FLastSense; }
  bool TargetBusy() const { return FTargetBusy; }
  const std::string& DeviceID() const { return FDeviceID; }
  uint8_t DeviceType() const { return FDeviceType; }
  const std::string& DeviceName() const { return FDeviceName; }
  const TStringList& Devices() const { return FDevices; }
  uint8_t HaId() const { return FHaId; }
  uint8_t Target() const { return FTarget; }
  uint8_t Lun() const { return FLun; }

  // Published on the burner; plain accessors here.
  TDebugWindow* DebugWindow() const { return FDebugWindow; }
  void SetDebugWindow(TDebugWindow* w);
  TOnDebugMsg OnDebugMessage;

 protected:
  // Fields in declaration order; the burner publishes several of them.
  std::array<std::string, 27> FDriveMap;  // '@'..'Z'
  uint8_t FHaId = kNoDevice;
  uint8_t FTarget = kNoDevice;
  uint8_t FLun = kNoDevice;
  int8_t FHostAdapterCount = 0;
  uint8_t FCapsPage[22] = {};
  uint8_t FWritePage[54] = {};
  TDebugWindow* FDebugWindow = nullptr;
  bool FUnderrunProtection = false;
  bool FTestWrite = false;
  std::string FLastError;
  std::string FDeviceID;
  uint8_t FDeviceType = 0;
  std::string FDeviceName;
  uint8_t FInquiryData[131] = {};
  bool FDoDebug = true;
  TStringList FDevices;
  bool FTargetBusy = false;
  TDeviceChangedEvent FOnDeviceChange;
  SRB_HAInquiry FHAInquiry = {};
  SRB_Abort FAbortSRB = {};
  uint16_t FReadSpeed = 0;
  uint16_t FWriteSpeed = 0;
  TEraseDoneEvent FOnEraseDone;
  uint16_t FDeviceMaxWriteSpeed = 0;
  uint16_t FDeviceMaxReadSpeed = 0;
  uint32_t FDeviceBufferSize = 0;
  uint32_t FDeviceFreeBufferSize = 0;
  bool FFinalizeDisc = false;
  bool FErasing = false;
  uint8_t FLastSense[SENSE_LEN] = {};
  bool FCRXWriter = false;
  bool FDVRWriter = false;
};

// Builds the failure line of a command that did not complete (exposed for tests).
std::string FormatFailureLine(const TSRB_ExecSCSICmd& SRB, const std::string& LastError);

}  // namespace vrlb
