#include "vdrive/buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/Clock.h"
#include "vdrive/disc_layout.h"

namespace vdrive {

namespace {

using Buffer = DriveState::Buffer;

// The buffer ran empty with the track unfinished. A drive with underrun
// protection enabled (BUFE) pauses and links on when data come again; without
// it the recording is lost. DVD+R and BD-R are written without a write
// parameters page, so nothing turns the protection on or off there: a drive
// that has it links on by itself.
// With VDRIVE_UNDERRUN_LOG naming a file, each underrun appends a line to it:
// when it was noticed (monotonic ms), by which command, how long the buffer
// had been empty and what it held at the command before; for finding out
// whether the host fed the drive too late.
void LogUnderrun(const Cmd& c, uint64_t now, double emptyMs, uint64_t fill) {
  const char* path = std::getenv("VDRIVE_UNDERRUN_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    const CommandTimes t = PreviousCommand();
    std::fprintf(f,
                 "underrun at %llu ms: op %02X, empty for %.1f drive ms, held %llu bytes before; the command "
                 "before took %.1f ms in the drive and ended %.1f ms before this one\n",
                 static_cast<unsigned long long>(now), c.Op(), emptyMs, static_cast<unsigned long long>(fill),
                 double(t.endUs - t.startUs) / 1000, double(t.currentUs - t.endUs) / 1000);
    std::fclose(f);
  }
}

void LogOwnWork(const Cmd& c, uint64_t now, uint64_t ms) {
  const char* path = std::getenv("VDRIVE_UNDERRUN_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f,
                 "drive's own work at %llu ms: op %02X stored its data or state for %llu ms, held from the recording\n",
                 static_cast<unsigned long long>(now), c.Op(), static_cast<unsigned long long>(ms));
    std::fclose(f);
  }
}

void Underrun(const Cmd& c, DriveState& st) {
  ++st.underruns;
  const bool protectedLink = st.medium.Fragmented() ? c.cfg.underrunProtection : (st.writePage[2] & 0x40) != 0;
  if (!protectedLink) st.streamLost = true;
}

void StartRecording(DriveState& st) {
  if (st.bufferMode == Buffer::Filling) st.bufferMode = Buffer::Recording;
}

}  // namespace

uint64_t BufferBytes(const DriveConfig& cfg) { return uint64_t(cfg.bufferKB) * 1024; }

uint32_t RecordingRate(const Cmd& c) {
  for (const Fault& f : c.setup.faults)
    if (f.kind == "slow") return f.Num("kbps", 1000);
  if (c.cfg.writeRate == kAtWriteSpeed) return ChooseSpeed(WriteSpeeds(c.cfg, c.st), c.st.writeSpeed);
  return c.cfg.writeRate;
}

uint64_t BufferFill(Cmd& c) {
  DriveState& st = c.st;
  const uint64_t now = vrlb::GetTickCount64();
  const uint32_t rate = RecordingRate(c);
  if (!rate) {
    st.bufferFill = 0;
    st.bufferMode = Buffer::Filling;
  } else if (st.bufferMode != Buffer::Filling) {
    // Real milliseconds stand for drive milliseconds divided by the time scale.
    const double driveMs = double(now - st.bufferTick) / std::max(1e-9, vrlb::TimeScale());
    const double recorded = driveMs * rate;
    if (recorded >= double(st.bufferFill)) {
      if (st.bufferMode == Buffer::Recording && recorded > double(st.bufferFill) && st.medium.Sequential()) {
        LogUnderrun(c, now, (recorded - double(st.bufferFill)) / rate, st.bufferFill);
        Underrun(c, st);
      }
      st.bufferFill = 0;
      st.bufferMode = Buffer::Filling;
    } else {
      st.bufferFill -= uint64_t(recorded);
    }
  }
  st.bufferTick = now;
  return st.bufferFill;
}

bool TakeIntoBuffer(Cmd& c, uint64_t bytes) {
  const uint32_t rate = RecordingRate(c);
  if (!rate) return true;
  DriveState& st = c.st;
  const uint64_t total = BufferBytes(c.cfg), need = std::min(bytes, total);
  uint64_t fill = BufferFill(c);
  if (st.streamLost) {
    c.Fail(kMediumError, 0x0C, 0x09);  // WRITE ERROR - LOSS OF STREAMING
    return false;
  }
  if (fill + need > total) {
    // The buffer is as full as it gets: the drive records from it now.
    StartRecording(st);
    if (c.cfg.bufferFull == DriveConfig::BufferFull::LongWrite) {
      c.Fail(kNotReady, 0x04, 0x08);  // LONG WRITE IN PROGRESS
      return false;
    }
    if (c.cfg.bufferFull == DriveConfig::BufferFull::Busy) {
      c.reply.status = 0x04;
      c.reply.targStat = 0x08;  // BUSY
      return false;
    }
    // The host's data are waiting, so a buffer that runs empty meanwhile is no underrun.
    st.bufferMode = Buffer::Flushing;
    for (; fill + need > total; fill = BufferFill(c)) vrlb::Sleep(uint32_t((fill + need - total + rate - 1) / rate));
    st.bufferMode = Buffer::Recording;
  }
  st.bufferFill = fill + bytes;
  if (st.bufferFill >= total || st.bufferMode == Buffer::Flushing) st.bufferMode = Buffer::Recording;
  return true;
}

// The emulator stores a write's sectors and its own state in files within
// the command, which a real drive does not: it takes the data at bus speed
// and records while the host prepares the next command. A command that spent
// long in that work of its own (the page cache holding up the store while the
// machine writes much elsewhere) would charge the host for time it could
// not have used; the recording clock is held for that span. Spans up to
// kOwnWorkMs stay drive time, so that the millisecond clock's rounding never
// slows the recording down; everything the host does between commands stays
// drive time.
constexpr uint64_t kOwnWorkMs = 5;

bool HoldForOwnWork(Cmd& c, uint64_t commandStart) {
  DriveState& st = c.st;
  if (st.bufferMode != Buffer::Recording || st.bufferTick < commandStart || !RecordingRate(c)) return false;
  const uint64_t now = vrlb::GetTickCount64();
  if (now - st.bufferTick <= kOwnWorkMs) return false;
  LogOwnWork(c, now, now - st.bufferTick);
  st.bufferTick = now - 1;  // a bus transfer's time stays drive time
  return true;
}

uint32_t FlushBuffer(Cmd& c, bool wait) {
  DriveState& st = c.st;
  const uint32_t rate = RecordingRate(c);
  const uint64_t fill = BufferFill(c);
  st.streamLost = false;  // the lost recording ends here
  if (!fill) return 0;
  st.bufferMode = Buffer::Flushing;
  const uint32_t ms = uint32_t((fill + rate - 1) / rate);
  if (!wait) return ms;
  vrlb::Sleep(ms);
  st.bufferFill = 0;
  st.bufferMode = Buffer::Filling;
  st.bufferTick = vrlb::GetTickCount64();
  return 0;
}

uint32_t Underruns(uint8_t ha, uint8_t target, uint8_t lun) {
  auto lc = CurrentConfig();
  if (lc->cfg.statePath.empty()) return 0;
  StateLock lock(lc->cfg.statePath);
  const auto& drives = lock.Data().drives;
  auto it = drives.find(DriveKey(ha, target, lun));
  return it == drives.end() ? 0 : it->second.underruns;
}

}  // namespace vdrive
