// Finding the CD/DVD drives behind the transport, naming and selecting them.
#include <cctype>
#include <cstring>

#include "catalogue/zrConst.h"
#include "device/zrDrvLib.h"
#include "transport/zrASPI.h"
#include "transport/zrSPTI.h"

namespace vrlb {

// Finds CD/DVD units by sending INQUIRY to each adapter, target and LUN address, and makes one of
// them the current device. InitializeASPI brings up the transport, reads the adapter count and
// then runs ScanDevices, which fills the device list and the drive-letter map. SetDeviceID takes
// an address from such an entry or from SetDeviceByDriveLetter, queries the unit and sets its
// model quirks. FHaId, FTarget and FLun decide which unit a command reaches, so the scan borrows
// them and puts them back. This flag is one of those quirks and is read by CloseSession.
bool fImmedCT = true;

namespace {

// Shared by successive GetDiskLetter calls, which zero it first so that no status or drive number
// survives from the previous query.
SRB_GetDiskInfo DiskInfoBlock = {};

// Characters up to the first zero byte, at most n.
std::string FixedText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Strips spaces at both ends only; inner ones stay. For "  CRX175E " b is 2 and the last non-space
// is at 8, so 7 characters are kept.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  // An all-blank text must leave here, since substr throws when started at npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Gives text such as "1:0:3". SetDeviceID reads the numbers back from positions 0, 2 and 4, which
// holds while each is a single digit.
std::string Address(unsigned ha, unsigned target, unsigned lun) {
  return std::to_string(ha) + ":" + std::to_string(target) + ":" + std::to_string(lun);
}

// Compares the whole first INQUIRY byte, so a unit whose peripheral qualifier bits (the top three)
// are set is refused too.
bool IsCdOrWorm(uint8_t type) { return type == 0x05 || type == 0x04; }

// The slot of a drive letter in FDriveMap ('@'..'Z', either case), -1 for any other character.
int DriveMapSlot(char letter) {
  // The cast keeps toupper defined for characters with a negative char value.
  const int up = std::toupper(static_cast<unsigned char>(letter));
  // '@' is slot 0, 'A' 1 and 'Z' 26, so a slot number also fits as a bit number in
  // FScannedLetters.
  return up >= '@' && up <= 'Z' ? up - '@' : -1;
}

}  // namespace

// An empty result stands for both an unusable letter and one with nothing mapped.
std::string TSCSIDevice::DriveMap(char Letter) const {
  const int slot = DriveMapSlot(Letter);
  return slot < 0 ? std::string() : FDriveMap[static_cast<size_t>(slot)];
}

void TSCSIDevice::SetDriveMap(char Letter, const std::string& ID) {
  const int slot = DriveMapSlot(Letter);
  if (slot < 0) return;
  FDriveMap[static_cast<size_t>(slot)] = ID;
  // Marks the entry as set by the caller, so the next scan keeps it. For 'D' this clears bit 4.
  FScannedLetters &= ~(1u << slot);
}

bool TSCSIDevice::InitializeASPI(bool TryInternalFirst) {
  bool ok = false;
  try {
    ok = _InitializeASPI(TryInternalFirst);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    // Must come before the scan: it sets FHostAdapterCount, the bound of the scan's outer loop.
    GetHostAdapterInfo(0);
    ScanDevices();
  }
  // Tells only whether the transport came up; a scan that found no drive still gives true.
  return ok;
}

bool TSCSIDevice::DeInitializeASPI() { return _DeInitializeASPI(); }

void TSCSIDevice::SetCloseHandleAfterCommands(bool Close) { CloseFH = Close; }

void TSCSIDevice::RebindTransportAfterWrite() {
  if (ASPILayerName == kInternalLayerName) _ReInitializeASPI();
}

// Returns the count as reported, or -1 without a transport or on failure. With -1 in
// FHostAdapterCount a scan probes nothing.
int8_t TSCSIDevice::GetHostAdapterInfo(uint8_t Adapter) {
  std::memset(&FHAInquiry, 0, sizeof FHAInquiry);
  FHAInquiry.SRB_Cmd = SC_HA_INQUIRY;
  FHAInquiry.SRB_HaId = Adapter;
  int8_t result = -1;
  if (SendASPI32Command) {
    SendASPI32Command(&FHAInquiry);
    if (FHAInquiry.SRB_Status == SS_COMP) result = static_cast<int8_t>(FHAInquiry.HA_Count);
  }
  // A transport that reports no adapter count still gets the usual seven probed.
  FHostAdapterCount = result == 0 ? int8_t{7} : result;
  return result;
}

void TSCSIDevice::ScanDevices() {
  FDevices.Clear();
  // Letters the last scan recorded describe drives that may have gone.
  for (size_t slot = 0; slot < FDriveMap.size(); ++slot)
    if (FScannedLetters & (1u << slot)) FDriveMap[slot].clear();
  FScannedLetters = 0;
  const uint8_t ha = FHaId, target = FTarget, lun = FLun;
  FLun = 0;
  DebugMsg(">>> " + ASPILayerName, 1);

  // A copy, because GetHostAdapterInfo inside the loop rewrites FHostAdapterCount and could change
  // the bound midway.
  const int adapters = FHostAdapterCount;
  for (int a = 0; a < adapters; ++a) {
    GetHostAdapterInfo(static_cast<uint8_t>(a));
    DebugMsg(
        ">>> " + FixedText(FHAInquiry.HA_ManagerId, 16) + " (" + Trim(FixedText(FHAInquiry.HA_Identifier, 16)) + ")",
        1);
    for (uint8_t t = 0; t < 8; ++t) {
      for (uint8_t l = 0; l < 8; ++l) {
        FHaId = static_cast<uint8_t>(a);
        FTarget = t;
        FLun = l;
        // Keeps the identity of the previously probed unit out of this one's entry.
        std::memset(FInquiryData, 0, sizeof FInquiryData);
        if (!Inquiry() || !IsCdOrWorm(FInquiryData[0])) continue;
        const char letter = GetDriveLetter();
        const std::string letterText = letter == 0 ? std::string("?:") : std::string(1, letter) + ":";
        const auto* inq = reinterpret_cast<const char*>(FInquiryData);
        // INQUIRY holds the vendor in bytes 8-15, the product in 16-31 and the revision in 32-35.
        // The address goes first so that the entry itself can be passed to SetDeviceID.
        std::string entry = Address(static_cast<unsigned>(a), t, l) + "," + letterText + " " + std::string(inq + 8, 8) +
                            std::string(inq + 16, 16) + std::string(inq + 32, 4);
        if (FInquiryData[0] == 0x04) entry += " (not supported)";
        FDevices.Add(entry);
        // Lets SetDeviceByDriveLetter find drives that have no system device
        // (those of an ASPI driver library).
        if (letter != 0) {
          SetDriveMap(letter, Address(static_cast<unsigned>(a), t, l) + " " + letterText);
          // Has to follow SetDriveMap, which clears this bit.
          FScannedLetters |= 1u << DriveMapSlot(letter);
        }
      }
    }
  }

  FHaId = ha;
  FTarget = target;
  FLun = lun;
  // Probing empty addresses fails as a matter of course and should leave no error behind.
  FLastError.clear();
}

void TSCSIDevice::SetDeviceID(const std::string& ID) {
  auto clearSelection = [this] {
    FHaId = FTarget = FLun = kNoDevice;
    FDeviceID.clear();
    FDeviceName.clear();
    FDeviceType = 127;
  };
  auto invalid = [&] {
    DebugMsg(LoadResString(ERR_INVALIDDEVICE), 0);
    clearSelection();
  };

  // An address needs five characters. An empty ID is a plain deselection and logs nothing.
  if (ID.size() < 5) {
    if (!ID.empty()) DebugMsg(LoadResString(ERR_INVALIDDEVICE), 0);
    clearSelection();
    return;
  }
  const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(ID[i])) != 0; };
  if (!digit(0) || !digit(2) || !digit(4)) {
    invalid();
    return;
  }
  try {
    FHaId = static_cast<uint8_t>(ID[0] - '0');
    FTarget = static_cast<uint8_t>(ID[2] - '0');
    FLun = static_cast<uint8_t>(ID[4] - '0');
    FDeviceID = ID;
    // Fills FInquiryData through Inquiry, so it has to run before the type check and the product
    // comparisons below.
    DeviceChanged();
    if (!IsCdOrWorm(FInquiryData[0])) {
      invalid();
      return;
    }
    const auto* inq = reinterpret_cast<const char*>(FInquiryData);
    // Kept untrimmed for the DVR comparison, whose names are padded to the full 16 characters.
    const std::string product(inq + 16, 16);
    const std::string trimmed = Trim(product);
    // Drive-model quirks: these need the link size valid bit in page 05h ...
    FCRXWriter = trimmed == "CRX175E" || trimmed == "CD-RW  CRX800E";
    // ... this one fails CLOSE TRACK/SESSION with the immediate bit ...
    fImmedCT = trimmed != "CDRW321040X";
    // ... and these stay busy after a blank and protect against underruns without saying so.
    FDVRWriter = product == "DVD-RW  DVR-103 " || product == "DVD-RW  DVR-104 ";
    // Called after the quirk flags are set, so the handler sees the finished selection; a refused
    // or cleared one does not get here.
    if (FOnDeviceChange) FOnDeviceChange(this);
  } catch (...) {
    // Also reached when the FOnDeviceChange handler throws, which drops the selection.
    invalid();
  }
}

