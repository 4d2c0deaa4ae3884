#include "vdrive/drive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "vdrive/buffer.h"

namespace vdrive {

void Add(HandlerTable& t, uint8_t op, void (*fn)(Cmd&), uint8_t dir, uint32_t flags,
         std::initializer_list<uint8_t> allowed) {
  t[op] = Handler{fn, dir, flags, std::vector<uint8_t>(allowed)};
}

void Cmd::Fail(const Sense& s) {
  reply.status = 0x04;    // SS_ERR
  reply.targStat = 0x02;  // CHECK CONDITION
  reply.hasSense = true;
  s.Build(reply.sense, cfg.senseCode);
  reply.dataIn.clear();
}

void Cmd::DataIn(std::vector<uint8_t> data, uint32_t alloc) {
  if (data.size() > alloc) data.resize(alloc);
  reply.dataIn = std::move(data);
}

bool Cmd::NeedOut(uint32_t n) {
  if (out.size() >= n) return true;
  reply.status = 0x04;
  reply.haStat = 0x12;  // data overrun/underrun: the buffer is shorter than the transfer
  return false;
}

void Cmd::StartBusy(uint8_t ascq, uint32_t driveMs) {
  st.busyAscq = ascq;
  st.busyStart = vrlb::GetTickCount64();
  st.busyEnd = st.busyStart + vrlb::ScaledMs(driveMs);
}

void Cmd::RunFor(uint8_t ascq, uint32_t driveMs, bool immediate) {
  if (immediate && cfg.immediate) StartBusy(ascq, driveMs);
  else vrlb::Sleep(driveMs);
}

namespace {

// Counts one matching command against a fault and says whether it fires.
bool Fires(const Fault& f, DriveState& st) {
  int64_t seen = st.faultUse[f.key]++;
  return seen >= f.after && (f.count < 0 || seen < f.after + f.count);
}

// Default operation codes of the write-related faults.
int DefaultOp(const Fault& f) {
  if (f.op >= 0) return f.op;
  if (f.kind == "long_write" || f.kind == "write_error" || f.kind == "slow" || f.kind == "slow_store")
    return OP_WRITE_10;
  return -1;
}

bool OpMatches(const Fault& f, uint8_t op) {
  int want = DefaultOp(f);
  return want < 0 || want == op;
}

bool TimedFaultActive(const Fault& f, DriveState& st) {
  uint64_t now = vrlb::GetTickCount64();
  auto [it, inserted] = st.faultStart.emplace(f.key, now);
  return now < it->second + vrlb::ScaledMs(f.Num("ms", 0));
}

Sense CheckSense(const Fault& f) {
  Sense s = Sense::Of(uint8_t(f.Num("key", 5, 16)), uint8_t(f.Num("asc", 0, 16)), uint8_t(f.Num("ascq", 0, 16)));
  s.byte2 = uint8_t(f.Num("byte2", s.byte2, 16));
  if (f.args.count("code")) s.code = uint8_t(f.Num("code", 0, 16));
  s.addLen = uint8_t(f.Num("addlen", 10, 16));
  return s;
}

const HandlerTable& Table() {
  static const HandlerTable table = [] {
    HandlerTable t{};
    RegisterPrimaryCommands(t);
    RegisterInformationCommands(t);
    RegisterModeCommands(t);
    RegisterRecordingCommands(t);
    return t;
  }();
  return table;
}

// A recorded first session: the image's blocks go into the sector store. The
// holes of a sparse image are skipped (the store reads them as zeros), so a
// first session of gigabytes that is mostly empty costs little time.
bool CopyImage(const std::string& image, SectorStore& store) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  std::vector<uint8_t> buf(64 * 2048);
  bool ok = true;
  for (off_t at = 0; ok && at < size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left (file systems without holes report all as data)
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (uint32_t lba = uint32_t(data / 2048); ok && off_t(lba) * 2048 < hole; lba += 64) {
      std::fill(buf.begin(), buf.end(), 0);
      const int64_t n = ReadImageChunk(image, lba, buf.data(), 64);
      ok = n >= 0 && (n == 0 || store.Write(lba, uint32_t(n), buf.data()));
      if (n == 0) break;
    }
    at = (hole + 2047) / 2048 * 2048;
  }
  ::close(fd);
  return ok;
}

// Brings the state in line with the configuration: a different medium setting is
// a different disc; a changed tray setting moves the tray.
void SyncWithConfig(const DriveConfig& cfg, DriveState& st, SectorStore& store, bool fresh) {
  if (st.writePage[0] == 0) st.writePage = DefaultWritePage();
  const bool reachable = !st.trayOpen && st.medium.Present();
  const bool changed = st.medium.setting != cfg.medium;
  if (fresh || changed) {
    try {
      st.medium = Medium::FromSetting(cfg.medium);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vdrive: %s\n", e.what());
      st.medium = Medium{};
      st.medium.setting = cfg.medium;
    }
    store.Clear();
    if (st.medium.Sequential() && !st.medium.image.empty() && !CopyImage(st.medium.image, store))
      std::fprintf(stderr, "vdrive: cannot copy %s\n", st.medium.image.c_str());
    st.testWritten = 0;
    st.busyAscq = 0;
    st.cueSheet = false;
    st.bufferFill = 0;
    st.bufferMode = DriveState::Buffer::Filling;
    st.streamLost = false;
  }
  if (st.trayCfg != int(cfg.trayOpen)) {
    st.trayOpen = cfg.trayOpen;
    st.trayCfg = int(cfg.trayOpen);
  }
  // Another disc, or the tray moved: one media event for the host. A drive
  // without a state is one just powered on: a disc in it is new media.
  const bool now = !st.trayOpen && st.medium.Present();
  if (fresh) st.mediaEvent = now ? 2 : 0;
  else if (reachable != now || (changed && now)) st.mediaEvent = now ? 2 : 3;
}

bool Unsupported(const DriveConfig& cfg, uint8_t op) {
  return std::find(cfg.unsupported.begin(), cfg.unsupported.end(), op) != cfg.unsupported.end();
}

bool CdbBitsAllowed(const Handler& h, const Request& rq) {
  for (size_t i = 1; i < h.allowed.size(); ++i) {
    uint8_t b = rq.cdb[i];
    if (i == 1) {
      // ExecScsiCommand puts the LUN in bits 7-5 of byte 1, as SCSI-2 did.
      uint8_t lunBits = b >> 5;
      if (lunBits != 0 && lunBits != (rq.lun & 7)) return false;
      b &= 0x1F;
    }
    if (b & ~h.allowed[i]) return false;
  }
  return true;
}

// Faults answered before the command runs; true when one answered.
bool DispatchFaults(Cmd& c, const Request& rq) {
  for (const Fault& f : c.setup.faults) {
    if (!OpMatches(f, rq.cdb[0])) continue;
    if (f.kind == "hang") {
      if (Fires(f, c.st)) {
        c.reply.timing = Reply::Timing::Never;
        return true;
      }
    } else if (f.kind == "async") {
      if (Fires(f, c.st)) {
        c.reply.timing = Reply::Timing::Async;
        c.reply.delayMs = f.Num("delay", 1000);
      }
    } else if (f.kind == "busy") {
      if (Fires(f, c.st)) {
        c.reply.status = 0x04;
        c.reply.targStat = 0x08;  // BUSY
        return true;
      }
    } else if (f.kind == "hastat") {
      if (Fires(f, c.st)) {
        c.reply.status = 0x04;
        c.reply.haStat = uint8_t(f.Num("value", 0x09, 16));
        return true;
      }
    } else if (f.kind == "check") {
      if (Fires(f, c.st)) {
        c.Fail(CheckSense(f));
        return true;
      }
    } else if (f.kind == "long_write") {
      if (Fires(f, c.st)) {
        c.Fail(kNotReady, 0x04, 0x08);  // LONG WRITE IN PROGRESS
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool Cmd::NotReady(Sense& sense, bool needsMedium) {
  if (st.busyAscq) {
    uint64_t now = vrlb::GetTickCount64(), span = std::max<uint64_t>(1, st.busyEnd - st.busyStart);
    sense = Sense::Progress(kNotReady, 0x04, st.busyAscq,
                            uint16_t(std::min<uint64_t>(65535, (now - st.busyStart) * 65536 / span)));
    return true;
  }
  if (!needsMedium) return false;
  bool trayOpen = st.trayOpen, present = st.medium.Present();
  for (const Fault& f : setup.faults) {
    if (f.kind == "tray_open") trayOpen = true;
    else if (f.kind == "removed") present = false;
    else if (f.kind == "not_ready" && TimedFaultActive(f, st)) {
      sense = Sense::Of(kNotReady, uint8_t(f.Num("asc", 0x04, 16)), uint8_t(f.Num("ascq", 0x01, 16)));
      return true;
    }
  }
  if (!trayOpen && present) return false;
  // MEDIUM NOT PRESENT - TRAY OPEN / - TRAY CLOSED; drives that cannot tell
  // answer plain MEDIUM NOT PRESENT (or whatever ASCQ they were given).
  uint8_t ascq = trayOpen ? 0x02 : 0x01;
  if (cfg.noMediumAscq >= 0) ascq = uint8_t(cfg.noMediumAscq);
  sense = Sense::Of(kNotReady, 0x3A, ascq);
  return true;
}

bool Cmd::Fire(const Fault& f) { return Fires(f, st); }

namespace {
std::atomic<uint64_t> g_commandStartUs{0}, g_lastStartUs{0}, g_lastEndUs{0};
uint64_t NowUs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

CommandTimes PreviousCommand() { return {g_lastStartUs.load(), g_lastEndUs.load(), g_commandStartUs.load()}; }

Reply Execute(const LoadedConfig& lc, const DriveSetup& setup, const Request& rq) {
  const uint64_t startUs = NowUs(), startMs = vrlb::GetTickCount64();
  g_commandStartUs.store(startUs);
  struct Timed {
    uint64_t start;
    ~Timed() {
      g_lastStartUs.store(start);
      g_lastEndUs.store(NowUs());
    }
  } timed{startUs};
  Reply reply;
  const std::string key = DriveKey(rq.ha, rq.target, rq.lun);
  StateLock lock(lc.cfg.statePath);
  auto& drives = lock.Data().drives;
  const bool fresh = !drives.count(key);
  DriveState& st = drives[key];
  SectorStore store(lc.cfg.statePath, key);
  SyncWithConfig(setup.cfg, st, store, fresh);
  Cmd c{lc, setup, setup.cfg, st, store, rq.cdb, rq.flags, rq.out, rq.bufLen, reply};

  if (st.busyAscq && vrlb::GetTickCount64() >= st.busyEnd) st.busyAscq = 0;
  if (setup.cfg.powerOnAttention && !st.started) {
    st.uaAsc = 0x29;  // POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
    st.uaAscq = 0x00;
  }
  st.started = true;

  const Handler& h = Table()[rq.cdb[0]];
  if (DispatchFaults(c, rq)) {
    // answered by a fault
  } else if (!h.fn || Unsupported(setup.cfg, rq.cdb[0])) {
    c.Fail(kIllegalRequest, 0x20, 0x00);  // INVALID COMMAND OPERATION CODE
  } else if (rq.cdbLen < h.allowed.size() || !CdbBitsAllowed(h, rq)) {
    c.InvalidField();
  } else if ((h.dir == 0x08 && (rq.flags & 0x10)) || (h.dir == 0x10 && (rq.flags & 0x08))) {
    reply.status = 0x04;
    reply.haStat = 0x12;  // the adapter sees the data move the other way
  } else if (st.uaAsc && !(h.flags & kNoAttention)) {
    c.Fail(kUnitAttention, st.uaAsc, st.uaAscq);
    st.uaAsc = st.uaAscq = 0;
  } else if (Sense s; !(h.flags & kRunsWhileBusy) && c.NotReady(s, h.flags & kNeedsMedium)) {
    c.Fail(s);
  } else {
    try {
      h.fn(c);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vdrive: %s\n", e.what());
      c.Fail(kHardwareError, 0x44, 0x00);  // INTERNAL TARGET FAILURE
    }
  }
  HoldForOwnWork(c, startMs);
  lock.Save();
  // Saving the state is the emulator's own work too (a file system that
  // holds the write up): held as well when it took long.
  if (HoldForOwnWork(c, startMs)) lock.Save();
  return reply;
}

void RaiseAttention(const LoadedConfig& lc, const DriveSetup& setup, uint8_t asc, uint8_t ascq) {
  StateLock lock(lc.cfg.statePath);
  DriveState& st = lock.Data().drives[DriveKey(setup.cfg.ha, setup.cfg.target, setup.cfg.lun)];
  st.uaAsc = asc;
  st.uaAscq = ascq;
  lock.Save();
}

void RemoveState(const LoadedConfig& lc) {
  const std::string& p = lc.cfg.statePath;
  if (p.empty()) return;
  StateLock lock(p);
  glob_t g{};
  if (::glob((p + ".*.sectors").c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) std::remove(g.gl_pathv[i]);
  ::globfree(&g);
  std::remove(p.c_str());
  lock.Removed();
}

}  // namespace vdrive
