// MMC commands that describe the drive and the disc: GET CONFIGURATION,
// READ TOC/PMA/ATIP, READ DISC INFORMATION, READ TRACK INFORMATION,
// READ CAPACITY, READ FORMAT CAPACITIES, READ BUFFER CAPACITY.
#include <algorithm>

#include "vdrive/buffer.h"
#include "vdrive/disc_layout.h"
#include "vdrive/drive.h"

namespace vdrive {

namespace {

struct Feature {
  uint16_t code;
  bool current;
  std::vector<uint8_t> body;  // bytes after the 4-byte feature header
  bool supported = true;      // the drive has it (else it is not listed)
};

// Profiles a writer of CDs and DVDs reports (MMC-5 5.3.1), in descending order.
const uint16_t kProfiles[] = {0x0043, 0x0041, 0x0040, 0x002B, 0x002A, 0x001B, 0x001A, 0x0015,
                              0x0014, 0x0013, 0x0012, 0x0011, 0x0010, 0x000A, 0x0009, 0x0008};

std::vector<Feature> Features(const Cmd& c) {
  const Medium& m = c.st.medium;
  const bool present = m.Present() && !c.st.trayOpen;
  const uint16_t profile = present ? m.Profile() : 0;
  std::vector<Feature> f;
  Feature list{0x0000, true, {}};
  for (uint16_t p : kProfiles)
    list.body.insert(list.body.end(), {uint8_t(p >> 8), uint8_t(p), uint8_t(p == profile), 0});
  f.push_back(list);
  f.push_back({0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}});                          // core: ATAPI
  f.push_back({0x0003, true, {uint8_t(0x29 | (c.st.locked ? 2 : 0)), 0, 0, 0}});  // removable: tray, eject, lock
  f.push_back({0x0010, present, {0, 0, 8, 0, 0, uint8_t(m.EccBlock()), 0, 0}});   // random readable
  f.push_back({0x001E, present && m.IsCd(), {0, 0, 0, 0}});
  f.push_back({0x001F, present && !m.IsCd(), {0, 0, 0, 0}});
  // Writing features exist when the drive writes such media, and are current
  // when it writes the medium in the drive that way.
  const bool writes = present && DriveWrites(c.cfg, m.kind);
  const uint8_t w = c.cfg.writes;
  f.push_back({0x0020,
               writes && (m.kind == MediumKind::DvdRam || m.kind == MediumKind::DvdRwRo),
               {0, 0x22, 0x21, 0x20, 0, 0, 8, 0, 0, 1, 0, 0},
               bool(w & (kCapDvdRam | kCapDvdR))});
  // Incremental streaming (data block type 8, buffer underrun free, one link
  // size): CDs and sequential DVDs, except a DVD-RW left for disc at once.
  f.push_back({0x0021,
               writes && m.Sequential() && !m.Fragmented() && !m.daoOnly,
               {0x01, 0x00, uint8_t(c.cfg.underrunProtection ? 1 : 0), 1, uint8_t(m.IsCd() ? 7 : 16), 0, 0, 0},
               bool(w & (kCapCdR | kCapCdRw | kCapDvdR))});
  // Formattable (0023h): DVD+RW (DL too), DVD-RW, DVD-RAM, BD-RE, and BD-R with spare areas (RENoSA, Expand, QCert,
  // Cert; RRM).
  f.push_back({0x0023,
               writes && (m.PlusRw() || m.kind == MediumKind::BdRe || m.kind == MediumKind::BdR),
               {0x0F, 0, 0, 0, 0x01, 0, 0, 0},
               bool(w & (kCapDvdPlusRw | kCapBd))});
  f.push_back({0x002A, writes && m.kind == MediumKind::DvdPlusRw, {0, 0, 0, 0}, bool(w & kCapDvdPlusRw)});
  // DVD+RW Dual Layer (003Ah): current with such a disc, write bit when the drive writes it.
  f.push_back({0x003A,
               present && m.kind == MediumKind::DvdPlusRwDl,
               {uint8_t(writes ? 1 : 0), 0, 0, 0},
               bool(w & kCapDvdPlusRw)});
  // DVD+R (002Bh): write bit set; DVD+R DL (003Bh) alike.
  f.push_back({0x002B,
               present && (m.kind == MediumKind::DvdPlusR || m.kind == MediumKind::DvdPlusRDl),
               {uint8_t(writes ? 1 : 0), 0, 0, 0},
               bool(w & kCapDvdPlusR)});
  f.push_back({0x003B,
               present && m.kind == MediumKind::DvdPlusRDl,
               {uint8_t(writes ? 1 : 0), 0, 0, 0},
               bool(w & kCapDvdPlusR)});
  // BD read (0040h: BD-RE, BD-R and BD-ROM class 0 bitmaps) and BD write (0041h: SVNR, BD-RE and BD-R).
  f.push_back({0x0040, present && m.IsBd(), std::vector<uint8_t>(28, 0xFF), bool(w & kCapBd)});
  f.push_back(
      {0x0041, writes && m.IsBd(), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, bool(w & kCapBd)});
  f.push_back({0x002D,
               writes && (m.kind == MediumKind::CdR || m.kind == MediumKind::CdRw),
               {0x46, 0, 0, 0},
               bool(w & (kCapCdR | kCapCdRw))});
  f.push_back({0x002F,
               writes && (m.kind == MediumKind::DvdR || m.kind == MediumKind::DvdRwSeq || m.kind == MediumKind::DvdRDl),
               {0x46, 0, 0, 0},
               bool(w & kCapDvdR)});
  // Features are listed in ascending order of their codes.
  std::stable_sort(f.begin(), f.end(), [](const Feature& a, const Feature& b) { return a.code < b.code; });
  return f;
}

// MMC-5 6.6. RT 0: every feature from the start; 1: the current ones; 2: only that one.
void GetConfiguration(Cmd& c) {
  const uint8_t rt = c.cdb[1] & 0x03;
  const uint16_t start = c.U16(2);
  if (rt == 3) return c.InvalidField();
  const Medium& m = c.st.medium;
  std::vector<uint8_t> d(8, 0);
  uint16_t profile = m.Present() && !c.st.trayOpen ? m.Profile() : 0;
  Put16(&d[6], profile);
  for (const Feature& f : Features(c)) {
    if (!f.supported || (rt == 2 ? f.code != start : f.code < start)) continue;
    if (rt == 1 && !f.current) continue;
    d.insert(d.end(),
             {uint8_t(f.code >> 8), uint8_t(f.code), uint8_t(0x02 | (f.current ? 1 : 0)), uint8_t(f.body.size())});
    d.insert(d.end(), f.body.begin(), f.body.end());
  }
  Put32(&d[0], uint32_t(d.size() - 4));
  c.DataIn(std::move(d), c.U16(7));
}

void PutAddress(uint8_t* p, uint32_t lba, bool msf) {
  if (msf) PutMsf(p, lba);
  else Put32(p, lba);
}

// MMC-5 6.26: formats 0 (TOC), 1 (session information) and 4 (ATIP).
void ReadToc(Cmd& c) {
  const bool msf = c.cdb[1] & 0x02;
  uint8_t format = c.cdb[2] & 0x0F;
  // The older ATAPI place of the format: bits 7-6 of the control byte. Some
  // drives look only there and answer format 0 for any byte 2.
  if (c.cfg.tocFormatFromByte9) format = c.cdb[9] >> 6;
  else if (format == 0 && (c.cdb[9] >> 6)) format = c.cdb[9] >> 6;
  const uint8_t number = c.cdb[6];
  const Medium& m = c.st.medium;
  std::vector<uint8_t> d(4, 0);
  if (format == 4) {
    if (m.kind != MediumKind::CdR && m.kind != MediumKind::CdRw) return c.InvalidField();
    d.resize(28, 0);
    d[4] = 0x50;  // indicative target writing power
    d[6] = uint8_t(0x80 | (m.kind == MediumKind::CdRw ? 0x40 : 0));
    d[8] = 97, d[9] = 26, d[10] = 66;  // start time of the lead-in
    uint8_t msfOut[4];
    PutMsf(msfOut, m.capacity);  // last possible start of the lead-out
    d[12] = msfOut[1], d[13] = msfOut[2], d[14] = msfOut[3];
    Put16(&d[0], uint16_t(d.size() - 2));
    return c.DataIn(std::move(d), c.U16(7));
  }
  const std::vector<Track> toc = TocTracks(m);
  if (toc.empty() || (format != 0 && format != 1)) return c.InvalidField();  // blank disc: no table of contents
  const uint8_t first = uint8_t(toc.front().number), last = uint8_t(toc.back().number);
  auto descriptor = [&](uint8_t control, uint8_t track, uint32_t lba) {
    size_t at = d.size();
    d.resize(at + 8, 0);
    d[at + 1] = uint8_t(0x10 | control);
    d[at + 2] = track;
    PutAddress(&d[at + 4], lba, msf);
  };
  if (format == 0) {
    if (number > last && number != 0xAA) return c.InvalidField();
    d[2] = first;
    d[3] = last;
    if (number != 0xAA)
      for (const Track& t : toc)
        if (t.number >= number) descriptor(t.mode, uint8_t(t.number), t.start);
    descriptor(toc.back().mode, 0xAA, toc.back().End());
  } else {
    const uint16_t lastSession = toc.back().session;
    d[2] = 1;
    d[3] = uint8_t(lastSession);
    auto firstOfLast = std::find_if(toc.begin(), toc.end(), [&](const Track& t) { return t.session == lastSession; });
    descriptor(firstOfLast->mode, uint8_t(firstOfLast->number), firstOfLast->start);
  }
  Put16(&d[0], uint16_t(d.size() - 2));
  c.DataIn(std::move(d), c.U16(7));
}

// MMC-5 6.22, standard disc information (34 bytes).
void ReadDiscInformation(Cmd& c) {
  if (c.cdb[1] & 0x07) return c.InvalidField();  // only the standard data type
  const Medium& m = c.st.medium;
  std::vector<uint8_t> d(34, 0);
  Put16(&d[0], 32);
  uint8_t status, sessionState;
  if (m.RandomWritable()) {
    status = m.kind == MediumKind::DvdRam ? 3 : (m.formatted ? 2 : 0);
    sessionState = m.formatted ? 3 : 0;
  } else if (m.closed) {
    status = 2, sessionState = 3;
  } else if (m.tracks.empty()) {
    status = 0, sessionState = 0;
  } else {
    status = 1;
    sessionState = m.LastSessionOpen() ? 1 : 0;
  }
  d[2] = uint8_t((m.Erasable() ? 0x10 : 0) | sessionState << 2 | status);
  d[3] = 1;
  // The empty session that follows an appendable disc counts, and its
  // invisible track is the last track of the last session.
  auto inv = InvisibleTrack(c);
  const uint16_t sessions = std::max<uint16_t>(1, uint16_t(m.Sessions() + (inv && !m.LastSessionOpen() ? 1 : 0)));
  uint16_t lastInLast = inv ? inv->t.number : uint16_t(std::max<int>(1, m.LastTrackNumber()));
  uint16_t firstInLast = lastInLast;
  for (const Track& t : m.tracks)
    if (t.session == sessions) {
      firstInLast = t.number;
      break;
    }
  d[4] = uint8_t(sessions), d[9] = uint8_t(sessions >> 8);
  d[5] = uint8_t(firstInLast), d[10] = uint8_t(firstInLast >> 8);
  d[6] = uint8_t(lastInLast), d[11] = uint8_t(lastInLast >> 8);
  d[7] = 0x20;  // unrestricted use
  Put32(&d[16], 0xFFFFFFFF);
  Put32(&d[20], 0xFFFFFFFF);
  if (inv && m.IsCd()) {
    // Next lead-in start and last possible lead-out start, in MSF form.
    if (m.tracks.empty()) d[16] = 0, d[17] = 97, d[18] = 26, d[19] = 66;
    else PutMsf(&d[16], inv->t.start - kPregap - kLeadIn);
    PutMsf(&d[20], m.capacity);
  } else if (inv) {
    Put32(&d[16], inv->t.start);
    Put32(&d[20], m.capacity);
  }
  c.DataIn(std::move(d), c.U16(7));
}

// MMC-5 6.27: by track number (255: the invisible track), by LBA, or by session.
void ReadTrackInformation(Cmd& c) {
  const uint8_t type = c.cdb[1] & 0x03;
  const uint32_t number = c.U32(2);
  const Medium& m = c.st.medium;
  std::optional<TrackView> v;
  if (type == 1) {
    v = TrackByNumber(c, number);
  } else if (type == 0) {
    for (uint32_t n = 1; n <= 255 && !v; ++n) {
      auto cand = TrackByNumber(c, n);
      if (!cand) break;
      if (number >= cand->t.start && number < cand->t.start + std::max(cand->size, 1u)) v = cand;
    }
  } else if (type == 2) {
    for (const Track& t : m.tracks)
      if (t.session == number) {
        v = TrackByNumber(c, t.number);
        break;
      }
    auto inv = InvisibleTrack(c);
    if (!v && inv && inv->t.session == number) v = inv;
  }
  if (!v) return c.InvalidField();
  const Track& t = v->t;
  const bool incomplete = !t.complete;
  std::vector<uint8_t> d(48, 0);
  Put16(&d[0], 46);
  d[2] = uint8_t(t.number), d[32] = uint8_t(t.number >> 8);
  d[3] = uint8_t(t.session), d[33] = uint8_t(t.session >> 8);
  d[5] = t.mode & 0x0F;
  const bool packet = !m.IsCd() && m.Sequential() && !(c.st.writePage[2] & 0x0F);
  d[6] = uint8_t((t.reserved && incomplete ? 0x80 : 0) | (t.written == 0 && incomplete ? 0x40 : 0) |
                 (packet ? 0x30 : 0) | (t.written ? 0x01 : 0x0F));
  // A disc left for disc at once has no address for an incremental write.
  const bool daoOnlyIncremental = m.daoOnly && (c.st.writePage[2] & 0x0F) != 2;
  const bool nwaValid = incomplete && (m.Sequential() || m.RandomWritable()) && !daoOnlyIncremental;
  d[7] = uint8_t((t.written ? 0x02 : 0) | (nwaValid ? 0x01 : 0));
  Put32(&d[8], t.start);
  if (nwaValid) Put32(&d[12], t.Nwa());
  Put32(&d[16], v->freeBlocks);
  if (packet) Put32(&d[20], 16);
  Put32(&d[24], v->size);
  if (t.written) Put32(&d[28], t.start + t.written - 1);
  c.DataIn(std::move(d), c.U16(7));
}

// MMC-5 6.19: the last readable block and the block length.
void ReadCapacity(Cmd& c) {
  if ((c.cdb[8] & 0x01) || c.U32(2)) return c.InvalidField();  // PMI is obsolete, and the address goes with it
  const Medium& m = c.st.medium;
  uint32_t end = 0;
  if (m.RandomWritable()) end = m.formatted ? m.capacity : 0;
  else
    for (const Track& t : m.tracks)
      if (t.complete) end = t.End();
  std::vector<uint8_t> d(8, 0);
  Put32(&d[0], end ? end - 1 : 0);
  Put32(&d[4], 2048);
  c.DataIn(std::move(d), 8);
}

// MMC-5 6.24: the current capacity and the formats the medium takes.
void ReadFormatCapacities(Cmd& c) {
  const Medium& m = c.st.medium;
  const bool present = m.Present() && !c.st.trayOpen;
  std::vector<uint8_t> d(4, 0);
  auto descriptor = [&](uint32_t blocks, uint8_t typeByte, uint32_t param) {
    size_t at = d.size();
    d.resize(at + 8, 0);
    Put32(&d[at], blocks);
    d[at + 4] = typeByte;
    Put24(&d[at + 5], param);
  };
  if (!present) {
    descriptor(2298496, 0x03, 2048);  // no medium: the largest the drive can take
  } else {
    bool formatted = m.IsRom() || (m.RandomWritable() && m.formatted);
    descriptor(m.capacity, formatted ? 0x02 : 0x01, 2048);
    switch (m.kind) {
      case MediumKind::DvdPlusRw:
      case MediumKind::DvdPlusRwDl: descriptor(m.capacity, 0x26 << 2, 0); break;
      case MediumKind::BdRe:
        descriptor(12219392 - 393216, 0x30 << 2, 0x3000);  // with spare areas
        descriptor(12219392, 0x31 << 2, 0x3000);           // without
        break;
      case MediumKind::BdR:
        if (m.tracks.empty()) descriptor(12219392 - 393216, 0x32 << 2, 0x3000);
        break;
      case MediumKind::DvdRam: descriptor(m.capacity, 0x00, 2048); break;
      case MediumKind::DvdRwSeq:
      case MediumKind::DvdRwRo:
        descriptor(m.capacity, 0x00, 16);
        descriptor(m.capacity, 0x10 << 2, 16);
        descriptor(m.capacity, 0x15 << 2, 16);
        break;
      default: break;
    }
  }
  d[3] = uint8_t(d.size() - 4);
  c.DataIn(std::move(d), c.U16(7));
}

// MMC-5 6.21: buffer length and free bytes (or free blocks with Block set).
void ReadBufferCapacity(Cmd& c) {
  const bool blocks = c.cdb[1] & 0x01;
  const uint64_t total = BufferBytes(c.cfg), fill = std::min(total, BufferFill(c));
  std::vector<uint8_t> d(12, 0);
  Put16(&d[0], 10);
  if (blocks) {
    d[3] = 1;
    Put32(&d[8], uint32_t((total - fill) / 2048));
  } else {
    Put32(&d[4], uint32_t(total));
    Put32(&d[8], uint32_t(total - fill));
  }
  c.DataIn(std::move(d), c.U16(7));
}

// MMC-5 6.23, format 00h: physical format information of layer 0 (book type
// and part version, size and rate, layer type, and the data area from
// sector 30000h).
void ReadDvdStructure(Cmd& c) {
  const uint8_t layer = c.cdb[6], format = c.cdb[7];
  const Medium& m = c.st.medium;
  if (format != 0x00 || layer != 0) return c.InvalidField();
  if (m.IsCd() || m.IsBd()) return c.Fail(kIllegalRequest, 0x30, 0x02);  // CANNOT READ MEDIUM - INCOMPATIBLE FORMAT
  uint8_t book = 0x01, layerType = 0x01;
  switch (m.kind) {
    case MediumKind::DvdR: book = 0x25, layerType = 0x02; break;
    case MediumKind::DvdRwSeq:
    case MediumKind::DvdRwRo: book = 0x32, layerType = 0x04; break;
    case MediumKind::DvdRam: book = 0x11, layerType = 0x04; break;
    case MediumKind::DvdPlusRw: book = 0x92, layerType = 0x04; break;
    case MediumKind::DvdPlusR: book = 0xA1, layerType = 0x02; break;
    case MediumKind::DvdPlusRDl: book = 0xE1, layerType = 0x22; break;   // two layers, opposite track path
    case MediumKind::DvdPlusRwDl: book = 0xD1, layerType = 0x24; break;  // DVD+RW DL: two rewritable layers
    case MediumKind::DvdRDl: book = 0x26, layerType = 0x22; break;
    default: break;
  }
  std::vector<uint8_t> d(4 + 2048, 0);
  Put16(&d[0], 2050);
  d[4] = book;
  d[5] = 0x02;       // 120 mm, 10.08 Mbit/s
  d[6] = layerType;  // one layer, parallel track path
  d[7] = 0x10;
  Put32(&d[8], 0x030000);
  Put32(&d[12], 0x030000 + m.capacity - 1);
  c.DataIn(std::move(d), c.U16(8));
}

}  // namespace

void RegisterInformationCommands(HandlerTable& t) {
  Add(t, OP_READ_DVD_STRUCTURE, ReadDvdStructure, 0x08, kNeedsMedium,
      {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xC0});
  Add(t, OP_GET_CONFIGURATION, GetConfiguration, 0x08, kRunsWhileBusy | kNoAttention,
      {0xFF, 0x03, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_READ_TOC_PMA_ATIP, ReadToc, 0x08, kNeedsMedium, {0xFF, 0x02, 0x0F, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xC0});
  Add(t, OP_READ_DISC_INFORMATION, ReadDiscInformation, 0x08, kNeedsMedium,
      {0xFF, 0x07, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_READ_TRACK_INFORMATION, ReadTrackInformation, 0x08, kNeedsMedium,
      {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_READ_CAPACITY, ReadCapacity, 0x08, kNeedsMedium, {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x01, 0xC0});
  Add(t, OP_READ_FORMAT_CAPACITIES, ReadFormatCapacities, 0x08, 0, {0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_READ_BUFFER_CAPACITY, ReadBufferCapacity, 0x08, kRunsWhileBusy,
      {0xFF, 0x01, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0});
}

}  // namespace vdrive
