// Reading and recording: READ (10), WRITE (10), SYNCHRONIZE CACHE, CLOSE
// TRACK/SESSION, RESERVE TRACK, SEND CUE SHEET, BLANK, FORMAT UNIT, SEND OPC
// INFORMATION, SET STREAMING, SEND DVD STRUCTURE.
//
// Sequential media take writes only at a next writable address: the open
// track's, a reserved track's, or the start of the next track (after the
// lead-out, lead-in and pregap a real CD-R leaves between sessions).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "vdrive/buffer.h"
#include "vdrive/disc_layout.h"
#include "vdrive/drive.h"

namespace vdrive {

namespace {

// A single-layer BD: its blocks, and the spare areas a format with defect
// management sets apart.
constexpr uint32_t Bd25Blocks = 12219392, kBdSpare = 393216;

void InvalidAddress(Cmd& c) { c.Fail(kIllegalRequest, 0x21, 0x02); }  // INVALID ADDRESS FOR WRITE
void OutOfRange(Cmd& c) { c.Fail(kIllegalRequest, 0x21, 0x00); }      // LOGICAL BLOCK ADDRESS OUT OF RANGE
void IllegalMode(Cmd& c) { c.Fail(kIllegalRequest, 0x64, 0x00); }     // ILLEGAL MODE FOR THIS TRACK

uint8_t WriteType(const Cmd& c) { return c.st.writePage[2] & 0x0F; }
// The write parameters page does not apply to DVD+R and BD-R: they are
// never written with the laser off.
bool TestWriteOn(const Cmd& c) { return !c.st.medium.Fragmented() && (c.st.writePage[2] & 0x10); }

// Starts a track at the next track start; opens a session when none is open.
Track& NewTrack(Cmd& c, uint32_t start) {
  Medium& m = c.st.medium;
  if (!m.LastSessionOpen()) m.sessionClosed.push_back(0);
  Track t;
  t.number = uint16_t(m.LastTrackNumber() + 1);
  t.session = m.Sessions();
  t.start = start;
  t.mode = c.st.writePage[3] & 0x0F;
  m.tracks.push_back(t);
  return m.tracks.back();
}

// The write parameters page must suit the medium (MMC-5 7.5.4).
bool WriteParametersFit(Cmd& c) {
  const Medium& m = c.st.medium;
  const uint8_t wt = WriteType(c);
  if (m.Fragmented()) return true;                                    // no write parameters page: written as it comes
  if ((c.st.writePage[4] & 0x0F) != 8) return IllegalMode(c), false;  // only mode 1, 2048-byte blocks
  if (m.IsCd()) {
    if (wt == 2 && !c.st.cueSheet) return c.SequenceError(), false;  // session at once needs a cue sheet
    if (wt != 1 && wt != 2) return IllegalMode(c), false;
  } else {
    if (wt != 0 && wt != 2) return IllegalMode(c), false;  // DVD-R: incremental or disc at once
    // A minimally blanked DVD-RW has lost incremental recording until a full blank.
    if (wt == 0 && m.daoOnly) return IllegalMode(c), false;
  }
  return true;
}

// The medium is one the drive writes.
bool DriveWritesMedium(Cmd& c) {
  if (DriveWrites(c.cfg, c.st.medium.kind)) return true;
  c.Fail(kIllegalRequest, 0x30, 0x05);  // CANNOT WRITE MEDIUM - INCOMPATIBLE FORMAT
  return false;
}

// Ends a track written track at once on CD: the drive adds its run-out blocks.
void EndTaoTrack(Track& t) {
  t.complete = true;
  t.runOut = kRunOut;
}

bool WriteErrorAt(Cmd& c, uint32_t lba, uint32_t count) {
  for (const Fault& f : c.setup.faults) {
    if (f.kind != "write_error" || !f.Matches(OP_WRITE_10)) continue;
    uint32_t at = f.Num("lba", 0);
    if (at >= lba && at - lba < count && c.Fire(f)) {
      c.Fail(kMediumError, 0x0C, 0x00);  // WRITE ERROR
      return true;
    }
  }
  return false;
}

// A `slow_store ms=T` fault: the emulator's own storing of a write takes T
// real milliseconds more, as when the page cache holds it up.
void SlowStore(Cmd& c) {
  for (const Fault& f : c.setup.faults)
    if (f.kind == "slow_store" && f.Matches(OP_WRITE_10) && c.Fire(f))
      std::this_thread::sleep_for(std::chrono::milliseconds(f.Num("ms", 100)));
}

void Write10(Cmd& c) {
  const uint32_t lba = c.U32(2), count = c.U16(7);
  Medium& m = c.st.medium;
  if (count == 0) return;
  if (!c.NeedOut(count * 2048)) return;
  if (m.IsRom()) return c.Fail(kIllegalRequest, 0x30, 0x05);  // CANNOT WRITE MEDIUM - INCOMPATIBLE FORMAT
  if (!DriveWritesMedium(c)) return;
  if (WriteErrorAt(c, lba, count)) return;
  const uint8_t* data = c.out.data();

  if (m.RandomWritable()) {
    if (!m.formatted) return c.Fail(kNotReady, 0x30, 0x10);  // MEDIUM NOT FORMATTED
    if (uint64_t(lba) + count > m.capacity) return OutOfRange(c);
    if (!TakeIntoBuffer(c, uint64_t(count) * 2048)) return;
    if (!c.store.Write(lba, count, data)) return c.Fail(kMediumError, 0x0C, 0x00);
    m.recordedEnd = std::max(m.recordedEnd, lba + count);
    return;
  }
  if (!WriteParametersFit(c)) return;
  if (m.closed) return InvalidAddress(c);
  if (uint64_t(lba) + count > m.capacity) return OutOfRange(c);

  // The track this write continues: a reserved one, the open one, or a new one.
  Track* target = nullptr;
  for (Track& t : m.tracks)
    if (!t.complete && t.Nwa() + c.st.testWritten == lba) target = &t;
  const uint32_t next = m.NextTrackStart();
  if (!target && next + c.st.testWritten != lba) return InvalidAddress(c);
  if (!target && WriteType(c) == 2 && !m.IsCd() && !m.Fragmented())
    return c.SequenceError();  // disc at once needs RESERVE TRACK
  if (target && target->reserved && target->written + c.st.testWritten + count > target->reserved)
    return InvalidAddress(c);
  if (!TakeIntoBuffer(c, uint64_t(count) * 2048)) return;
  if (TestWriteOn(c)) {  // simulation: the laser stays off, the address moves on
    c.st.testWritten += count;
    return;
  }
  if (!target) target = &NewTrack(c, next);
  SlowStore(c);
  if (!c.store.Write(lba, count, data)) return c.Fail(kMediumError, 0x0C, 0x00);
  target->written += count;
  if (target->reserved && target->written == target->reserved) target->complete = true;
}

// A block with a `corrupt` fault reads back with bytes offset..offset+length inverted.
void Corrupt(Cmd& c, uint32_t lba, uint32_t count, std::vector<uint8_t>& d) {
  for (const Fault& f : c.setup.faults) {
    if (f.kind != "corrupt" || !f.Matches(0x28)) continue;
    const uint32_t at = f.Num("lba", 0);
    if (at < lba || at - lba >= count || !c.Fire(f)) continue;
    const uint32_t offset = std::min(f.Num("offset", 0), 2047u);
    const uint32_t length = std::min(f.Num("length", 2048), 2048 - offset);
    uint8_t* p = &d[size_t(at - lba) * 2048 + offset];
    for (uint32_t i = 0; i < length; ++i) p[i] ^= 0xFF;
  }
}

// A READ (10) covering a block with a `read_error` fault fails with MEDIUM
// ERROR 11h/00h (UNRECOVERED READ ERROR) and returns nothing.
// With `to=M` every block from N to M is unreadable.
bool ReadErrorAt(Cmd& c, uint32_t lba, uint32_t count) {
  for (const Fault& f : c.setup.faults) {
    if (f.kind != "read_error" || !f.Matches(0x28)) continue;
    const uint32_t at = f.Num("lba", 0);
    const uint32_t to = std::max(f.Num("to", at), at);
    if (at < lba + count && to >= lba && c.Fire(f)) {
      c.Fail(kMediumError, 0x11, 0x00);
      return true;
    }
  }
  return false;
}

// A READ (10) of blocks in a `slow_read [from=A] [to=B] kbps=R` zone takes
// as long as R kB/s (bytes per drive millisecond) give those blocks: a weak
// part of a disc the drive reads slowly, or, over the whole disc, its speed.
void SlowRead(Cmd& c, uint32_t lba, uint32_t count) {
  double ms = 0;
  for (const Fault& f : c.setup.faults) {
    if (f.kind != "slow_read" || !f.Matches(0x28)) continue;
    const uint64_t from = f.Num("from", 0), to = f.Num("to", UINT32_MAX);
    const uint64_t first = std::max<uint64_t>(lba, from), last = std::min<uint64_t>(uint64_t{lba} + count - 1, to);
    if (first > last || !c.Fire(f)) continue;
    ms += static_cast<double>(last - first + 1) * 2048.0 / std::max(f.Num("kbps", 1000), 1u);
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * vrlb::TimeScale()));
}

void Read10(Cmd& c) {
  const uint32_t lba = c.U32(2), count = c.U16(7);
  const Medium& m = c.st.medium;
  if (count == 0) return;
  if (ReadErrorAt(c, lba, count)) return;
  SlowRead(c, lba, count);
  std::vector<uint8_t> d(size_t(count) * 2048);
  bool ok = false, runOut = false;
  if (m.IsRom()) {
    ok = uint64_t(lba) + count <= m.capacity && ReadImage(m.image, lba, count, d.data());
  } else if (m.RandomWritable()) {
    ok = m.formatted && uint64_t(lba) + count <= m.capacity && c.store.Read(lba, count, d.data());
  } else {
    for (const Track& t : m.tracks) {
      // A closed reservation reads its padding; run-out blocks do not read at all.
      const uint32_t readable = t.complete && t.reserved ? t.reserved : t.written;
      if (lba >= t.start && uint64_t(lba) + count <= uint64_t(t.start) + readable)
        ok = c.store.Read(lba, count, d.data());
      else if (t.runOut && lba < t.End() && uint64_t(lba) + count > t.start + t.written) runOut = true;
    }
  }
  if (!ok) return runOut ? IllegalMode(c) : OutOfRange(c);
  Corrupt(c, lba, count, d);
  c.DataIn(std::move(d), count * 2048);
}

// Closing a session fixes it; the multi-session field of page 05h decides
// whether another session may follow (11b) or the disc is closed. DVD+R and
// BD-R have no page: the close function decides (Finalize).
void CloseSession(Cmd& c, bool Finalize = false) {
  Medium& m = c.st.medium;
  // DVD+R and BD-R finalise on request even after a closed session; on CD
  // and DVD-R closing an empty session does nothing.
  if (m.Fragmented() && Finalize) m.closed = true;
  if (!m.LastSessionOpen()) return;
  m.sessionClosed.back() = 1;
  if (!m.Fragmented() && (c.st.writePage[3] >> 6) != 3) m.closed = true;
}

// A fragment of DVD+R or BD-R is padded with zeros to its ECC block when it
// is closed; the padding reads back.
void PadToEccBlock(Cmd& c, Track& t) {
  const uint32_t ecc = c.st.medium.EccBlock();
  const uint32_t pad = (ecc - t.written % ecc) % ecc;
  if (pad == 0 || t.written == 0) return;
  const std::vector<uint8_t> zeros(size_t(pad) * 2048, 0);
  if (c.store.Write(t.Nwa(), pad, zeros.data())) t.written += pad;
}

// The buffer is recorded before the command ends, or with IMMED while the
// drive reports a long write.
void SynchronizeCache(Cmd& c) {
  const bool immediate = c.cdb[1] & 0x02;
  Medium& m = c.st.medium;
  const uint32_t recordMs = FlushBuffer(c, !(immediate && c.cfg.immediate));
  if (recordMs) c.StartBusy(0x08, recordMs);
  const bool simulated = c.st.testWritten > 0 || TestWriteOn(c);
  c.st.testWritten = 0;
  if (!m.Sequential() || simulated) return;
  if (m.IsCd() && WriteType(c) == 1) {
    // Track at once: flushing the cache ends the track.
    if (Track* t = m.OpenTrack(); t && t->written) EndTaoTrack(*t);
  } else if (!m.IsCd() && WriteType(c) == 2) {
    // Disc at once: the reserved track is padded, then border and lead-out close the disc.
    bool wrote = false;
    for (Track& t : m.tracks)
      if (!t.complete && t.reserved) {
        t.complete = true;
        wrote = true;
      }
    if (!wrote) return;
    m.sessionClosed.back() = 1;
    m.closed = true;
    c.RunFor(0x08, c.cfg.leadoutMs + recordMs, immediate);
  }
}

void CloseTrackSession(Cmd& c) {
  const bool immediate = c.cdb[1] & 0x01;
  const uint8_t function = c.cdb[2] & 0x07;
  const uint16_t number = c.U16(4);
  Medium& m = c.st.medium;
  FlushBuffer(c, true);
  if (function == 1) {
    if (!m.Sequential()) return c.IncompatibleMedium();
    auto it = std::find_if(m.tracks.begin(), m.tracks.end(),
                           [&](const Track& t) { return t.number == number && !t.complete; });
    if (it == m.tracks.end()) return c.InvalidField();
    if (m.IsCd() && !it->reserved && it->written && WriteType(c) == 1) EndTaoTrack(*it);
    if (m.Fragmented()) {
      if (it->written == 0) return;  // an empty fragment: nothing to close
      PadToEccBlock(c, *it);
    }
    it->complete = true;  // a reserved track's unwritten rest is padded
    return c.RunFor(0x08, c.cfg.closeMs / 4, immediate);
  }
  // DVD+R and BD-R: 010b closes the session, 110b (and on DVD+R 101b) closes
  // it and finalises the disc; every fragment of the session must be closed.
  if (m.Fragmented() && (function == 2 || function == 6 || (function == 5 && !m.IsBd()))) {
    for (const Track& t : m.tracks)
      if (!t.complete && t.session == m.Sessions() && t.written)
        return c.Fail(kIllegalRequest, 0x72, 0x03);     // SESSION FIXATION ERROR - INCOMPLETE TRACK IN SESSION
    if (!m.LastSessionOpen() && function == 2) return;  // an empty session: nothing to close
    CloseSession(c, function != 2);
    return c.RunFor(0x08, c.cfg.closeMs, immediate);
  }
  if (function != 2) return c.InvalidField();
  if (m.kind == MediumKind::BdRe) return c.InvalidField();  // nothing to close on a BD-RE
  if (m.RandomWritable()) return c.RunFor(0x08, c.cfg.closeMs, immediate);
  if (!m.Sequential()) return c.IncompatibleMedium();
  if (TestWriteOn(c)) return;  // a simulated session is not fixed
  for (Track& t : m.tracks) {
    if (t.complete || t.session != m.Sessions()) continue;
    if (m.IsCd()) return c.Fail(kIllegalRequest, 0x72, 0x03);  // SESSION FIXATION ERROR - INCOMPLETE TRACK IN SESSION
    t.complete = true;
  }
  CloseSession(c);
  c.RunFor(0x08, c.cfg.closeMs, immediate);
}

void ReserveTrack(Cmd& c) {
  if (c.cdb[1] & 0x01) return c.InvalidField();  // reservation by address is not supported
  const uint32_t size = c.U32(5);
  Medium& m = c.st.medium;
  if (!m.Sequential()) return c.IncompatibleMedium();
  const uint32_t start = m.NextTrackStart();
  if (start == UINT32_MAX) return c.SequenceError();
  if (size == 0 || uint64_t(start) + size > m.capacity) return c.InvalidField();
  NewTrack(c, start).reserved = size;
}

void SendCueSheet(Cmd& c) {
  const uint32_t len = uint32_t(c.cdb[6]) << 16 | c.U16(7);
  if (!c.st.medium.IsCd() || c.st.medium.IsRom()) return c.IncompatibleMedium();
  if (len == 0 || len % 8) return c.InvalidField();
  if (!c.NeedOut(len)) return;
  c.st.cueSheet = true;
}

// MMC-5 6.2: types 0 (whole disc), 1 (minimal), 5 (unclose the last session),
// 6 (blank the last session). Progress while it runs, 04h/07h.
void Blank(Cmd& c) {
  const bool immediate = c.cdb[1] & 0x10;
  const uint8_t type = c.cdb[1] & 0x07;
  Medium& m = c.st.medium;
  if ((m.kind != MediumKind::CdRw && m.kind != MediumKind::DvdRwSeq && m.kind != MediumKind::DvdRwRo) ||
      !DriveWrites(c.cfg, m.kind))
    return c.IncompatibleMedium();
  uint32_t ms = c.cfg.minimalBlankMs;
  switch (type) {
    case 0:
    case 1:
      m.Erase();
      m.formatted = false;
      if (m.kind == MediumKind::DvdRwRo) m.kind = MediumKind::DvdRwSeq;
      // A minimal blank leaves a DVD-RW recordable disc at once only.
      m.daoOnly = type == 1 && m.kind == MediumKind::DvdRwSeq;
      c.store.Clear();
      if (type == 0) ms = c.cfg.blankMs;
      break;
    case 5:
      if (!m.closed) return c.InvalidField();
      m.closed = false;
      break;
    case 6:
      if (m.tracks.empty() || m.LastSessionOpen() || !m.Sequential()) return c.InvalidField();
      while (!m.tracks.empty() && m.tracks.back().session == m.Sessions()) m.tracks.pop_back();
      m.sessionClosed.pop_back();
      m.closed = false;
      break;
    default: return c.InvalidField();
  }
  c.RunFor(0x07, ms, immediate);
}

// MMC-5 6.5 with a format list: header (FOV, IMMED, descriptor length 8) and
// one descriptor (blocks, format type, type-dependent parameter).
void FormatUnit(Cmd& c) {
  if ((c.cdb[1] & 0x1F) != 0x11) return c.InvalidField();  // FmtData with format code 001b
  if (!c.NeedOut(4)) return;
  const uint8_t* h = c.out.data();
  if (h[0] || (h[1] & ~0x82) || uint16_t(h[2] << 8 | h[3]) != 8) return c.InvalidParameter();
  if (!c.NeedOut(12)) return;
  const bool immediate = h[1] & 0x02;
  const uint32_t blocks = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
  const uint8_t type = h[8] >> 2, subtype = h[8] & 0x03;
  const uint32_t param = uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
  Medium& m = c.st.medium;
  // A medium the drive does not write cannot be formatted either.
  switch (DriveWrites(c.cfg, m.kind) ? m.kind : MediumKind::None) {
    case MediumKind::DvdPlusRw:
    case MediumKind::DvdPlusRwDl:
      if (type != 0x26 || subtype || param) return c.InvalidParameter();
      m.formatted = true;
      break;
    case MediumKind::DvdRam:
      if (type != 0x00 || param != 2048 || blocks > m.capacity) return c.InvalidParameter();
      break;
    case MediumKind::BdRe:
      // 30h with spare areas (the default 768 MiB of them), 31h without.
      if ((type != 0x30 && type != 0x31) || blocks == 0 || blocks > Bd25Blocks) return c.InvalidParameter();
      m.formatted = true;
      m.capacity = type == 0x30 ? Bd25Blocks - kBdSpare : Bd25Blocks;
      break;
    case MediumKind::BdR:
      // 32h: spare areas for defect management, on a blank disc only.
      if (type != 0x32 || !m.tracks.empty() || blocks == 0) return c.InvalidParameter();
      m.capacity = Bd25Blocks - kBdSpare;
      break;
    case MediumKind::DvdRwSeq:
    case MediumKind::DvdRwRo:
      if (type == 0x00 || type == 0x15) {
        m.kind = MediumKind::DvdRwRo;
        m.formatted = true;
      } else if (type == 0x10) {
        m.kind = MediumKind::DvdRwSeq;
        m.formatted = false;
      } else {
        return c.InvalidParameter();
      }
      break;
    default: return c.Fail(kIllegalRequest, 0x30, 0x06);  // CANNOT FORMAT MEDIUM - INCOMPATIBLE MEDIUM
  }
  m.Erase();
  c.store.Clear();
  c.RunFor(0x04, c.cfg.formatMs, immediate);
}

void SendOpc(Cmd& c) {
  const uint32_t len = c.U16(7);
  if (c.st.medium.IsRom()) return c.IncompatibleMedium();
  if (len && !c.NeedOut(len)) return;
}

// MMC-5 6.39, type 0: one 28-byte performance descriptor.
void SetStreaming(Cmd& c) {
  const uint8_t type = c.cdb[8];
  const uint32_t len = c.U16(9);
  if (type != 0) return c.InvalidField();
  if (len < 28) return c.Fail(kIllegalRequest, 0x1A, 0x00);  // PARAMETER LIST LENGTH ERROR
  if (!c.NeedOut(28)) return;
  const uint8_t* p = c.out.data();
  auto u32 = [&](int at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
  };
  if ((p[0] & 0xE0) || u32(8) < u32(4) || u32(16) == 0 || u32(24) == 0) return c.InvalidParameter();
  // Sizes in kB per times in ms: the speeds asked for, rounded down to the table like SET CD SPEED's.
  auto rate = [&](int size, int time) {
    return uint32_t(std::min<uint64_t>(uint64_t(u32(size)) * 1000 / u32(time), 0xFFFFFFFE));
  };
  c.st.readSpeed = rate(12, 16);
  c.st.writeSpeed = rate(20, 24);
}

// Format 0Fh, the time stamp of a DVD-R/RW recording: data length 20 and
// fourteen digits YYYYMMDDHHMMSS at bytes 8-21.
void SendDvdStructure(Cmd& c) {
  const uint8_t format = c.cdb[7];
  const uint32_t len = c.U16(8);
  if (format != 0x0F) return c.InvalidField();
  const Medium& m = c.st.medium;
  if (m.kind != MediumKind::DvdR && m.kind != MediumKind::DvdRwSeq) return c.IncompatibleMedium();
  if (len < 22) return c.Fail(kIllegalRequest, 0x1A, 0x00);
  if (!c.NeedOut(22)) return;
  const uint8_t* p = c.out.data();
  if (uint16_t(p[0] << 8 | p[1]) != 20 || !std::all_of(p + 8, p + 22, [](uint8_t b) { return std::isdigit(b); }))
    return c.InvalidParameter();
}

}  // namespace