bool TSCSIDevice::SelectDevice(const std::string& ID) {
  SetDeviceID(ID);
  return true;
}

void TSCSIDevice::DeviceChanged() {
  GetDeviceCapabilities(false);
  if (!Inquiry()) {
    // The error text takes the place of the name when the unit does not answer.
    FDeviceName = FLastError;
    return;
  }
  FDeviceType = FInquiryData[0];
  // Control characters, zero padding included, become spaces. This keeps the name printable and
  // lets SetDeviceID match names padded with spaces.
  for (size_t i = 8; i <= 55; ++i)
    if (FInquiryData[i] < 0x20) FInquiryData[i] = 0x20;
  const auto* inq = reinterpret_cast<const char*>(FInquiryData);
  FDeviceName = std::string(inq + 8, 8) + " " + std::string(inq + 16, 16) + " " + std::string(inq + 32, 4);
}

// Asks SPTI first and the adapter's disk information second; 0 means no letter is known.
char TSCSIDevice::GetDriveLetter() {
  if (const char letter = SPTIDriveLetter({FHaId, FTarget, FLun})) return letter;
  const uint8_t n = GetDiskLetter(FHaId, FTarget, FLun);
  // The number counts from zero, so 2 gives 'C'.
  if (n != 255) return static_cast<char>('A' + n);
  return 0;
}

