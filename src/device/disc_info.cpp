// What medium is in the drive and how much of it is used or free.
#include <cstring>

#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "platform/ByteOrder.h"

namespace vrlb {

namespace {

// Lead-out start of the ATIP (bytes 12-14, read in MSF form) in blocks.
uint32_t AtipLeadOut(const uint8_t* atip) { return MSFToBlocks(0, atip[12], atip[13], atip[14]); }

// READ TOC format 4 (MMC-5 6.26.3.6). The ATIP header's bytes 2-3 are reserved
// and zero; a drive that ignores the format field answers the format-0 table,
// whose bytes 2-3 are the first and last track numbers. Such an answer is no
// ATIP and counts as a failed read.
bool ReadAtip(TSCSIDevice& dev, uint8_t* atip, uint32_t length) {
  return dev.ReadTOC(4, atip, length, 0, true, 0) && atip[2] == 0 && atip[3] == 0;
}

// Whether the room left is asked of the incomplete track (255) rather than of
// track 1: on CD (and a medium of no known kind, taken as one), and on the
// DVD+R and BD-R kinds whose track 1 is closed after the first session.
bool IncompleteTrackHoldsRoom(const TMediumRules& Rules) {
  return Rules.Family == TMediumFamily::CD || Rules.Family == TMediumFamily::None ||
         Rules.Strategy == TWriteStrategy::SequentialPlus;
}

}  // namespace

bool TSCSIDevice::ReadDiscInformation() {
  std::memset(DiscInfo, 0, sizeof DiscInfo);
  if (!ReadDiscInformationRaw(DiscInfo, sizeof DiscInfo)) return false;
  const uint16_t len = static_cast<uint16_t>((DiscInfo[0] << 8) | DiscInfo[1]);
  std::memcpy(DiscInfo, &len, 2);
  return true;
}

uint8_t TSCSIDevice::DiscType() {
  uint8_t code = dtUnknown;
  if (GetConfiguration(2, 0, ConfigurationData, sizeof ConfigurationData))
    code = RulesOfProfile(CurrentProfileOfConfiguration()).Code;
  if (code == dtUnknown) {
    // Drives without GET CONFIGURATION: the ATIP tells recordable from pressed.
    if (ReadTOC(4, FATIPData, sizeof FATIPData, 0, true, 0)) {
      if (FATIPData[6] & 0x80) code = (FATIPData[6] & 0x40) ? dtCDRW : dtCDR;
      else code = dtCDROM;
    }
    if (ReadDiscInformation() && code == dtUnknown) code = (DiscInfo[2] & 0x10) ? dtCDRW : dtCDR;
    if (code == dtUnknown && TestUnitReady(kTimeoutPoll)) code = dtCDROM;
  }
  return code;
}

TDisc TSCSIDevice::GetDiscInformation() {
  FDisc = TDisc{};
  if (!TestUnitReady(kTimeoutPoll)) {
    WaitForReady(3000, 5000);
    if (!TestUnitReady(kTimeoutPoll)) {
      FDisc.Ready = false;
      return FDisc;
    }
  }
  FDisc.Ready = true;

  if (ReadTOC(0, TOCData, sizeof TOCData, 0, false, 0)) {
    ReadTOC(0, TOCData, sizeof TOCData, TOCData[3], false, 0);
    if (ReadTOC(1, TOCData, 4, 0, false, 0)) {
      FDisc.FirstSession = TOCData[2];
      FDisc.LastSession = TOCData[3];
    }
    FDisc.Capacity = ReadAtip(*this, FATIPData, sizeof FATIPData) ? AtipLeadOut(FATIPData) : 0;
    FDisc.DiscName = "CD-ROM";
  }

  if (GetConfiguration(2, 0, ConfigurationData, sizeof ConfigurationData)) {
    const uint16_t profile = CurrentProfileOfConfiguration();
    const TMediumRules& rules = RulesOfProfile(profile);
    FDisc.DiscName = rules.Name;
    if (rules.Rewritable) FDisc.Rewritable = true;
    FDisc.Profile = profile;
    const uint8_t track = IncompleteTrackHoldsRoom(RulesOfCode(DiscType())) ? 255 : 1;
    if (!ReadTrackInformation(track)) {
      // The failed read left the track buffer zeroed.
      FDisc.Blocks = FTrackInfo.NextWritable;
      FDisc.Capacity = FTrackInfo.NextWritable + FTrackInfo.FreeBlocks;
      FDisc.BlockLength = 2048;
      ReadDiscInformation();
    } else if (GetFormatCapacity(FDisc.Blocks, FDisc.BlockLength) && FDisc.Blocks > FDisc.Capacity) {
      FDisc.Capacity = FDisc.Blocks;
    }
  }

  if (ReadDiscInformation()) {
    const uint8_t b = DiscInfo[2];
    FDisc.SessionState = (b >> 2) & 3;
    FDisc.Rewritable = (b >> 4) & 1;
    FDisc.DiscStatus = b & 3;
  } else {
    ReadCapacity(FDisc.Blocks, FDisc.BlockLength);
    if (ReadTrackInformation(0)) FDisc.DiscName = "CD-ROM";
  }

  if (FDisc.Blocks > FDisc.Capacity) FDisc.Capacity = FDisc.Blocks;
  return FDisc;
}

uint32_t TSCSIDevice::SessionsOnDisc() {
  uint8_t info[4] = {};
  return ReadTOC(1, info, sizeof info, 0, false, 0) ? info[3] : 0;
}

bool TSCSIDevice::SessionStart(uint8_t Session, uint32_t& Start) {
  uint8_t toc[12] = {};
  // Format 0 from track Session: the first descriptor (bytes 4-11) is that
  // track's when it exists, its address in bytes 8-11.
  if (ReadTOC(0, toc, sizeof toc, Session, false, 0) && toc[6] == Session) {
    Start = GetBE32(&toc[8]);
    return true;
  }
  if (ReadTrackInformation(Session) && FTrackInfo.TrackNumber == Session) {
    Start = FTrackInfo.TrackStart;
    return true;
  }
  std::memset(toc, 0, sizeof toc);
  if (!ReadTOC(0, toc, sizeof toc, Session, true, 0) || toc[6] != Session) return false;
  const uint32_t msf = (uint32_t{toc[9]} * 60 + toc[10]) * 75 + toc[11];
  // 255:59:74 is where a drive saturates an address it cannot express.
  if (msf < 150 || msf >= (255u * 60 + 59) * 75 + 74) return false;
  Start = msf - 150;
  return true;
}

uint32_t TSCSIDevice::UsedBlocksOnDisc() {
  const auto n = static_cast<uint8_t>(SessionsOnDisc() + 1);
  if (ReadTrackInformation(n) && (n == 1 || FTrackInfo.NextWritable != 0)) return FTrackInfo.NextWritable;
  uint32_t last = 0, length = 0;
  if (ReadCapacity(last, length)) {
    // Some drives report a huge last address for blank DVDs; the format capacity is then the truth.
    if (last <= 0x7F000000u) return last;
    uint32_t blocks = 0;
    return GetFormatCapacity(blocks, length) ? blocks : 0;
  }
  if (ReadTrackInformation(static_cast<uint8_t>(SessionsOnDisc() + 1))) return FTrackInfo.FreeBlocks;
  return 0;
}

uint32_t TSCSIDevice::FreeBlocksOnDisc() {
  // The write parameters page decides what the drive counts as free.
  const bool finalize = FFinalizeDisc;
  FFinalizeDisc = true;
  SetWriteParams(false, FUnderrunProtection, true, static_cast<int16_t>(MediumIs));
  FFinalizeDisc = finalize;
  const bool cd = IncompleteTrackHoldsRoom(RulesOfCode(DiscType()));
  // On a DVD written session after session track 1 is full; the room left
  // is in the incomplete track after the last session.
  if (ReadTrackInformation(cd ? 255 : 1) && (cd || FTrackInfo.FreeBlocks != 0)) return FTrackInfo.FreeBlocks;
  if (ReadTrackInformation(static_cast<uint8_t>(SessionsOnDisc() + 1))) return FTrackInfo.FreeBlocks;
  return 0;
}

uint32_t TSCSIDevice::TotalBlocksOnDisc() {
  uint32_t total = 0xFFFFFFFFu;
  const auto n = static_cast<uint8_t>(SessionsOnDisc() + 1);
  if (ReadAtip(*this, FATIPData, sizeof FATIPData)) {
    total = AtipLeadOut(FATIPData);
    uint32_t last = 0, length = 0;
    if (total < 20000 && ReadCapacity(last, length) && last > total) total = last;
    return total;
  }
  if (ReadTrackInformation(n)) return FTrackInfo.FreeBlocks + FTrackInfo.TrackStart;
  if (!GetFormatCapacity(total, total) && total == 0xFFFFFFFFu) total = UsedBlocksOnDisc();
  return total;
}

bool TSCSIDevice::Erasable() {
  if (ReadDiscInformation()) return (DiscInfo[2] & 0x10) != 0;
  MediumIs = DiscType();
  // Without the disc's own answer: the DVD and BD kinds that are blanked or formatted anew.
  const TMediumRules& rules = RulesOfCode(MediumIs);
  return rules.Family != TMediumFamily::CD && rules.Family != TMediumFamily::None &&
         (rules.Rewritable || rules.RandomWritable());
}

}  // namespace vrlb
