// TSCSIDevice: one selected CD/DVD drive and every command the library sends it.
//
// Commands return true exactly when the request block comes back with status 1
// (complete). On failure LastError holds the decoded text and LastSense the raw
// sense data; drive errors never throw. The device layer takes no lock and
// shares unit-level transfer buffers: only one command runs at a time.
#pragma once

#include "vrlb_export.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Component.h"
#include "platform/DateTime.h"
#include "platform/DebugWindow.h"
#include "platform/StringList.h"
#include "device/medium_rules.h"
#include "platform/Thread.h"
#include "transport/srb.h"

namespace vrlb {

class TSCSIDevice;

// Events are bound method references; empty means unassigned.
using TOnDebugMsg = std::function<void(TObject* Sender, const std::string& Message, uint8_t mType)>;
using TDeviceChangedEvent = std::function<void(TObject* Sender)>;
using TEraseDoneEvent = std::function<void(TObject* Sender, bool WithError)>;

// Operation-code names shown in failure lines, 22 characters each ("99" for an unnamed code).
extern VRLB_EXPORT std::array<std::string, 256> CommandName;
// REQUEST SENSE data used while waiting for a drive.
extern VRLB_EXPORT uint8_t _SenseInfo[40];
// Medium code last recorded by an erase, Erasable or a write (a DiscType code).
extern VRLB_EXPORT uint16_t MediumIs;
// The last READ DISC INFORMATION answer, its length word in host order.
extern VRLB_EXPORT uint8_t DiscInfo[56];

// DiscType codes, the medium classes the library tells apart.
enum TDiscType : uint8_t {
  dtUnknown,
  dtCDROM,
  dtCDR,
  dtCDRW,
  dtDVDROM,
  dtDVDR,
  dtDVDRAM,
  dtDVDRW,          // restricted overwrite or sequential recording
  dtDVDRWReserved,  // never produced by DiscType; the write and erase paths still take it as DVD-RW
  dtDVDPlusRW,
  dtDDCDROM,
  dtDDCDR,
  dtDDCDRW,
};
// The codes from 13 on, and how each medium is written: device/medium_rules.h.

// Names of the DiscType codes.
extern VRLB_EXPORT const std::array<std::string, kDiscTypeCount> DiscTypeString;
// Immediate flag for CLOSE TRACK/SESSION: false only for a drive model that
// fails immediate closes.
extern VRLB_EXPORT bool fImmedCT;

// 16-bit value with its bytes exchanged / 32-bit value with its bytes reversed:
// big-endian wire words to host order on a little-endian host and back.
constexpr uint16_t L2MW(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t L2MDW(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Capabilities read from the MMC capabilities page (2Ah), ordinal = bit number.
enum TScsiDeviceCapabilities : uint8_t {
  dcReadCDR,
  dcReadCDRW,
  dcReadMethod2,
  dcReadDVD,
  dcReadDVDR,
  dcReadDVDRAM,
  dcWriteCDR,
  dcWriteCDRW,
  dcWriteTest,
  dcWriteDVDR,
  dcWriteDVDRAM,
  dcWriteISRC,
  dcUnderrunProtection,
};

// A set of TScsiDeviceCapabilities in 16 bits, member n in bit n.
struct VRLB_EXPORT TDeviceCapabilities {
  uint16_t Bits = 0;
  bool Contains(TScsiDeviceCapabilities c) const { return (Bits >> c) & 1u; }
  void Include(TScsiDeviceCapabilities c) { Bits = static_cast<uint16_t>(Bits | (1u << c)); }
  void Exclude(TScsiDeviceCapabilities c) { Bits = static_cast<uint16_t>(Bits & ~(1u << c)); }
  bool Empty() const { return Bits == 0; }
  bool operator==(const TDeviceCapabilities&) const = default;
};

// Summary of the medium in the drive (GetDiscInformation).
// A write speed descriptor of GET PERFORMANCE (MMC-6 6.8.5): a speed the
// drive writes the medium in it at, up to the sector EndLba.
struct TWriteSpeedDescriptor {
  uint32_t EndLba = 0;
  uint32_t ReadKBps = 0;
  uint32_t WriteKBps = 0;
};

struct VRLB_EXPORT TDisc {
  bool Ready = false;
  uint32_t Capacity = 0;
  uint32_t Blocks = 0;
  uint32_t BlockLength = 0;
  uint8_t FirstSession = 0;
  uint8_t LastSession = 0;
  uint8_t SessionState = 0;  // READ DISC INFORMATION byte 2 bits 3-2
  uint8_t DiscStatus = 0;    // READ DISC INFORMATION byte 2 bits 1-0
  uint16_t Profile = 0;
  std::string DiscName;
  bool Rewritable = false;
};

#pragma pack(push, 1)
// READ TRACK INFORMATION answer (MMC-5 6.27), multi-byte fields in host order
// once ReadTrackInformation succeeded.
struct VRLB_EXPORT TTrackInfo {
  uint16_t DataLength;
  uint8_t TrackNumber;
  uint8_t SessionNumber;
  uint8_t Reserved1;
  uint8_t TrackMode;   // damage bit 5, copy bit 4, track mode bits 3-0
  uint8_t DataMode;    // RT bit 7, blank bit 6, packet bit 5, FP bit 4, data mode bits 3-0
  uint8_t ValidFlags;  // LRA_V bit 1, NWA_V bit 0
  uint32_t TrackStart;
  uint32_t NextWritable;
  uint32_t FreeBlocks;
  uint32_t FixedPacketSize;
  uint32_t TrackSize;
  uint32_t LastRecorded;
  uint8_t TrackNumberMsb;
  uint8_t SessionNumberMsb;
  uint8_t Reserved2[2];
  uint8_t ReadCompatibility[2];
};
#pragma pack(pop)
static_assert(sizeof(TTrackInfo) == 38);

class TEraseThread;

// Returned by ExecScsiCommand when nothing was sent (no transport, no device).
inline constexpr int32_t kNotSent = 226;
inline constexpr uint8_t kNoDevice = 254;

// Time-outs by command kind, in ms. ExecScsiCommand raises anything shorter
// than kTimeoutCommand to it: every command waits at least 10 seconds.
inline constexpr int32_t kTimeoutCommand = 10000;           // every command not named below
inline constexpr int32_t kTimeoutPoll = 5000;               // TEST UNIT READY while waiting for a drive
inline constexpr int32_t kTimeoutModeSense = 20000;         // MODE SENSE (10)
inline constexpr int32_t kTimeoutMediumLoad = 20000;        // START STOP UNIT: the tray moves
inline constexpr int32_t kTimeoutTrackInformation = 60000;  // READ TRACK INFORMATION
inline constexpr int32_t kTimeoutWrite = 120000;            // WRITE (10)
inline constexpr int32_t kTimeoutCalibration = 150000;      // SEND OPC INFORMATION
inline constexpr int32_t kTimeoutCloseTrack = 180000;       // CLOSE TRACK/SESSION
inline constexpr int32_t kTimeoutBlank = 4800000;           // BLANK

class VRLB_EXPORT TSCSIDevice : public TComponent {
  friend class TEraseThread;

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
  // GET EVENT STATUS NOTIFICATION, polled, media class: the event code
  // (0 none, 1 eject request, 2 new media, 3 media removal, 4 media changed)
  // and the media status (bit 0 tray open, bit 1 media present). False when
  // the drive refuses or reports no media class event descriptor.
  bool GetMediaEvent(uint8_t& Event, uint8_t& Status, int32_t Timeout);

  // --- disc information used while waiting ---
  bool ReadDiscInformationRaw(uint8_t* Buffer, uint32_t Length);
  bool ReadDiscInformation();

  // --- discovery and selection ---
  bool InitializeASPI(bool TryInternalFirst);
  bool DeInitializeASPI();
  // The transport around a write: while the data flows the device handle
  // stays open between commands; from the end of the data on (the flushes,
  // the session close and the reload) each command closes it after itself.
  void SetCloseHandleAfterCommands(bool Close);
  // Binds the internal transport anew after a write, as a new scan would;
  // nothing to do for another layer. Throws when the rebind fails.
  void RebindTransportAfterWrite();
  int8_t GetHostAdapterInfo(uint8_t Adapter);
  void ScanDevices();
  void SetDeviceID(const std::string& ID);
  bool SelectDevice(const std::string& ID);
  bool SetDeviceByDriveLetter(char Letter);
  bool SetDriveLetter(char Letter) { return SetDeviceByDriveLetter(Letter); }
  char GetDriveLetter();
  uint8_t GetDiskLetter(uint8_t HaId, uint8_t Target, uint8_t Lun);
  bool GetDiskInformation();
  void DeviceChanged();

  // --- MMC commands (CDB layouts per MMC-5; one request block each) ---
  bool Inquiry();
  // BLANK of the given type (MMC-5 6.2); true when the drive took it, which
  // with Immediate means it now blanks in the background.
  bool Blank(uint8_t BlankType, bool Immediate);
  // Zeroes ClearLength + 1 bytes of Buffer first; on success copies AllocLength
  // bytes (at most the size of buf2) into it. Defaults asks for default values.
  bool ModeSense10(uint8_t PageCode, uint8_t* Buffer, uint32_t ClearLength, uint32_t AllocLength, bool Defaults);
  bool ModeSelect10(const uint8_t* Buffer, uint32_t Length);
  bool GetConfiguration(uint8_t RequestType, uint16_t StartingFeature, uint8_t* Buffer, uint32_t AllocLength);
  bool SetStreaming(const uint8_t* Buffer, uint16_t Length);
  // GET PERFORMANCE type 03h: the write speeds the drive gives for the
  // medium in it, fastest first. False when the drive refused the command.
  bool GetWriteSpeedDescriptors(std::vector<TWriteSpeedDescriptor>& Speeds);
  // SET STREAMING with one performance descriptor: Speed's write speed up to
  // its end sector, reading at ReadKBps.
  bool SetWriteStreaming(const TWriteSpeedDescriptor& Speed, uint32_t ReadKBps);
  bool SendDVDStructure(uint8_t Format, const uint8_t* Buffer, uint16_t Length);
  bool SendDVDStructureTimeStamp(TDateTime When);
  bool ReadDVDStructure(uint8_t* Buffer, uint16_t Length);
  bool FormatUnit(uint8_t FormatByte, const uint8_t* ParameterList, uint32_t Unused);
  int32_t Rewind();
  bool LockMedium(bool Unlock);
  bool LoadMedium(bool Eject);
  bool Read10(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength);
  bool ReadCD(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength, uint8_t Byte1, uint8_t Byte9,
              uint8_t Byte10);
  // Flags are the caller's request flags; true for status complete or pending.
  bool Write10(uint32_t Lba, uint16_t Blocks, const uint8_t* Buffer, uint32_t ByteLength, uint8_t Flags);
  bool ReserveTrack(uint32_t Blocks);
  bool CloseTrack(bool Track, bool Immediate);
  // CLOSE TRACK/SESSION with a close function of the medium (kCloseTrack ...)
  // and, for a track, its number.
  bool CloseTrackSession(uint8_t Function, uint16_t Track, bool Immediate);
  // Closes what a write left open on the medium in the drive, as its rules
  // say: the written track where it has to be closed by itself, then the
  // session, or the disc when CloseDisc. A busy drive is asked again up to
  // Attempts times, a second apart. False (LastError says why) when the
  // drive would not close it.
  bool CloseSession(bool CloseDisc, int Attempts);
  bool FlushCache(uint32_t Timeout, bool Immediate);
  bool SendOPC();
  bool SetCDSpeed(uint32_t ReadSpeed, uint32_t WriteSpeed);
  bool ReadCapacity(uint32_t& LastBlock, uint32_t& BlockLength);
  bool ReadBufferCapacity(uint32_t& BufferLength, uint32_t& FreeLength);
  bool GetFormatCapacity(uint32_t& Blocks, uint32_t& BlockLength);
  bool ReadTrackInformation(uint8_t Track);
  bool ReadTOC(uint8_t Format, uint8_t* Buffer, uint32_t AllocLength, uint8_t TrackOrSession, bool Msf,
               uint8_t Control);

  // --- capabilities, speeds, write parameters ---
  bool GetDeviceCapabilities(bool Unused = false);
  bool IsJustLinkCapable();
  uint16_t MaxWriteSpeed();
  uint16_t MaxReadSpeed();
  uint16_t CurrentWriteSpeed();
  // CurrentWriteSpeed in kB/s, as the drive gave it (the speed SET STREAMING
  // chose, else the capabilities page's current write speed); 0 without an answer.
  uint32_t CurrentWriteKBps();
  uint16_t CurrentReadSpeed();
  // The write speed a log line shows, in units of Unit CD speeds (7 or 8 for
  // a DVD, 1 for a CD): the speed the drive itself gave at the last
  // capabilities read (page bytes 20-21, else the selected speed of bytes
  // 28-29, for drives that leave the older field zero). Speed, as it is, when
  // the drive gave none: it may be the one-unit stand-in of a DVD-RAM writer,
  // which divided for a DVD would read "0X".
  double WriteSpeedForLog(uint16_t Speed, double Unit) const;
  // Sets WriteSpeed (CD multiples, 0 the maximum) and sends it with
  // ReadSpeed to the drive (ApplySpeeds).
  void SetWriteSpeed(uint16_t Value);
  // Sends ReadSpeed and WriteSpeed to the drive. A DVD+R/RW or BD, whose
  // speeds the drive lists by GET PERFORMANCE, gets the fastest listed speed
  // not above WriteSpeed (the slowest when all are) by SET STREAMING: SET CD
  // SPEED's 16-bit kB/s cannot name a BD above 14x. Any other medium, or a
  // drive that lists none, gets SET CD SPEED.
  bool ApplySpeeds();
  // The write speeds of the medium in the drive as the drive lists them,
  // fastest first; empty unless the medium takes its speed by SET STREAMING
  // and the drive answered GET PERFORMANCE.
  std::vector<TWriteSpeedDescriptor> MediumWriteSpeeds();
  // The fastest write speed for the medium in the drive in CD multiples: the
  // drive's list of MediumWriteSpeeds where it gives one, else the
  // capabilities page (DeviceMaxWriteSpeed after reading it).
  uint16_t MediumMaxWriteSpeed();
  bool SetWriteParams(bool TestWrite, bool UnderrunProtection, bool Unused, int16_t DiscType);
  TDeviceCapabilities Capabilities() const { return FCapabilities; }
  const uint8_t* CapsPage() const { return FCapsPage; }
  const uint8_t* WritePage() const { return FWritePage; }

  // --- disc and track information ---
  uint8_t DiscType();
  // The rules of the medium in the drive (by its current profile, else by
  // the DiscType code); the unknown row when there is none.
  const TMediumRules& MediumRules();
  // Whether the medium takes no further session: a read-only kind, or a
  // sequential disc whose status is complete.
  bool DiscIsClosed(const TMediumRules& Rules);
  TDisc GetDiscInformation();
  uint32_t SessionsOnDisc();
  // The first block of session Session (its first track, as READ TOC numbers
  // it): READ TOC in LBA form, else READ TRACK INFORMATION, and only where a
  // drive gives neither the MSF form, which cannot name blocks beyond
  // 255:59:74 (about 1,152,000: DVD and larger media). False when unknown.
  bool SessionStart(uint8_t Session, uint32_t& Start);
  uint32_t UsedBlocksOnDisc();
  uint32_t FreeBlocksOnDisc();
  uint32_t TotalBlocksOnDisc();
  bool Erasable();
  const TDisc& Disc() const { return FDisc; }
  const TTrackInfo& TrackInfo() const { return FTrackInfo; }
  const uint8_t* ATIPData() const { return FATIPData; }

  // --- erasing ---
  // Starts a BLANK (or FORMAT UNIT for DVD-RAM and DVD+RW) in immediate mode;
  // a worker follows the drive and raises OnEraseDone.
  bool EraseDisc(uint8_t BlankType);
  // FORMAT UNIT of a BD in immediate mode: a BD-RE with or without spare
  // areas, a BD-R (sequential recording) with them for defect management.
  bool FormatBD(bool SpareAreas);
  int32_t EraseProgress() const;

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
  int8_t HostAdapterCount() const { return FHostAdapterCount; }
  const uint8_t* InquiryData() const { return FInquiryData; }
  bool CRXWriter() const { return FCRXWriter; }
  bool DVRWriter() const { return FDVRWriter; }
  bool Erasing() const { return FErasing.load(); }
  uint16_t ReadSpeed() const { return FReadSpeed; }
  void SetReadSpeed(uint16_t v) { FReadSpeed = v; }
  uint16_t WriteSpeed() const { return FWriteSpeed; }
  bool FinalizeDisc() const { return FFinalizeDisc; }
  void SetFinalizeDisc(bool v) { FFinalizeDisc = v; }
  // Sequential DVD-R/RW written incrementally, one session after another
  // (true), instead of disc at once into a reserved track that closes the disc.
  // The request holds only while the drive reports incremental streaming as
  // current for the disc (not for a restricted-overwrite DVD-RW, nor for one
  // a minimal blank left disc-at-once only).
  bool IncrementalDVD() const { return FIncrementalDVD; }
  void SetIncrementalDVD(bool v) { FIncrementalDVD = v; }
  bool WritesDVDIncrementally(int16_t DiscType);
  bool UnderrunProtection() const { return FUnderrunProtection; }
  void SetUnderrunProtection(bool v) { FUnderrunProtection = v; }
  uint16_t DeviceMaxWriteSpeed() const { return FDeviceMaxWriteSpeed; }
  uint16_t DeviceMaxReadSpeed() const { return FDeviceMaxReadSpeed; }
  uint32_t DeviceBufferSize() const { return FDeviceBufferSize.load(std::memory_order_relaxed); }
  uint32_t DeviceFreeBufferSize() const { return FDeviceFreeBufferSize.load(std::memory_order_relaxed); }
  const TDeviceChangedEvent& OnDeviceChange() const { return FOnDeviceChange; }
  void SetOnDeviceChange(TDeviceChangedEvent e) { FOnDeviceChange = std::move(e); }
  const TEraseDoneEvent& OnEraseDone() const { return FOnEraseDone; }
  void SetOnEraseDone(TEraseDoneEvent e) { FOnEraseDone = std::move(e); }
  // Device ID strings by drive letter '@'..'Z' (either case), consulted when a
  // letter has no system device; ScanDevices records the letters the transport
  // reports and drops them again at the next scan.
  std::string DriveMap(char Letter) const;
  void SetDriveMap(char Letter, const std::string& ID);

  // Published on the burner; plain accessors here.
  TDebugWindow* DebugWindow() const { return FDebugWindow; }
  void SetDebugWindow(TDebugWindow* w);
  TOnDebugMsg OnDebugMessage;

 protected:
  // Fields in declaration order; the burner publishes several of them.
  std::array<std::string, 27> FDriveMap;  // '@'..'Z'
  uint32_t FScannedLetters = 0;           // FDriveMap slots the last scan wrote
  uint8_t FHaId = kNoDevice;
  uint8_t FTarget = kNoDevice;
  uint8_t FLun = kNoDevice;
  int8_t FHostAdapterCount = 0;
  uint8_t FCapsPage[22] = {};
  uint32_t FReportedWriteSpeed = 0;  // kB/s
  // The write speed last sent by SET STREAMING (kB/s); 0 when the last
  // speeds went by SET CD SPEED.
  uint32_t FStreamingWriteKBps = 0;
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
  TDeviceCapabilities FCapabilities;
  TStringList FDevices;
  bool FTargetBusy = false;
  TDeviceChangedEvent FOnDeviceChange;
  SRB_HAInquiry FHAInquiry = {};
  SRB_Abort FAbortSRB = {};
  uint16_t FReadSpeed = 0;
  uint16_t FWriteSpeed = 0;
  TEraseDoneEvent FOnEraseDone;
  TDisc FDisc;
  TTrackInfo FTrackInfo = {};
  uint8_t FATIPData[26] = {};
  uint16_t FDeviceMaxWriteSpeed = 0;
  uint16_t FDeviceMaxReadSpeed = 0;
  // Written by the writer thread, shown by the main thread.
  std::atomic<uint32_t> FDeviceBufferSize{0};
  std::atomic<uint32_t> FDeviceFreeBufferSize{0};
  bool FFinalizeDisc = false;
  bool FIncrementalDVD = false;
  // Set by EraseDisc, cleared by the erase thread.
  std::atomic<bool> FErasing{false};
  uint8_t FLastSense[SENSE_LEN] = {};
  bool FCRXWriter = false;
  bool FDVRWriter = false;

  // The last command failed because the unit is not ready (ASC 04h).
  bool LastSenseNotReady() const;
};

// Follows a drive that blanks or formats in the background until it is ready
// again, publishing an estimated progress; frees itself when done.
class VRLB_EXPORT TEraseThread : public TThread {
 public:
  TEraseThread() : TThread(true) { FreeOnTerminate = true; }
  std::atomic<int32_t> FProgress{0};
  uint8_t FMediumType = 0;
  TSCSIDevice* FDevice = nullptr;
  uint16_t FEstimate = 0;
  // The drive has reported its progress in its sense data.
  bool FDriveReports = false;

 protected:
  void Execute() override;

 private:
  void Update(double Elapsed);
};

// Expected duration in seconds of an erase of a medium (DiscType code) with a BLANK type.
VRLB_EXPORT uint16_t EraseEstimate(uint8_t Medium, uint8_t BlankType);

// The last erase thread started (it may already have freed itself once Erasing is false).
extern VRLB_EXPORT std::atomic<TEraseThread*> FEraseThread;

// Minutes/seconds/frames to blocks: 75 frames a second, no 150-block offset.
constexpr uint32_t MSFToBlocks(uint8_t Hours, uint8_t Minutes, uint8_t Seconds, uint8_t Frames) {
  return Hours * 270000u + Minutes * 4500u + Seconds * 75u + Frames;
}
// Kilobytes per second to multiples of the single CD speed (176.46 kB/s), halves to even.
VRLB_EXPORT uint16_t KBpsToX(uint32_t KBps);
// Offset of a mode page in MODE SENSE (10) data: 16, 8 or 7 when that byte holds
// the page code, else Default.
VRLB_EXPORT uint32_t LocateModePage(const uint8_t* Data, uint8_t PageCode, uint32_t Default);

// Builds the failure line of a command that did not complete (exposed for tests).
VRLB_EXPORT std::string FormatFailureLine(const TSRB_ExecSCSICmd& SRB, const std::string& LastError);

}  // namespace vrlb
