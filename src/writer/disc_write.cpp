// The writer's disc mode: the drive made ready for one track, each block as
// one WRITE (10) at consecutive sectors, and the finishing sequence that
// flushes the drive, closes the session and hands the disc back.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "catalogue/zrConst.h"
#include "device/speed_unit.h"
#include "device/unit_buffers.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "writer/thwrite.h"

namespace vrlb {

namespace {

// What the sequence asks of the medium in MediumIs.
const TMediumRules& Rules() { return RulesOfCode(MediumIs); }
bool IsDvdMinus() { return Rules().Strategy == TWriteStrategy::DvdMinus; }
// DVD-RAM: no speed setting, no buffer queries, no calibration, no close.
bool IsRandomAccess() { return Rules().Strategy == TWriteStrategy::RandomAccess; }
bool IsCdType() { return Rules().Family == TMediumFamily::CD || Rules().Family == TMediumFamily::None; }

// The performance descriptor sent before a sequential DVD track.
constexpr uint8_t StreamingDescriptor[28] = {
    0,    0,    0,    0,     // flags, reserved
    0x00, 0x00, 0x00, 0x00,  // start sector
    0x00, 0x23, 0x12, 0x7F,  // end sector 2298495
    0x00, 0x00, 0xAB, 0xBD,  // read size 43965 kB
    0x00, 0x00, 0x03, 0xE8,  // read time 1000 ms
    0x00, 0x00, 0x05, 0x8A,  // write size 1418 kB
    0x00, 0x00, 0x03, 0xE8,  // write time 1000 ms
};

// Where the volume descriptors of a volume start (ECMA-119 6.2.1).
constexpr uint32_t kGrownDescriptorSector = 16;

// How long a BD format before the first write may take.
constexpr int32_t kFormatWait = 3 * 3600 * 1000;
// Attempts of a block while the drive answers busy or not ready.
constexpr int kBusyAttempts = 10000;
// Attempts of the session close while the drive is busy (one a second).
constexpr int kCloseAttempts = 1000;
// Polls (one a second) of the disc information after a DVD-R/RW lead-out: 30 minutes.
constexpr int kLeadOutPolls = 1800;
// Steps over which the lead-out gauge falls from full to empty (16 minutes).
constexpr uint32_t kLeadOutGaugeSteps = 960;

bool BusyOrNotReady(const TSCSIDevice& Drive) { return Drive.TargetBusy() || Drive.LastSense()[12] == 0x04; }

}  // namespace

void TThWrite::ReserveForDvd(TVRLBurner& Burner, uint32_t Sectors) {
  std::memcpy(buf1, StreamingDescriptor, sizeof StreamingDescriptor);
  std::memset(buf1 + sizeof StreamingDescriptor, 0, 498 - sizeof StreamingDescriptor);
  Burner.SetStreaming(buf1, sizeof StreamingDescriptor);
  Burner.SendDVDStructureTimeStamp(Now());
  std::memset(buf1, 0, 498);
  // An incremental track grows as it is written: nothing to reserve.
  if (Sectors > 0) Burner.ReserveTrack(Sectors);
}

void TThWrite::CalibrateAndLog(TVRLBurner& Burner, uint16_t Speed) {
  if (!IsRandomAccess() && !Burner.TestWrite() && Burner.PerformOPC()) Burner.SendOPC();
  // Speeds are kept in CD multiples and shown in the disc's own (DVD 1x is
  // 1385 kB/s, BD 1x 4495.5 kB/s); a random-access writer's page speaks of "1X" only.
  const double unit = IsRandomAccess() ? 1.0 : CDMultiplesPerUnit(SpeedFamilyOf(MediumIs));
  const double shown = Burner.WriteSpeedForLog(Speed, unit);
  const std::string& type = DiscTypeName(MediumIs);
  Burner.DebugMsg(">>> " + Format(LoadResString(MSG_WRITESTART), {type, std::to_string(std::lround(shown)) + "X"}), 1);
  if (Burner.TestWrite()) Burner.DebugMsg(">>> " + LoadResString(MSG_TESTWRITE), 1);
}

// The queue holds at least kQueueSpanMs of the drive's write speed, up to
// kMostQueueBytes: the cache size was chosen for CD speeds, and at 12x BD its
// 4 MiB last 80 ms, less than a busy machine may keep the reader from the
// processor. Speed is in CD multiples; 0 (the drive gave none) keeps the size.
void TThWrite::WidenQueueFor(uint16_t Speed) {
  constexpr double kQueueSpanMs = 1000;
  constexpr int64_t kMostQueueBytes = int64_t{64} << 20;
  const double bytes = Speed * SingleSpeedKBps(TMediumFamily::CD) * kQueueSpanMs;
  FSession->Queue().Widen(std::min(kMostQueueBytes, static_cast<int64_t>(bytes)));
}

void TThWrite::PrepareDrive(TVRLBurner& Burner) {
  // The preparation is not checked: the first WRITE (10) that fails stops the write.
  MediumIs = Burner.DiscType();
  if (!IsRandomAccess()) Burner.LoadMedium(false);
  // REZERO UNIT only where a track starts at a fixed place: not on the
  // overwritable media, nor on DVD+R and BD-R, written at the drive's address.
  const TWriteStrategy strategy = Rules().Strategy;
  if (strategy != TWriteStrategy::Overwrite && strategy != TWriteStrategy::SequentialPlus) Burner.Rewind();
  if (!IsRandomAccess()) Burner.ApplySpeeds();
  Burner.WaitForReady(10000, 1000);
  // A blank BD-RE takes no write until it is formatted (the command line
  // formats it itself, with a message, before it gets here).
  if (Rules().FormatWhenBlank && Rules().Family == TMediumFamily::BD && Burner.ReadDiscInformation() &&
      (DiscInfo[2] & 0x03) == 0 && Burner.FormatBD(false))
    Burner.WaitForReady(kFormatWait, 2000);
  Burner.SetWriteParams(Burner.TestWrite(), Burner.UnderrunProtection(), Burner.FinalizeDisc(),
                        static_cast<int16_t>(MediumIs));
  const uint16_t speed = Burner.CurrentWriteSpeed();
  WidenQueueFor(speed);
  FIncremental = Burner.WritesDVDIncrementally(static_cast<int16_t>(MediumIs));
  if (IsDvdMinus()) ReserveForDvd(Burner, FIncremental ? 0 : static_cast<uint32_t>(PlannedSectors + 1));
  Burner.WaitForReady(10000, 1000);
  CalibrateAndLog(Burner, speed);
}

void TThWrite::PrepareDriveForImage(TVRLBurner& Burner) {
  MediumIs = Burner.DiscType();
  Burner.TestUnitReady(5000);
  if (!IsRandomAccess()) {
    Burner.LoadMedium(false);
    Burner.ApplySpeeds();
  }
  Burner.WaitForReady(30000, 1000);
  const bool finalize = Burner.FinalizeDisc();
  Burner.SetFinalizeDisc(true);
  Burner.SetWriteParams(Burner.TestWrite(), Burner.UnderrunProtection(), true, static_cast<int16_t>(MediumIs));
  Burner.SetFinalizeDisc(finalize);
  const uint16_t speed = Burner.CurrentWriteSpeed();
  WidenQueueFor(speed);
  if (IsDvdMinus() || MediumIs == dtDVDPlusRW) ReserveForDvd(Burner, static_cast<uint32_t>(ImageSectors + 1));
  Burner.WaitForReady(30000, 100);
  CalibrateAndLog(Burner, speed);
}

bool TThWrite::WriteDiscBlock(TVRLBurner& Burner, TBlockQueue& Reader, const uint8_t* Data, int32_t Bytes) {
  if (!IsRandomAccess()) {
    if (FPollCountdown <= 0) {
      uint32_t size = 0, free = 0;
      Burner.ReadBufferCapacity(size, free);
      // Queried again five blocks later whether or not the drive answered:
      // one failed query must not end the buffer display for the whole write.
      FPollCountdown = 5;
    }
    --FPollCountdown;
  }
  const uint32_t lba = StartSector + static_cast<uint32_t>(FSectorsWritten);
  const auto blocks = static_cast<uint16_t>(Bytes / 2048);
  if (!WriteBlocks(Burner, Reader, lba, Data, blocks)) return false;
  if (Grown.Count != 0) KeepDescriptors(lba, Data, blocks);
  FSession->AddBytesWritten(Bytes);
  return true;
}

bool TThWrite::WriteBlocks(TVRLBurner& Burner, TBlockQueue& Reader, uint32_t Lba, const uint8_t* Data,
                           uint16_t Blocks) {
  const uint32_t retryMs = FImageBurn ? 100 : 600;
  for (int attempts = 0;;) {
    if (FSession->AbortRaised()) {
      Fail(Reader, LoadResString(ERR_ABORTED));
      return false;
    }
    if (Burner.Write10(Lba, Blocks, Data, Blocks * 2048u, 0x50)) return true;
    if (!BusyOrNotReady(Burner)) {
      Fail(Reader, LoadResString(ERR_WRITEERROR) + " [" + Burner.LastError() + "]");
      return false;
    }
    Sleep(retryMs);
    if (++attempts >= kBusyAttempts) {
      Fail(Reader, LoadResString(ERR_DEVICEBUSY));
      return false;
    }
  }
}

void TThWrite::KeepDescriptors(uint32_t Lba, const uint8_t* Data, uint32_t Blocks) {
  FDescriptors.resize(size_t{Grown.Count} * 2048);
  const uint64_t from = std::max<uint64_t>(Lba, Grown.First);
  const uint64_t to = std::min<uint64_t>(uint64_t{Lba} + Blocks, uint64_t{Grown.First} + Grown.Count);
  if (from >= to) return;
  std::memcpy(FDescriptors.data() + (from - Grown.First) * 2048, Data + (from - Lba) * 2048, (to - from) * 2048);
  FDescriptorsKept += static_cast<uint32_t>(to - from);
}

bool TThWrite::WriteGrownDescriptors(TVRLBurner& Burner, TBlockQueue& Reader) {
  if (FDescriptorsKept != Grown.Count) {
    Fail(Reader, LoadResString(ERR_WRITEERROR) + " [the new volume descriptors were not written]");
    return false;
  }
  // At sector 16 the descriptors describe the whole volume, from sector 0 to
  // the end of the new session (ECMA-119 8.4.8, both byte orders).
  for (uint32_t i = 0; i < Grown.Count; ++i) {
    uint8_t* d = FDescriptors.data() + size_t{i} * 2048;
    if (d[0] != 1 && d[0] != 2) continue;
    const uint32_t end = Grown.VolumeEnd;
    for (int b = 0; b < 4; ++b) {
      d[80 + b] = static_cast<uint8_t>(end >> (8 * b));
      d[87 - b] = static_cast<uint8_t>(end >> (8 * b));
    }
  }
  // All in one WRITE (10), inside the first ECC block of the data area,
  // which a DVD or BD drive records as one: a reader finds either the old
  // descriptors and the old tree, which the new session did not touch, or
  // the new ones, never a primary descriptor of one tree and a Joliet one of
  // the other.
  if (!WriteBlocks(Burner, Reader, kGrownDescriptorSector, FDescriptors.data(), static_cast<uint16_t>(Grown.Count)))
    return false;
  if (!Burner.FlushCache(120000, false)) Burner.FlushCache(120000, true);
  Burner.WaitForReady(1800000, 2000);
  return true;
}

void TThWrite::WaitForLeadOut(TVRLBurner& Burner, TBlockQueue& Reader) {
  const uint32_t size = Burner.DeviceBufferSize();
  uint32_t gauge = size;
  Burner.SetDeviceFreeBufferSize(gauge);
  for (int polls = 0; !Burner.ReadDiscInformation(); ++polls) {
    if (polls >= kLeadOutPolls) {
      // A drive that never answers again would hold the write forever.
      Burner.SetDeviceFreeBufferSize(0);
      if (Reader.ErrorText().empty()) Fail(Reader, LoadResString(ERR_LEADOUTTIMEOUT));
      return;
    }
    const uint32_t step = size / kLeadOutGaugeSteps;
    gauge = gauge > step ? gauge - step : 0;
    Burner.SetDeviceFreeBufferSize(gauge);
    Sleep(1000);
  }
}

void TThWrite::FinishDisc(TVRLBurner& Burner, TBlockQueue& Reader) {
  Burner.SetCloseHandleAfterCommands(true);
  uint32_t size = 0, free = 0;
  if (!IsRandomAccess()) Burner.ReadBufferCapacity(size, free);
  const TNotifyEvent finalizing = Burner.OnFinalizingTrack;
  if (finalizing) finalizing(&Burner);
  if (FIncremental) {
    // The session stays open until it is closed below; the flush only
    // records what the drive still holds.
    if (!Burner.FlushCache(1800000, false)) Burner.FlushCache(1800000, true);
    Burner.WaitForReady(1800000, 2000);
  } else if (IsDvdMinus()) {
    if (Burner.DVRWriter()) Burner.DebugMsg(">>> " + LoadResString(MSG_WAIT15MIN), 1);
    Burner.FlushCache(1800000, true);
    WaitForLeadOut(Burner, Reader);
  } else {
    if (!Burner.FlushCache(120000, false)) Burner.FlushCache(120000, true);
    Burner.WaitForReady(1800000, 2000);
  }
  if (!IsRandomAccess()) Burner.ReadBufferCapacity(size, free);
  if (!Reader.ErrorText().empty()) return;
  // A grown volume takes its new root only now that the session is on the disc.
  if (Grown.Count != 0 && !WriteGrownDescriptors(Burner, Reader)) return;

  const bool test = Burner.TestWrite();
  const auto medium = static_cast<int16_t>(MediumIs);
  Burner.SetWriteParams(test, false, Burner.FinalizeDisc(), medium);
  const TMediumRules& rules = Rules();
  const bool closes = rules.CloseSessionFn != kCloseNone && !IsDvdMinus() && Burner.FinalizeTrack();
  if (!test && (closes || FIncremental)) {
    Burner.SetWriteParams(test, Burner.UnderrunProtection(), Burner.FinalizeDisc(), medium);
    // A session the drive would not close leaves a disc other drives cannot
    // read: that is the write's failure, in the drive's words.
    if (!Burner.CloseSession(Burner.FinalizeDisc(), kCloseAttempts))
      Fail(Reader, LoadResString(ERR_CLOSESESSION) + " [" + Burner.LastError() + "]");
  }
  Burner.WaitForReady(240000, 5000);
  Burner.LoadMedium(false);
  Burner.LockMedium(true);
  if (IsCdType()) Burner.Rewind();
}

std::string TVRLBurner::TestWriteRefusal() {
  // Asked only for a test write: a real one sends nothing more than before.
  if (!TestWrite()) return {};
  const TMediumRules& rules = MediumRules();
  if (rules.SimulatedWrite) return {};
  return Format(LoadResString(ERR_NOSIMULATION), {DiscTypeName(rules.Code)});
}

bool TVRLBurner::DiscTakesImage() {
  MediumIs = DiscType();
  if (RulesOfProfile(CurrentProfileOfConfiguration()).RandomWritable() || MediumIs == dtDVDRAM ||
      MediumIs == dtDVDPlusRW)
    return true;
  // Disc status: 0 empty, 1 appendable, 2 complete. A disc that cannot say is
  // left to the drive, which refuses a write where it cannot take one.
  return !ReadDiscInformation() || (DiscInfo[2] & 0x03) == 0;
}

}  // namespace vrlb
