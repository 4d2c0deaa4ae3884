// Blanking rewritable CDs and DVD-RWs, formatting DVD-RAM and DVD+RW: the
// drive works in the background (immediate bit) and a worker follows it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/sense_data.h"
#include "device/speed_unit.h"
#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "transport/zrASPI.h"

namespace vrlb {

std::atomic<TEraseThread*> FEraseThread{nullptr};

namespace {

// Progress of the running erase as last published; read instead of the
// thread object, which frees itself at the end.
std::atomic<int32_t> g_eraseProgress{0};

// FORMAT UNIT parameter lists (MMC-5 6.5.3): format list header with FOV and
// IMMED, then one format descriptor.
constexpr uint8_t kDvdRamFormat[16] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x22, 0x21, 0x20,
                                       0x00, 0x00, 0x08, 0x00, 0,    0,    0,    0};
constexpr uint8_t kDvdPlusRwFormat[16] = {0x00, 0x82, 0x00, 0x08, 0, 0, 0, 0, 0x26 << 2, 0, 0, 0, 0, 0, 0, 0};

// Media that are formatted anew instead of blanked, and their format lists.
const uint8_t* FormatListFor(const TMediumRules& Rules) {
  if (Rules.Strategy == TWriteStrategy::RandomAccess) return kDvdRamFormat;
  if (Rules.Strategy != TWriteStrategy::Overwrite || !Rules.FormatWhenBlank) return nullptr;
  // A restricted-overwrite DVD-RW shares its code with the sequential one, which is blanked.
  if (Rules.Code == dtDVDRW) return nullptr;
  return Rules.Family == TMediumFamily::BD ? nullptr : kDvdPlusRwFormat;
}

// How long a drive may take to become ready before an erase starts, and how
// often it is asked meanwhile.
constexpr int32_t kReadyBeforeErase = 30000;
constexpr int32_t kReadyPollInterval = 5000;

// The progress a drive reports in the sense data of "not ready" (the
// sense-key specific bytes with SKSV, SPC-4 4.5.2.4.4), in percent; -1 when
// it gives none.
int32_t ReportedProgress(const uint8_t* Sense, std::size_t Length) {
  const TSenseView s = TSenseView::Of(Sense, Length);
  if (!s.Fixed() || s.Key() != SENSE_KEY_NOT_READY || Length < 18 || s.AdditionalLength < 10 || !(Sense[15] & 0x80))
    return -1;
  return static_cast<int32_t>((uint32_t{Sense[16]} << 8 | Sense[17]) * 100 / 65536);
}

}  // namespace

uint16_t EraseEstimate(uint8_t Medium, uint8_t BlankType) {
  const bool cd = Medium < dtDVDROM;
  switch (BlankType) {
    case 0: return cd ? 4500 : 4440;
    case 1: return cd ? 150 : (Medium == dtDVDRW ? 120 : 600);
    default: return cd ? 4500 : 8880;
  }
}

bool TSCSIDevice::FormatBD(bool SpareAreas) {
  // The formattable size is the current capacity descriptor of READ FORMAT
  // CAPACITIES (for a blank disc: the largest the disc takes).
  uint32_t blocks = 0, length = 0;
  if (!GetFormatCapacity(blocks, length)) return false;
  const bool bdr = RulesOfProfile(CurrentProfileOfConfiguration()).Code == dtBDR;
  // Format types: 30h BD-RE with spare areas, 31h BD-RE without, 32h BD-R
  // with spare areas (a BD-R without them needs no format at all).
  const uint8_t type = bdr ? 0x32 : (SpareAreas ? 0x30 : 0x31);
  uint8_t list[16] = {0x00, 0x02, 0x00, 0x08};  // IMMED: the drive formats in the background
  PutBE32(list + 4, blocks);
  list[8] = static_cast<uint8_t>(type << 2);
  std::memcpy(buf1, list, sizeof list);
  return FormatUnit(0x11, buf1, 12);
}

int32_t TSCSIDevice::EraseProgress() const { return FErasing.load() ? g_eraseProgress.load() : 0; }