void RegisterRecordingCommands(HandlerTable& t) {
  const uint8_t any = 0xFF, vendor = 0xC0;
  Add(t, OP_READ_10, Read10, 0x08, kNeedsMedium, {any, 0x18, any, any, any, any, 0, any, any, vendor});
  Add(t, OP_WRITE_10, Write10, 0x10, kNeedsMedium, {any, 0x08, any, any, any, any, 0, any, any, vendor});
  Add(t, OP_SYNCHRONIZE_CACHE, SynchronizeCache, 0, kNeedsMedium, {any, 0x02, any, any, any, any, 0, any, any, vendor});
  Add(t, OP_CLOSE_TRACK_SESSION, CloseTrackSession, 0, kNeedsMedium, {any, 0x01, 0x07, 0, any, any, 0, 0, 0, vendor});
  Add(t, OP_RESERVE_TRACK, ReserveTrack, 0, kNeedsMedium, {any, 0x01, 0, 0, 0, any, any, any, any, vendor});
  Add(t, OP_SEND_CUE_SHEET, SendCueSheet, 0x10, kNeedsMedium, {any, 0, 0, 0, 0, 0, any, any, any, vendor});
  Add(t, OP_BLANK, Blank, 0, kNeedsMedium, {any, 0x17, any, any, any, any, 0, 0, 0, 0, 0, vendor});
  Add(t, OP_FORMAT_UNIT, FormatUnit, 0x10, kNeedsMedium, {any, 0x1F, 0, 0, 0, vendor});
  Add(t, OP_SEND_OPC_INFORMATION, SendOpc, 0x10, kNeedsMedium, {any, 0x01, 0, 0, 0, 0, 0, any, any, vendor});
  Add(t, OP_SET_STREAMING, SetStreaming, 0x10, 0, {any, 0, 0, 0, 0, 0, 0, 0, any, any, any, vendor});
  Add(t, OP_SEND_DVD_STRUCTURE, SendDvdStructure, 0x10, kNeedsMedium,
      {any, 0, 0, 0, 0, 0, 0, any, any, any, 0, vendor});
}

}  // namespace vdrive