uint8_t TSCSIDevice::GetDiskLetter(uint8_t HaId, uint8_t Target, uint8_t Lun) {
  std::memset(&DiskInfoBlock, 0, sizeof DiskInfoBlock);
  DiskInfoBlock.SRB_Cmd = SC_GET_DISK_INFO;
  DiskInfoBlock.SRB_HaId = HaId;
  DiskInfoBlock.SRB_Target = Target;
  DiskInfoBlock.SRB_Lun = Lun;
  if (!SendASPI32Command) return 255;
  SendASPI32Command(&DiskInfoBlock);
  return DiskInfoBlock.SRB_Status == SS_COMP ? DiskInfoBlock.SRB_Int13HDriveInfo : 255;
}

bool TSCSIDevice::GetDiskInformation() {
  SRB_GetDiskInfo block{};
  block.SRB_Cmd = SC_GET_DISK_INFO;
  block.SRB_HaId = FHaId;
  block.SRB_Target = FTarget;
  if (!SendASPI32Command) return false;
  SendASPI32Command(&block);
  return block.SRB_Status == SS_COMP;
}

// Tries the system's own drive at this letter, then the map filled by the scan or by SetDriveMap.
bool TSCSIDevice::SetDeviceByDriveLetter(char Letter) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(Letter)));
  TSPTIAddress a{};
  if (SPTIDriveAt(letter, a)) {
    // Only the first five characters are parsed, but the whole text is kept as FDeviceID, letter
    // included.
    SetDeviceID(Address(a.HaId, a.Target, a.Lun) + " " + std::string(1, letter) + ":");
  } else {
    const std::string mapped = DriveMap(letter);
    // Leaves the previous selection untouched, whereas an ID refused by SetDeviceID clears it.
    if (mapped.empty()) return false;
    SetDeviceID(mapped);
  }
  // A letter whose drive has gone or is no CD/DVD unit selects nothing.
  return FHaId != kNoDevice;
}

}  // namespace vrlb