bool TSCSIDevice::EraseDisc(uint8_t BlankType) {
  TestUnitReady(kTimeoutPoll);
  LoadMedium(false);
  MediumIs = DiscType();
  auto ready = [this] { return TestUnitReady(kTimeoutPoll) || WaitForReady(kReadyBeforeErase, kReadyPollInterval); };
  if (!ready()) return false;

  const TMediumRules& rules = RulesOfCode(MediumIs);
  if (rules.Strategy != TWriteStrategy::RandomAccess) {
    ApplySpeeds();
    SetWriteParams(false, false, false, static_cast<int16_t>(MediumIs));
  }
  const uint16_t speed = CurrentWriteSpeed();
  if (!ready()) return false;

  if (rules.Strategy == TWriteStrategy::RandomAccess) {
    GetFormatCapacity(FDisc.Blocks, FDisc.BlockLength);
    DebugMsg(">>> ERASING " + DiscTypeName(MediumIs) + " AT 1X", 1);
  } else if (rules.Family == TMediumFamily::DVD || rules.Family == TMediumFamily::BD) {
    // Page 2Ah speaks in CD units; shown in the disc's (DVD 1x is 1385 kB/s).
    const double shown = WriteSpeedForLog(speed, CDMultiplesPerUnit(SpeedFamilyOf(MediumIs)));
    DebugMsg(">>> ERASING " + DiscTypeName(MediumIs) + " AT " + std::to_string(std::lround(shown)) + "X", 1);
  } else {
    DebugMsg(">>> ERASING " + DiscTypeName(MediumIs) + " AT " + std::to_string(speed) + "X", 1);
  }

  bool started;
  if (const uint8_t* list = FormatListFor(rules); list != nullptr) {
    std::memcpy(buf1, list, sizeof kDvdRamFormat);
    started = FormatUnit(0x11, buf1, 12);  // FmtData, format code 1
  } else if (rules.Family == TMediumFamily::BD && rules.FormatWhenBlank) {
    started = FormatBD(false);
  } else {
    started = Blank(BlankType, true);
  }

  if (!started) {
    FErasing = false;
    if (FOnEraseDone) FOnEraseDone(this, true);
    return false;
  }

  auto* thread = new TEraseThread();
  thread->FMediumType = static_cast<uint8_t>(MediumIs);
  thread->FDevice = this;
  thread->FEstimate = EraseEstimate(thread->FMediumType, BlankType);
  g_eraseProgress = 0;
  FEraseThread = thread;
  FErasing = true;
  thread->Resume();
  return true;
}

void TEraseThread::Update(double Elapsed) {
  // The drive's own figure when it gives one; the estimate by time only for
  // a drive that never does (a complete blank often takes a fraction of it).
  int32_t p = FDevice ? ReportedProgress(FDevice->LastSense(), SENSE_LEN) : -1;
  if (p >= 0) FDriveReports = true;
  else if (FDriveReports) p = FProgress;
  else p = static_cast<int32_t>(std::lround(Elapsed / FEstimate * 100.0));
  p = std::max<int32_t>(p, FProgress);
  FProgress = p;
  g_eraseProgress = p;
}

void TEraseThread::Execute() {
  TSCSIDevice& dev = *FDevice;
  double elapsed = 0;
  // LOGICAL UNIT NOT READY (becoming ready, operation in progress ...).
  auto notReady = [&dev] { return dev.LastSenseNotReady(); };
  auto inTime = [&] { return elapsed <= FEstimate; };
  Update(0);

  bool done = false;
  if (dev.FDVRWriter) {
    // These drives answer TEST UNIT READY with "not ready" for a while after the start.
    do {
      Update(elapsed);
      elapsed += 2;
      if (!dev.TestUnitReady(kTimeoutPoll)) Sleep(2000);
    } while (notReady() && inTime());
  }
  if (dev.TestUnitReady(kTimeoutPoll) && dev.ReadDiscInformation()) done = true;

  if (!done) {
    if (RulesOfCode(FMediumType).Strategy != TWriteStrategy::RandomAccess) {
      do {
        Update(elapsed);
        dev.ReadDiscInformation();
        elapsed += 5;
        if (notReady()) Sleep(5000);
      } while (notReady() && inTime());
    }
    do {
      Update(elapsed);
      elapsed += 2;
      if (!dev.TestUnitReady(kTimeoutPoll)) Sleep(2000);
    } while (notReady() && inTime());
    // Last, the sense data itself: some drives keep reporting progress
    // (deferred F0h response) after TEST UNIT READY passes.
    do {
      Update(elapsed);
      std::memset(_SenseInfo, 0, sizeof _SenseInfo);
      dev.RequestSense(_SenseInfo, sizeof _SenseInfo);
      elapsed += 2;
      Sleep(2000);
    } while (WaitingAsc(TSenseView::Of(_SenseInfo, sizeof _SenseInfo)) != 0 && inTime());
  }

  if (ASPILayerName == kInternalLayerName) _ReInitializeASPI();
  FProgress = 100;
  g_eraseProgress = 100;
  if (dev.FOnEraseDone) dev.FOnEraseDone(&dev, false);
  dev.LockMedium(true);
  dev.LoadMedium(false);
  dev.FErasing = false;
}

}  // namespace vrlb
